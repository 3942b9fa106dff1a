/*
 * Records user and internal key/value pairs, log messages and errors into files named by the
 * shared context. Key/value writes append hex "kv" lines to a store's incremental file. When the
 * store's counter reaches the compaction threshold, a compaction is queued on the logging queue.
 * It merges the compacted file and then the incremental one, writes the result to a temporary
 * file, renames that over the compacted file and deletes the incremental one. Log messages and
 * errors are appended to the current file of an A/B pair, and a queued check swaps the pair once
 * its size or entry limit is passed. VZRUserLoggingInitialize must run first, since it fills the
 * descriptors and current-file pointers that every other function reads.
 */
#include "crash/capture/VZRUserLogging.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Once set, a log message made before initialization is dropped without the console warning.
std::atomic<bool> uninitializedMessagingDisabled{false};

// Guards the test hook, which a test may replace while a compaction on the logging queue reads it.
std::mutex& compactionHookMutex() {
    static std::mutex m;
    return m;
}

std::function<void(int)>& compactionHook() {
    static std::function<void(int)> hook;
    return hook;
}

// The hook is copied under the lock and called outside it, so a hook that calls the setter again
// does not wait on the mutex it would still hold.
void runCompactionHook(int step) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(compactionHookMutex());
        hook = compactionHook();
    }
    if (hook)
        hook(step);
}

// Null when the context has no read-only part or its pointer fails VZRIsValidPointer; each public
// function checks this before touching the context.
VZRReadOnlyContext* readonlyContext() {
    VZRReadOnlyContext* ro = VZRSharedContext().readonly.load();
    return VZRIsValidPointer(ro) ? ro : nullptr;
}

VZRWritableContext* writableContext() {
    VZRWritableContext* rw = VZRSharedContext().writable.load();
    return VZRIsValidPointer(rw) ? rw : nullptr;
}

// Runs `fn` on the logging queue and waits; on the queue itself it runs at once.
void onLoggingQueue(const std::function<void()>& fn) {
    plat::DispatchQueuePtr queue = VZRContextLoggingQueue();
    // Without a logging queue, `fn` is never run and the caller gets no sign of it.
    if (!queue)
        return;
    // On its own queue, `fn` runs inline instead of through sync, so the call does not wait on the
    // task that is making it.
    if (queue->isCurrent())
        fn();
    else
        queue->sync([&fn] { fn(); });
}

// Does not wait, so the caller keeps nothing alive for `fn`; it must own every value it uses.
void laterOnLoggingQueue(std::function<void()> fn) {
    if (plat::DispatchQueuePtr queue = VZRContextLoggingQueue())
        queue->async(std::move(fn));
}

