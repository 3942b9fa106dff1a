/*
 * Models one report directory and what it knows. VZRInternalReport opens a directory by first
 * removing damaged entries, then takes its identifier from the metadata record's session_id. A
 * folder holding crash or error records falls back to its directory name. Its metadata accessors
 * read the record's lines once, cache them under its mutex and pick values by line position.
 * VZRReport wraps an internal report and caches each answer on first use under its own mutex.
 * Unless it was built with prefetching, it records internal and user key-values into the report's
 * compacted and incremental files.
 */
#include "crash/VZRReport.hpp"

#include "crash/VZRFileManager.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRFile.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"

#include <functional>

namespace {

// The record names whose presence alone makes a report need sending (needsToBeSubmitted); metadata
// and key-value files do not count.
const std::vector<std::string>& submittableFilenames() {
    static const std::vector<std::string> names{
        "exception.vzrrecord",     "signal.vzrrecord",        "custom_exception_a.vzrrecord",
        "custom_exception_b.vzrrecord", "mach_exception.vzrrecord", "errors_a.vzrrecord",
        "errors_b.vzrrecord"};
    return names;
}

// Seconds since 1970 as a record holds them: an unsigned integer in the range every writer holds its clock to
// (VZRFileTime), 0 being a clock before 1970, which is no time. A time ahead of this launch's clock is the
// crash's all the same: the clock may have been set back since. Only what no writer could have written (a
// negative number, a fraction, one past kVZRFileLatestTime) is damage, and counts as no time.
std::optional<plat::Date> recordDate(const plat::Value* value) {
    const auto seconds = VZRFileUnsignedValue(value);
    if (!seconds ||
        plat::storedTimeFault(static_cast<double>(*seconds), static_cast<double>(kVZRFileLatestTime)))
        return std::nullopt;
    return plat::Date(static_cast<double>(*seconds));
}

// A report identifier names the report's folder and goes out as its "report_id": 1 to 128 characters of
// letters, digits, "-", "_" and ".", as a launch's execution identifier is, and no hidden name.
bool isReportIdentifier(const std::string& text) {
    return !plat::storedIdentifierFault(text, 128, plat::IdentifierBytes::alphanumericOrDashUnderscoreDot) &&
           text.front() != '.';
}

// The unsigned "time" of the first `section` in the record file, as a date.
std::optional<plat::Date> sectionTime(const std::string& path, const char* section) {
    // A record that cannot be read, or holds no lines, gives none.
    const auto sections = VZRInternalReport::readCLSFileAtPath(path);
    if (!sections)
        return std::nullopt;
    // Lines are scanned in order, and a line without the section or with a damaged time is passed
    // over, so the first valid time wins.
    for (const plat::Value& line : *sections) {
        const plat::Value* body = line.isDictionary() ? line.asDictionary().find(section) : nullptr;
        const plat::Value* time = body && body->isDictionary() ? body->asDictionary().find("time") : nullptr;
        if (const auto date = recordDate(time))
            return date;
    }
    return std::nullopt;
}

std::optional<std::string> sessionOf(const plat::Array& sections) {
    if (sections.empty() || !sections[0].isDictionary())
        return std::nullopt;
    // Only the first entry of the first line is looked at: the loop breaks after one pass, so a
    // session_id under a later key is ignored.
    for (const auto& [name, body] : sections[0].asDictionary()) {
        (void)name;
        const plat::Value* id = body.isDictionary() ? body.asDictionary().find("session_id") : nullptr;
        // A session_id that is not a valid report identifier counts as none, which sends
        // initWithPath to its fallback.
        if (id && id->isString() && isReportIdentifier(id->asString()))
            return id->asString();
        break;
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<VZRInternalReport> VZRInternalReport::reportWithPath(const std::string& path) {
    return initWithPath(path);
}

uint64_t VZRInternalReport::maxBytesOfContentFile(const std::string& name) {
    // These bounds are used both when checking a file for damage and when reading its records.
    if (name == ".package")
        return 256; // the name of one package: a boundary of at most 70 characters and its extension
    if (name == ".held-back")
        return 16; // a count of a few attempts
    if (name == "metadata.vzrrecord")
        return uint64_t{1} << 20; // four lines of identifiers, versions and paths
    // Every other name, unknown ones included, is bounded by the largest record size.
    return kVZRFileMaxRecordBytes;
}

void VZRInternalReport::removeDamagedContentFiles(const std::string& path) {
    const plat::FileManager& files = plat::FileManager::defaultManager();
    const auto names = files.contentsOfDirectory(path);
    // A directory that cannot be listed is left as it is.
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::string file = plat::String::appendingPathComponent(path, name);
        const auto damage = plat::stateFileFault(file, maxBytesOfContentFile(name));
        if (!damage)
            continue;
        // Whatever is in a record's place goes out with the report or not at all: a FIFO or a device would
        // stop every reader, a folder or a file past any record's size would never be sent.
        VZRFileManager::removeDamagedItem(file, "report file", *damage);
    }
}

std::shared_ptr<VZRInternalReport> VZRInternalReport::initWithPath(const std::string& path) {
    // Damaged entries go first, so the metadata read below only meets a file within its size
    // bound.
    removeDamagedContentFiles(path);
    const plat::Array sections = readCLSFileAtPath(plat::String::appendingPathComponent(path, "metadata.vzrrecord"))
                                     .value_or(plat::Array{});
    std::optional<std::string> identifier = sessionOf(sections);
    // Also reached when the metadata cannot be read at all: its empty line list gives no
    // identifier.
    if (!identifier) {
        plat::NSLogText("[Vuzidorazav:Crash] Unable to read identifier at path " + path);
        // A crash can come while the metadata is still being written: a folder holding crash or error records
        // is kept under its own name (the execution identifier) rather than lost.
        auto probe = initWithPathExecutionIdentifier(path, plat::String::lastPathComponent(path));
        // The fallback report is kept only when a crash or error record exists; a folder holding
        // only metadata or key-value files gives null.
        if (probe && probe->needsToBeSubmitted())
            return probe;
        return nullptr;
    }
    auto report = initWithPathExecutionIdentifier(path, identifier);
    // The lines already read are cached so metadataSections() does not read the file again; a
    // fallback report reads them lazily instead.
    if (report)
        report->metadataSections_ = sections;
    return report;
}

std::shared_ptr<VZRInternalReport> VZRInternalReport::initWithPathExecutionIdentifier(
    const std::optional<std::string>& path, const std::optional<std::string>& id) {
    // Either value missing gives null; an empty string still passes this check.
    if (!path || !id)
        return nullptr;
    auto report = std::make_shared<VZRInternalReport>();
    report->path_ = *path;
    report->identifier_ = *id;
    return report;
}

std::string VZRInternalReport::path() const {
    // path_ is read and written under mutex_, so a concurrent setPath never leaves a half-written
    // string.
    std::lock_guard lock(mutex_);
    return path_;
}

void VZRInternalReport::setPath(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::string VZRInternalReport::directoryName() const {
    return plat::String::lastPathComponent(path());
}

std::string VZRInternalReport::pathForContentFile(const std::string& name) const {
    return plat::String::appendingPathComponent(path(), name);
}

bool VZRInternalReport::needsToBeSubmitted() const {
    return checkExistenceOfAtLeastOnceFileInArray(submittableFilenames());
}

const std::vector<std::string>& VZRInternalReport::crashFilenames() {
    static const std::vector<std::string> names{"exception.vzrrecord", "mach_exception.vzrrecord",
                                                "signal.vzrrecord"};
    return names;
}

bool VZRInternalReport::isCrash() const {
    return checkExistenceOfAtLeastOnceFileInArray(crashFilenames());
}

bool VZRInternalReport::checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const {
    const plat::FileManager& files = plat::FileManager::defaultManager();
    for (const std::string& name : names) {
        if (files.fileExists(pathForContentFile(name)))
            return true;
    }
    return false;
}

void VZRInternalReport::enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const {
    // Each crash record's path is passed whether or not it exists, so the block must cope with a
    // missing file.
    for (const std::string& name : crashFilenames())
        block(pathForContentFile(name));
}

std::optional<plat::Array> VZRInternalReport::readCLSFileAtPath(const std::string& path) {
    // The size bound comes from the file's own name; for example, a path ending in
    // "metadata.vzrrecord" is read up to 1 MiB.
    auto sections = VZRFileReadSections(path.c_str(), false, {},
                                        maxBytesOfContentFile(plat::String::lastPathComponent(path)));
    // An empty record counts as unreadable, so callers handle both cases as one.
    if (!sections || sections->empty())
        return std::nullopt;
    return sections;
}

plat::Data VZRInternalReport::metadataWithInstallID(const plat::Data& metadata,
                                                    const std::string& installID) {
    // The value goes into the record's text as it is: only an identifier that needs no escaping.
    if (plat::storedIdentifierFault(installID, 128, plat::IdentifierBytes::alphanumericOrDash))
        return metadata;
    const std::string_view text(reinterpret_cast<const char*>(metadata.data()), metadata.size());
    const std::string_view identity = text.substr(0, text.find('\n'));
    const auto line = plat::JSONSerialization::jsonObject(identity);
    const plat::Value* section = line.ok() ? line->find("identity") : nullptr;
    const plat::Value* stored = section && section->isDictionary() ? section->find("install_id") : nullptr;
    // The metadata is changed only when its first line is an object whose single key is "identity"
    // and whose install_id is null or empty; anything else is returned unchanged.
    if (!line.ok() || !line->isDictionary() || line->asDictionary().size() != 1 || !stored ||
        !(stored->isNull() || (stored->isString() && stored->asString().empty())))
        return metadata;
    // The record's writer leaves every other byte as it was: a quote inside a value is escaped, so the
    // key's own spelling is found only where the key stands.
    for (const std::string_view none :
         {std::string_view("\"install_id\":null"), std::string_view("\"install_id\":\"\"")}) {
        // The search covers only the first line, but the result keeps every later line. For
        // example, {"identity":{"install_id":null}} followed by "\n…" becomes
        // {"identity":{"install_id":"ab-12"}} followed by the same lines.
        const size_t at = identity.find(none);
        if (at == std::string_view::npos)
            continue;
        std::string filled(text.substr(0, at));
        filled += "\"install_id\":\"" + installID + "\"";
        filled += text.substr(at + none.size());
        return plat::Data(filled.begin(), filled.end());
    }
    return metadata;
}

const plat::Array& VZRInternalReport::metadataSections() {
    std::lock_guard lock(mutex_);
    // The metadata is read once under the lock and cached even when empty, so a metadata file that
    // could not be read is not tried again for this report. The returned reference lives as long
    // as the report.
    if (!metadataSections_)
        metadataSections_ =
            readCLSFileAtPath(plat::String::appendingPathComponent(path_, "metadata.vzrrecord")).value_or(plat::Array{});
    return *metadataSections_;
}

std::optional<std::string> VZRInternalReport::metadataString(size_t position, const char* key) {
    const plat::Array& sections = metadataSections();
    // Positions are lines of the metadata record: 0 holds api_key, 1 the OS versions and 2 the
    // build versions, as the accessors below use them. Only the first entry of that line is looked
    // at.
    if (sections.size() <= position || !sections[position].isDictionary())
        return std::nullopt;
    for (const auto& [name, body] : sections[position].asDictionary()) {
        (void)name;
        const plat::Value* value = body.isDictionary() ? body.asDictionary().find(key) : nullptr;
        if (value && value->isString())
            return value->asString();
        break;
    }
    return std::nullopt;
}

std::optional<std::string> VZRInternalReport::APIKey() {
    return metadataString(0, "api_key");
}

std::optional<plat::Date> VZRInternalReport::dateCreated() {
    const plat::Array& sections = metadataSections();
    if (sections.empty() || !sections[0].isDictionary())
        return std::nullopt;
    // The first entry's started_at decides, since the loop returns on its first pass.
    for (const auto& [name, body] : sections[0].asDictionary()) {
        (void)name;
        const plat::Value* started = body.isDictionary() ? body.asDictionary().find("started_at") : nullptr;
        return recordDate(started);
    }
    return std::nullopt;
}

std::optional<std::string> VZRInternalReport::OSVersion() {
    return metadataString(1, "os_display_version");
}

std::optional<std::string> VZRInternalReport::OSBuildVersion() {
    return metadataString(1, "os_build_version");
}

std::optional<std::string> VZRInternalReport::bundleVersion() {
    return metadataString(2, "build_version");
}

std::optional<std::string> VZRInternalReport::bundleShortVersionString() {
    return metadataString(2, "display_version");
}

std::optional<plat::Date> VZRInternalReport::crashedOnDate() const {
    if (!isCrash())
        return std::nullopt;
    // Records are tried from the mach exception to the signal to the exception, so when several
    // exist the earlier kind's time wins.
    if (auto time = sectionTime(pathForContentFile("mach_exception.vzrrecord"), "mach_exception"))
        return time;
    if (auto time = sectionTime(pathForContentFile("signal.vzrrecord"), "signal"))
        return time;
    // A crash that only the terminate handler recorded still has a date.
    return sectionTime(pathForContentFile("exception.vzrrecord"), "exception");
}

VZRReport::VZRReport(std::shared_ptr<VZRInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)), readOnly_(prefetchData) {
    if (internalReport_) {
        // The four paths are kept as members because the store descriptors built below point at
        // their c_str(); without an internal report they stay empty.
        internalCompactedKVFile_ = internalReport_->pathForContentFile("internal_compacted_kv.vzrrecord");
        internalIncrementalKVFile_ = internalReport_->pathForContentFile("internal_incremental_kv.vzrrecord");
        userCompactedKVFile_ = internalReport_->pathForContentFile("user_compacted_kv.vzrrecord");
        userIncrementalKVFile_ = internalReport_->pathForContentFile("user_incremental_kv.vzrrecord");
    }
    if (prefetchData)
        prefetch();
}

void VZRReport::prefetch() {
    // Each getter fills its own cache, so later calls only copy cached answers.
    identifier();
    bundleVersion();
    bundleShortVersionString();
    dateCreated();
    crashedOnDate();
    OSVersion();
    OSBuildVersion();
    isCrash();
    customKeys();
}

namespace {

// The lock is dropped while read() runs, so two callers may both read; the first to store wins,
// and both return the stored value.
template <class T, class F> T cachedReportValue(std::mutex& m, std::optional<T>& slot, F&& read) {
    {
        std::lock_guard lock(m);
        if (slot)
            return *slot;
    }
    T value = read();
    std::lock_guard lock(m);
    if (!slot)
        slot = std::move(value);
    return *slot;
}

// The internal report's answer, taken on first use and kept; none without an internal report.
template <class T, class Read>
std::optional<T> cachedFromInternal(std::mutex& m, std::optional<std::optional<T>>& slot,
                                    const std::shared_ptr<VZRInternalReport>& report, Read read) {
    // The slot is an optional of an optional, so an answer of none is cached too and not read
    // again.
    return cachedReportValue(m, slot, [&]() -> std::optional<T> {
        return report ? std::invoke(read, *report) : std::nullopt;
    });
}

} // namespace

std::string VZRReport::identifier() {
    // Without an internal report the identifier is the empty string, cached like any other answer.
    return cachedReportValue(mutex_, identifer_,
                             [&] { return internalReport_ ? internalReport_->identifier() : std::string(); });
}

std::optional<std::string> VZRReport::bundleVersion() {
    return cachedFromInternal(mutex_, bundleVersion_, internalReport_, &VZRInternalReport::bundleVersion);
}

std::optional<std::string> VZRReport::bundleShortVersionString() {
    return cachedFromInternal(mutex_, bundleShortVersionString_, internalReport_, &VZRInternalReport::bundleShortVersionString);
}

std::optional<plat::Date> VZRReport::dateCreated() {
    return cachedFromInternal(mutex_, dateCreated_, internalReport_, &VZRInternalReport::dateCreated);
}

std::optional<plat::Date> VZRReport::crashedOnDate() {
    return cachedFromInternal(mutex_, crashedOnDate_, internalReport_, &VZRInternalReport::crashedOnDate);
}

std::optional<std::string> VZRReport::OSVersion() {
    return cachedFromInternal(mutex_, OSVersion_, internalReport_, &VZRInternalReport::OSVersion);
}

std::optional<std::string> VZRReport::OSBuildVersion() {
    return cachedFromInternal(mutex_, OSBuildVersion_, internalReport_, &VZRInternalReport::OSBuildVersion);
}

bool VZRReport::isCrash() {
    return cachedReportValue(mutex_, isCrash_, [&] { return internalReport_ && internalReport_->isCrash(); });
}

plat::Dictionary VZRReport::customKeys() {
    return cachedReportValue(mutex_, customKeys_, [&] { return readCustomKeys(); });
}

plat::Dictionary VZRReport::readCustomKeys() {
    const VZRKVStoreDescriptor store = userKVStorage();
    return VZRUserLoggingGetCompactedKVEntries(&store, true);
}

VZRKVStoreDescriptor VZRReport::internalKVStorage() const {
    const VZRKVStoreDescriptor* context = VZRUserLoggingInternalStore();
    // maxEntries is 0 when the logging store is not set up; both stores use the same compaction
    // threshold.
    return {internalIncrementalKVFile_.c_str(), internalCompactedKVFile_.c_str(), context ? context->maxEntries : 0,
            kVZRKVCompactionThreshold};
}

VZRKVStoreDescriptor VZRReport::userKVStorage() const {
    const VZRKVStoreDescriptor* context = VZRUserLoggingUserStore();
    return {userIncrementalKVFile_.c_str(), userCompactedKVFile_.c_str(), context ? context->maxEntries : 0,
            kVZRKVCompactionThreshold};
}

bool VZRReport::canRecordNewValues() const {
    // Values are recorded only by a report that was not prefetched, and only once the capture
    // context is initialized.
    return !readOnly_ && VZRContextIsInitialized();
}

void VZRReport::recordValueForInternalKey(const std::optional<plat::Value>& value,
                                          const std::optional<std::string>& key) {
    if (!canRecordNewValues() || !internalReport_)
        return;
    const VZRKVStoreDescriptor store = internalKVStorage();
    // Each store has its own counter member, so internal and user keys are counted separately.
    VZRUserLoggingRecordKeyValue(key, value, &store, &internalKVCounter_);
}

void VZRReport::recordValueForUserKey(const std::optional<plat::Value>& value, const std::optional<std::string>& key) {
    if (!canRecordNewValues() || !internalReport_)
        return;
    const VZRKVStoreDescriptor store = userKVStorage();
    VZRUserLoggingRecordKeyValue(key, value, &store, &userKVCounter_);
}

namespace {

std::optional<plat::Value> optionalText(const std::optional<std::string>& v) {
    // An absent value is passed on to the store as absent.
    return v ? std::optional<plat::Value>(plat::Value(*v)) : std::nullopt;
}

} // namespace

void VZRReport::setUserIdentifier(const std::optional<std::string>& v) {
    // The user fields go to the internal store under fixed keys, not to the user store that
    // customKeys() reads.
    recordValueForInternalKey(optionalText(v), "com.vuzidorazav.user-id");
}

void VZRReport::setUserName(const std::optional<std::string>& v) {
    recordValueForInternalKey(optionalText(v), "com.vuzidorazav.user-name");
}

void VZRReport::setUserEmail(const std::optional<std::string>& v) {
    recordValueForInternalKey(optionalText(v), "com.vuzidorazav.user-email");
}