// Two characters per byte, for example "ab" becomes "6162"; an empty text gives an empty string.
std::string hexOf(const std::string& text) {
    std::string out(2 * text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        VZRHexFromByte(static_cast<uint8_t>(text[i]), out.data() + 2 * i);
    return out;
}

void writeKVLine(VZRFile* file, const char* keyHex, size_t keyHexLength, const char* valueHex, size_t valueHexLength,
                 bool hasValue) {
    // The entries read back from a store are already hex text: they are written as they stand.
    VZRFileBeginSection(file, "kv");
    // The key and value are written as raw bytes, which bypass the field writers, so needsComma is
    // set by hand after each one to make the next key get its separator.
    VZRFileBeginObject(file);
    VZRFileWriteKey(file, "key");
    VZRFileWriteBytes(file, "\"", 1);
    VZRFileWriteBytes(file, keyHex, keyHexLength);
    VZRFileWriteBytes(file, "\"", 1);
    file->needsComma = true;
    VZRFileWriteKey(file, "value");
    if (hasValue) {
        VZRFileWriteBytes(file, "\"", 1);
        VZRFileWriteBytes(file, valueHex, valueHexLength);
        VZRFileWriteBytes(file, "\"", 1);
    } else {
        // A null value is what applyKVLines reads as "erase this key".
        VZRFileWriteBytes(file, "null", 4);
    }
    file->needsComma = true;
    VZRFileEndObject(file);
    VZRFileEndSection(file);
}

// The "kv" objects of one file in order: none at all for a file that is not there or can never be read
// (deleted). None when the read failed now: the file stays, and whatever would replace it must wait.
std::optional<plat::Array> readKVLines(const char* path) {
    // Set by the read when it failed for a reason that may pass, as opposed to a file that is
    // absent.
    bool failedNow = false;
    auto sections = VZRFileReadSections(
        path, true,
        [](const plat::Value& line) -> std::optional<plat::Value> {
            // Lines that are not objects with a "kv" member are skipped, not reported.
            if (!line.isDictionary())
                return std::nullopt;
            if (const plat::Value* kv = line.asDictionary().find("kv"))
                return *kv;
            return std::nullopt;
        },
        kVZRFileMaxRecordBytes, &failedNow);
    if (failedNow)
        return std::nullopt;
    // No sections at all (absent or deleted file) reads as an empty file, so it adds and erases
    // nothing.
    return sections ? std::move(*sections) : plat::Array{};
}

// Applies the lines of one file to `entries`; a line without key or value is dropped.
void applyKVLines(const plat::Array& lines, plat::Dictionary& entries, bool decodeHex, bool incremental) {
    // Lines are applied in file order, so a later line for the same key overrides an earlier one.
    for (const plat::Value& line : lines) {
        const plat::Value* key = line.isDictionary() ? line.asDictionary().find("key") : nullptr;
        const plat::Value* value = line.isDictionary() ? line.asDictionary().find("value") : nullptr;
        std::optional<std::string> keyText;
        std::optional<plat::Value> valueOut;
        if (key && key->isString())
            keyText = decodeHex ? VZRFileDecodeHexString(key->asString()) : std::optional(key->asString());
        // The value field has three cases: a string sets the key, null erases it, and a missing
        // value, a non-string or undecodable hex drops the line.
        bool valueMissing = !value;
        if (value && value->isString()) {
            auto text = decodeHex ? VZRFileDecodeHexString(value->asString()) : std::optional(value->asString());
            if (text)
                valueOut = plat::Value(*text);
            else
                valueMissing = true;
        } else if (value && !value->isNull()) {
            valueMissing = true;
        }
        // With decodeHex, {"key":"6b","value":null} erases "k". A key that is not valid hex drops
        // the whole line instead.
        if (!keyText || valueMissing) {
            if (incremental)
                VZRSDKLog(VZRLogLevelError,
                          "ERROR [%s:%d] incremental key/value contains a nil and must be dropped\n", VZR_HERE);
            else
                VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] compacted key/value contains a nil and must be dropped\n",
                          VZR_HERE);
            continue;
        }
        if (valueOut)
            entries.set(*keyText, std::move(*valueOut));
        else
            entries.erase(*keyText);
    }
}

// `format` must take the file and line and then the error text; a file that is already gone counts
// as removed.
void unlinkLogged(const char* path, const char* format) {
    if (!VZRUnlinkIfExists(path))
        VZRSDKLog(VZRLogLevelWarn, format, VZR_HERE, std::strerror(errno));
}

} // namespace

// Must run after the context's read-only and writable parts exist. Until it does, the descriptors
// hold no paths and the store getters return null.
void VZRUserLoggingInitialize() {
    VZRReadOnlyContext* ro = readonlyContext();
    VZRWritableContext* rw = writableContext();
    if (!ro || !rw)
        return;
    VZRUserLoggingReadOnlyContext& logs = ro->userLogging;
    VZRUserLoggingWritableContext& state = rw->userLogging;
    logs.userKV = {logs.userIncrementalKVPath, logs.userCompactedKVPath, logs.maxCustomKeys,
                   kVZRKVCompactionThreshold};
    logs.internalKV = {logs.internalIncrementalKVPath, logs.internalCompactedKVPath, kVZRInternalKVMaxEntries,
                       kVZRKVCompactionThreshold};
    logs.log = {logs.logPathA, logs.logPathB, logs.logBufferSize, 0, true, nullptr};
    // With error reporting off, the errors pair gets a limit of 0, so
    // VZRUserLoggingWriteAndCheckABFiles returns before writing anything.
    logs.errors = {logs.errorsPathA, logs.errorsPathB, 0, logs.errorReportingEnabled ? logs.maxCustomExceptions : 0,
                   false, &state.errorsCount};
    logs.customExceptions = {logs.customExceptionPathA, logs.customExceptionPathB, 0, logs.maxCustomExceptions,
                             false, &state.customExceptionsCount};
    // Every pair starts writing into its A file.
    state.logCurrent.store(logs.logPathA);
    state.errorsCurrent.store(logs.errorsPathA);
    state.customExceptionsCurrent.store(logs.customExceptionPathA);
}

const VZRKVStoreDescriptor* VZRUserLoggingUserStore() {
    VZRReadOnlyContext* ro = readonlyContext();
    // A store without an incremental path counts as absent, and writes to it then fail with "Bad
    // parameters".
    return ro && ro->userLogging.userKV.incrementalPath ? &ro->userLogging.userKV : nullptr;
}

const VZRKVStoreDescriptor* VZRUserLoggingInternalStore() {
    VZRReadOnlyContext* ro = readonlyContext();
    return ro && ro->userLogging.internalKV.incrementalPath ? &ro->userLogging.internalKV : nullptr;
}

void VZRUserLoggingSetCompactionStepHookForTesting(std::function<void(int)> hook) {
    std::lock_guard lock(compactionHookMutex());
    compactionHook() = std::move(hook);
}

void VZRUserLoggingWriteKeyValue(const std::optional<std::string>& key, const std::optional<std::string>& value,
                                 const VZRKVStoreDescriptor* store, std::atomic<uint32_t>* counter) {
    // An absent value is allowed and writes a null line that deletes the key; an absent key is
    // not.
    if (!store || !counter || !key) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Bad parameters\n", VZR_HERE);
        return;
    }
    VZRFile file;
    if (!VZRFileInitWithPath(&file, store->incrementalPath, true)) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Unable to open k-v file\n", VZR_HERE);
        return;
    }
    const std::string keyHex = hexOf(*key);
    const std::string valueHex = value ? hexOf(*value) : std::string();
    writeKVLine(&file, keyHex.data(), keyHex.size(), valueHex.data(), valueHex.size(), value.has_value());
    VZRFileClose(&file);
    // fetch_add returns the count before this write. With a threshold of 3, the first two writes
    // leave 1 and 2; the third sees 2+1=3, resets the counter and queues a compaction.
    if (counter->fetch_add(1) + 1 >= store->compactionThreshold) {
        // The count starts again now: later writes queue behind this compaction anyway. The compaction keeps
        // its own copy of the paths, as a report's store may be gone by the time it runs.
        counter->store(0);
        laterOnLoggingQueue([incremental = std::string(store->incrementalPath),
                             compacted = std::string(store->compactedPath), max = store->maxEntries,
                             threshold = store->compactionThreshold] {
            const VZRKVStoreDescriptor copy{incremental.c_str(), compacted.c_str(), max, threshold};
            VZRUserLoggingCompactKVEntries(&copy);
        });
    }
}

namespace {

// The context's counter of a store, or none for a store that is not the context's.
std::atomic<uint32_t>* counterOf(const VZRKVStoreDescriptor* store) {
    // Matched by address, so only the context's own descriptors have a counter. A copy, such as
    // the one compaction builds, gets null and is rejected by VZRUserLoggingWriteKeyValue.
    VZRReadOnlyContext* ro = readonlyContext();
    VZRWritableContext* rw = writableContext();
    if (!ro || !rw || !store)
        return nullptr;
    if (store == &ro->userLogging.userKV)
        return &rw->userLogging.userKVCount;
    if (store == &ro->userLogging.internalKV)
        return &rw->userLogging.internalKVCount;
    return nullptr;
}

} // namespace

void VZRUserLoggingRecordKeyValue(const std::optional<std::string>& key, const std::optional<plat::Value>& value,
                                  const VZRKVStoreDescriptor* store, std::atomic<uint32_t>* counter) {
    if (!key) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] User provided bad key\n", VZR_HERE);
        return;
    }
    if (!VZRContextIsInitialized())
        return;
    std::optional<std::string> text;
    // The value is stored as its description text; an absent or null value becomes a deletion.
    if (value && !value->isNull())
        text = value->description();
    // Capturing by reference holds because onLoggingQueue waits for the write before returning.
    onLoggingQueue([&] { VZRUserLoggingWriteKeyValue(key, text, store, counter); });
}

void VZRUserLoggingRecordUserKeyValue(const std::optional<std::string>& key, const std::optional<plat::Value>& value) {
    const VZRKVStoreDescriptor* store = VZRUserLoggingUserStore();
    VZRUserLoggingRecordKeyValue(key, value, store, counterOf(store));
}

void VZRUserLoggingRecordInternalKeyValue(const std::optional<std::string>& key,
                                          const std::optional<plat::Value>& value) {
    const VZRKVStoreDescriptor* store = VZRUserLoggingInternalStore();
    VZRUserLoggingRecordKeyValue(key, value, store, counterOf(store));
}

// Writes on the calling thread, skipping both the initialization check and the logging queue.
void VZRUserLoggingWriteInternalKeyValue(const std::string& key, const std::optional<std::string>& value) {
    const VZRKVStoreDescriptor* store = VZRUserLoggingInternalStore();
    VZRUserLoggingWriteKeyValue(key, value, store, counterOf(store));
}

namespace {

// The entries of both files; `*whole` false when one of them could not be read now.
plat::Dictionary readKVEntries(const VZRKVStoreDescriptor& store, bool decodeHex, bool* whole) {
    plat::Dictionary entries;
    // The compacted lines are applied first, so the newer incremental lines win for any key in
    // both files.
    const auto compacted = readKVLines(store.compactedPath);
    const auto incremental = readKVLines(store.incrementalPath);
    *whole = compacted && incremental;
    applyKVLines(compacted.value_or(plat::Array{}), entries, decodeHex, false);
    applyKVLines(incremental.value_or(plat::Array{}), entries, decodeHex, true);
    return entries;
}

} // namespace

plat::Dictionary VZRUserLoggingGetCompactedKVEntries(const VZRKVStoreDescriptor* store, bool decodeHex) {
    if (!store || !store->incrementalPath || !store->compactedPath) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] storage invalid\n", VZR_HERE);
        return {};
    }
    // Before initialization the result is empty even when the files exist.
    if (!VZRContextIsInitialized())
        return {};
    bool whole = true;
    // A file that could not be read is simply left out here, so the result may be partial; only
    // compaction refuses to act on it.
    return readKVEntries(*store, decodeHex, &whole);
}

void VZRUserLoggingCompactKVEntries(const VZRKVStoreDescriptor* store) {
    if (!store || !store->incrementalPath || !store->compactedPath) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: storage invalid\n", VZR_HERE);
        return;
    }
    if (!VZRContextIsInitialized())
        return;
    bool whole = true;
    // Values stay hex so that they can be written back as they stand.
    const plat::Dictionary entries = readKVEntries(*store, false, &whole);
    if (!whole) {
        // Written now, the compacted file would lack the keys of the file that could not be read, and the
        // incremental one would go: both stay as they are until the next threshold.
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to read the k-v files now, not compacting\n",
                  VZR_HERE);
        return;
    }
    // The old compacted file stays until the new one has replaced it: keys only it holds survive any failure.
    const std::string temporary = std::string(store->compactedPath) + ".tmp";
    VZRFile file;
    if (!VZRFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to open compacted k-v file\n", VZR_HERE);
        return;
    }
    size_t count = entries.size();
    if (count > store->maxEntries) {
        VZRSDKLog(VZRLogLevelInfo, "INFO  [%s:%d] Truncating KV set, which is above max %d\n", VZR_HERE,
                  static_cast<int>(store->maxEntries));
        count = store->maxEntries;
    }
    size_t written = 0;
    for (const auto& [key, value] : entries) {
        // Breaks once `count` lines are written, so a maxEntries of 0 writes an empty file. Which
        // keys survive truncation follows the dictionary's iteration order.
        if (written++ == count)
            break;
        // Every stored value is a string, since applyKVLines stores nothing else.
        const std::string& hex = value.asString();
        writeKVLine(&file, key.data(), key.size(), hex.data(), hex.size(), true);
    }
    // Both the flush and the close must succeed before the temporary file may replace the old one.
    const bool complete = VZRFileFlush(&file);
    if (!VZRFileClose(&file) || !complete) {
        // A short file would lose keys: keep the old files and try again at the next threshold.
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to write compacted k-v file\n", VZR_HERE);
        VZRUnlinkIfExists(temporary.c_str());
        return;
    }
    // Step 1: the temporary file is complete but not yet in place.
    runCompactionHook(1);
    // A simulated fault returns an error code that stands in for errno in the log.
    const auto fault = plat::sim::Faults::check("file.rename", store->compactedPath);
    if (fault || ::rename(temporary.c_str(), store->compactedPath) != 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to replace compacted k-v file %s\n", VZR_HERE,
                  std::strerror(fault ? *fault : errno));
        VZRUnlinkIfExists(temporary.c_str());
        return;
    }
    // Step 2: the new compacted file is in place and the incremental file still exists. If its
    // removal fails, its lines are applied again at the next read, which gives the same result.
    runCompactionHook(2);
    unlinkLogged(store->incrementalPath,
                 "WARN  [%s:%d] Error: Unable to remove incremental KV store after compaction %s\n");
}

void VZRUserLoggingWriteAndCheckABFiles(const VZRABLogDescriptor* log, std::atomic<const char*>* currentFile,
                                        const std::function<void(VZRFile*)>& writer) {
    if (!log || !currentFile || !currentFile->load())
        return;
    // The limit that matters depends on the mode: bytes when limiting by size, entries otherwise.
    // A limit of 0 disables the pair.
    if ((log->limitBySize ? log->maxBytes : log->maxEntries) == 0)
        return;
    // Captures by reference because onLoggingQueue waits for the writer to finish.
    onLoggingQueue([&] {
        VZRFile file;
        if (!VZRFileInitWithPath(&file, currentFile->load(), true)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to open log file\n", VZR_HERE);
            return;
        }
        writer(&file);
        uint64_t size = 0;
        // `size` is the file's length after this write and decides whether the pair must swap.
        VZRFileCloseWithOffset(&file, &size);
        // Entries are counted only in count mode; size mode relies on the offset instead.
        if (!log->limitBySize && log->entryCount)
            log->entryCount->fetch_add(1);
        // The check captures the descriptor and pointer, not copies, so both must outlive the
        // queued task, as the context's own do.
        laterOnLoggingQueue([log, currentFile, size] { VZRUserLoggingCheckAndSwapABFiles(log, currentFile, size); });
    });
}

void VZRUserLoggingCheckAndSwapABFiles(const VZRABLogDescriptor* log, std::atomic<const char*>* currentFile,
                                       uint64_t size) {
    if (!log || !currentFile)
        return;
    if (log->limitBySize) {
        if (size <= log->maxBytes)
            return;
    } else {
        if (!log->entryCount) {
            VZRSDKLog(VZRLogLevelError,
                      "ERROR [%s:%d] Error: storage has invalid pointer, but is restricted by entry count\n", VZR_HERE);
            return;
        }
        if (log->entryCount->load() < log->maxEntries)
            return;
        // The count restarts with the new file; with a maximum of 5, the fifth error write
        // triggers the swap.
        log->entryCount->store(0);
    }
    const char* current = currentFile->load();
    // Any path other than A counts as B, so the next file is A. For example, with a 100-byte
    // limit, a write that leaves A at 120 bytes deletes B and makes it current. A keeps the last
    // full set until the following swap.
    const char* other = current == log->pathA ? log->pathB : log->pathA;
    // An empty or missing other path is not unlinked, but it still becomes current.
    if (other && *other)
        VZRUnlinkIfExists(other);
    currentFile->store(other);
}

void VZRUserLoggingDisableUninitializedKitMessaging() {
    uninitializedMessagingDisabled.store(true);
}

void VZRUserLoggingRecordUserLogMessage(const std::optional<std::string>& message) {
    if (!message)
        return;
    if (!VZRContextIsInitialized()) {
        if (!uninitializedMessagingDisabled.load())
            plat::NSLogText("[Vuzidorazav:Crash] WARNING: VZRLog has been used before (or concurrently with) "
                            "Vuzidorazav initialization and cannot be recorded. The message was: \n" +
                            *message);
        return;
    }
    VZRReadOnlyContext* ro = readonlyContext();
    VZRWritableContext* rw = writableContext();
    if (!ro || !rw)
        return;
    const uint32_t limit = ro->userLogging.logBufferSize;
    std::string text = *message;
    if (text.size() > limit) {
        plat::NSLog("WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d "
                    "bytes.\n",
                    static_cast<long>(text.size()), static_cast<int>(limit), static_cast<int>(limit));
        size_t cut = limit;
        // Never split a character: the cut text must still read back as UTF-8.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    // Milliseconds: the whole seconds as every record holds them, and the milliseconds within the second.
    const double now = plat::Clock::now();
    const uint64_t seconds = VZRFileTime(now);
    const double within = now - static_cast<double>(seconds);
    const uint64_t time =
        seconds * 1000 + (within > 0 && within < 1 ? static_cast<uint64_t>(within * 1000) : 0);
    VZRUserLoggingWriteAndCheckABFiles(&ro->userLogging.log, &rw->userLogging.logCurrent, [&](VZRFile* file) {
        VZRFileBeginSection(file, "log");
        VZRFileBeginObject(file);
        VZRFileWriteHexField(file, "msg", text.data(), text.size());
        VZRFileWriteUnsignedField(file, "time", time);
        VZRFileEndObject(file);
        VZRFileEndSection(file);
    });
}

namespace {

void writeDescriptionPairs(VZRFile* file, const char* key, const plat::Dictionary& dictionary) {
    // An empty dictionary writes nothing, not even the key, so readers must treat the member as
    // optional.
    if (dictionary.empty())
        return;
    VZRFileWriteKey(file, key);
    VZRFileBeginArray(file);
    // Each entry becomes a two-element array of the hex key and the hex of the value's
    // description.
    for (const auto& [k, v] : dictionary) {
        const std::string value = v.description();
        VZRFileBeginArray(file);
        VZRFileAppendHex(file, k.data(), k.size());
        VZRFileAppendHex(file, value.data(), value.size());
        VZRFileEndArray(file);
    }
    VZRFileEndArray(file);
}

} // namespace

void VZRUserLoggingRecordError(const plat::Error& error, const plat::Dictionary* additionalInfo) {
    if (!VZRContextIsInitialized())
        return;
    VZRReadOnlyContext* ro = readonlyContext();
    VZRWritableContext* rw = writableContext();
    if (!ro || !rw)
        return;
    // Captured on the calling thread before the hop to the logging queue, so the stack shows the
    // caller's frames.
    const std::vector<std::uintptr_t> stack = plat::Thread::callStackReturnAddresses();
    const uint64_t time = VZRFileTime(plat::Clock::now());
    // Errors use count mode, so each recorded error adds one to errorsCount and the pair swaps
    // once that count reaches the configured maximum.
    VZRUserLoggingWriteAndCheckABFiles(&ro->userLogging.errors, &rw->userLogging.errorsCurrent, [&](VZRFile* file) {
        VZRFileBeginSection(file, "error");
        VZRFileBeginObject(file);
        VZRFileWriteHexField(file, "domain", error.domain.data(), error.domain.size());
        VZRFileWriteSignedField(file, "code", error.code);
        VZRFileWriteUnsignedField(file, "time", time);
        VZRFileWriteKey(file, "stacktrace");
        VZRFileBeginArray(file);
        for (std::uintptr_t address : stack)
            VZRFileAppendUnsigned(file, address);
        VZRFileEndArray(file);
        writeDescriptionPairs(file, "info", error.userInfo);
        if (additionalInfo)
            writeDescriptionPairs(file, "extra_info", *additionalInfo);
        VZRFileEndObject(file);
        VZRFileEndSection(file);
    });
}
