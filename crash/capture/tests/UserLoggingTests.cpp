// Custom keys, the free-text log and recorded errors, over a context in a fresh report folder.

#include "crash/capture/tests/CrashContextFixture.hpp"

#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRUserLogging.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"

#include <dlfcn.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using crashtest::exists;
using crashtest::readFile;

// Splits the file at each newline, so only newline-terminated lines are returned: a last fragment
// without a newline is dropped, and an empty or missing text gives an empty vector.
std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = readFile(path);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

class UserLoggingTest : public crashtest::CrashContextTest {
protected:
    // Every test here starts from an initialized context, so the shared readonly and writable
    // parts used by logs() and state() are in place before the test body runs.
    void SetUp() override {
        CrashContextTest::SetUp();
        ASSERT_TRUE(initialize(config()));
    }
    // Virtual so that a subclass can change the configuration before SetUp passes it to
    // initialize, as CountLimitedErrorsTest does.
    virtual VZRContextInitData config() { return crashtest::fixedConfig(); }

    // Both accessors load the shared context's pointers each time they are called, and are only
    // meaningful after SetUp's initialize has succeeded.
    static VZRUserLoggingReadOnlyContext& logs() { return VZRSharedContext().readonly.load()->userLogging; }
    static VZRUserLoggingWritableContext& state() { return VZRSharedContext().writable.load()->userLogging; }

    // The decoded view of the user store: keys and values come back as text, merging the compacted
    // file with the incremental entries recorded after it.
    plat::Dictionary userKeys() { return VZRUserLoggingGetCompactedKVEntries(VZRUserLoggingUserStore(), true); }
};

TEST_F(UserLoggingTest, AKeySetAndRemovedIsGoneEvenWhenTheCompactedFileHoldsIt) {
    // An earlier compaction kept "k" and "other".
    {
        // Writes the compacted file by hand before anything is recorded, each key as its own "kv"
        // section with its key and the value "old" as hex fields.
        VZRFile f;
        ASSERT_TRUE(VZRFileInitWithPath(&f, path("user_compacted_kv.vzrrecord").c_str(), false));
        for (const char* key : {"k", "other"}) {
            VZRFileBeginSection(&f, "kv");
            VZRFileBeginObject(&f);
            VZRFileWriteHexField(&f, "key", key, std::strlen(key));
            VZRFileWriteHexField(&f, "value", "old", 3);
            VZRFileEndObject(&f);
            VZRFileEndSection(&f);
        }
        VZRFileClose(&f);
    }
    // Each record appends one line to the incremental file; the decoded read already sees the new
    // value over the compacted one.
    VZRUserLoggingRecordUserKeyValue("k", plat::Value("v"));
    EXPECT_EQ(userKeys().find("k")->asString(), "v");
    // A missing value records a removal, written as a line with a null value rather than by
    // deleting an earlier line.
    VZRUserLoggingRecordUserKeyValue("k", std::nullopt);
    // The incremental file keeps both lines in recording order, with the key and value hex-encoded
    // and the removal's value as JSON null.
    EXPECT_EQ(fileLines(path("user_incremental_kv.vzrrecord")),
              (std::vector<std::string>{R"({"kv":{"key":"6b","value":"76"}})", R"({"kv":{"key":"6b","value":null}})"}));
    // The removal, being later, hides "k" even though the compacted file still holds it, while
    // "other", which was never touched, keeps its compacted value.
    const plat::Dictionary keys = userKeys();
    EXPECT_FALSE(keys.contains("k"));
    EXPECT_EQ(keys.find("other")->asString(), "old");
}

TEST_F(UserLoggingTest, KeysAndValuesTravelAsHexAndValuesAsTheirDescription) {
    // A key holding a quote, a newline, a control byte and a 0xff byte: hex encoding must keep
    // each of its lines a single valid JSON object.
    const std::string key = "quote\" new\nline \x01\xff";
    VZRUserLoggingRecordUserKeyValue(key, plat::Value("a\"b\\c"));
    VZRUserLoggingRecordUserKeyValue("n", plat::Value(int64_t{5}));
    // A missing key is refused with a log message in sdk.log instead of being written.
    VZRUserLoggingRecordUserKeyValue(std::nullopt, plat::Value("lost"));
    EXPECT_NE(sdkLog().find("] User provided bad key\n"), std::string::npos);
    // Every written line must still parse as JSON despite the quotes, backslashes and newlines in
    // the key and value.
    for (const std::string& line : fileLines(path("user_incremental_kv.vzrrecord")))
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    // The key is not UTF-8, so it cannot be decoded: the entry is dropped with its line; undecoded it stays.
    const plat::Dictionary decoded = userKeys();
    // Only "n" survives decoding; its int64 value 5 comes back as its description, the string "5".
    EXPECT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.find("n")->asString(), "5");
    EXPECT_NE(sdkLog().find("] incremental key/value contains a nil and must be dropped\n"), std::string::npos);
    // With decoding off the keys and values stay hex, so the undecodable key is still there beside
    // "n", which appears as its hex "6e" with value "35".
    const plat::Dictionary raw = VZRUserLoggingGetCompactedKVEntries(VZRUserLoggingUserStore(), false);
    EXPECT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw.find("6e")->asString(), "35");
}

TEST_F(UserLoggingTest, TheSixtyFourthWriteCompactsToTheLiveKeysUpToTheMaximum) {
    struct Case {
        int distinctKeys;
        size_t lines;
        bool truncated;
    };
    // With 20 distinct keys the compaction holds more than the maximum and is cut to 16 lines with
    // a log message; with 4 it keeps all 4 and logs nothing.
    for (const Case& c : {Case{20, 16, true}, Case{4, 4, false}}) {
        SCOPED_TRACE(c.distinctKeys);
        // Each case starts with no key files and an empty sdk.log, so the first case's compaction
        // and messages cannot leak into the second.
        for (const char* name : {"user_incremental_kv.vzrrecord", "user_compacted_kv.vzrrecord", "sdk.log"})
            VZRUnlinkIfExists(path(name).c_str());
        // 63 writes cycle through the keys, e.g. key0..key19 for 20, which is one short of the
        // write that compacts.
        for (int i = 0; i < 63; ++i)
            VZRUserLoggingRecordUserKeyValue("key" + std::to_string(i % c.distinctKeys), plat::Value(int64_t{i}));
        plat::Virtual::runUntilIdle();
        // No compaction has run yet, even after the queued work has drained.
        EXPECT_FALSE(exists(path("user_compacted_kv.vzrrecord")));
        // The 64th write triggers the compaction; it runs as queued work, which runUntilIdle
        // drains.
        VZRUserLoggingRecordUserKeyValue("key0", plat::Value("last"));
        plat::Virtual::runUntilIdle();
        EXPECT_EQ(fileLines(path("user_compacted_kv.vzrrecord")).size(), c.lines);
        // A finished compaction removes the incremental file and leaves no temporary file behind.
        EXPECT_FALSE(exists(path("user_incremental_kv.vzrrecord")));
        EXPECT_FALSE(exists(path("user_compacted_kv.vzrrecord.tmp")));
        EXPECT_EQ(sdkLog().find("INFO  [VZRUserLoggingCompactKVEntries:") != std::string::npos, c.truncated);
        EXPECT_EQ(sdkLog().find("] Truncating KV set, which is above max 16\n") != std::string::npos, c.truncated);
        // The write counter restarts from zero after a compaction.
        EXPECT_EQ(state().userKVCount.load(), 0u);
        const plat::Dictionary keys = userKeys();
        EXPECT_EQ(keys.size(), c.lines);
        // In both cases the latest value of key0 survives, including when the set is truncated to
        // 16.
        EXPECT_EQ(keys.find("key0")->asString(), "last");
    }
}

// A key file that cannot be read now (too many open files, an I/O error) is no damage: a read of the keys
// leaves it as it is, and a compaction waits rather than replace the compacted file without its keys.
TEST_F(UserLoggingTest, AKeyFileThatCannotBeReadNowLosesNoKey) {
    for (const char* unreadable : {"user_compacted_kv.vzrrecord", "user_incremental_kv.vzrrecord"}) {
        SCOPED_TRACE(unreadable);
        for (const char* name : {"user_incremental_kv.vzrrecord", "user_compacted_kv.vzrrecord"})
            VZRUnlinkIfExists(path(name).c_str());
        plat::Dictionary expected;
        // Records count writes to keys prefix0..prefix3 with value i, and tracks in expected the
        // text each key should decode to, the last i written for it.
        const auto record = [&](int count, const std::string& prefix) {
            for (int i = 0; i < count; ++i) {
                const std::string key = prefix + std::to_string(i % 4);
                VZRUserLoggingRecordUserKeyValue(key, plat::Value(int64_t{i}));
                expected.set(key, plat::Value(std::to_string(i)));
            }
            plat::Virtual::runUntilIdle();
        };
        // The 64 writes trigger one compaction, and a0..a3 hold 60..63.
        record(64, "a"); // one compaction: the compacted file holds a0..a3
        record(1, "b");  // and the incremental one b0
        ASSERT_TRUE(exists(path("user_compacted_kv.vzrrecord")));
        ASSERT_TRUE(exists(path("user_incremental_kv.vzrrecord")));
        EXPECT_EQ(userKeys(), expected);

        // The named file fails to open with EMFILE; a read of the keys while this happens must not
        // delete or replace it.
        plat::sim::Faults::fail("file.open", path(unreadable), EMFILE);
        (void)userKeys();
        EXPECT_TRUE(exists(path(unreadable))) << "kept as it is";
        // From here every read of the named file fails with EIO until the faults are reset.
        plat::sim::Faults::fail("file.read", path(unreadable), EIO, plat::sim::Faults::kAlways);
        // After b0's single write, 63 more bring the count to 64, so a compaction is attempted and
        // must refuse to run while the file cannot be read.
        record(63, "c"); // the next compaction, while the file cannot be read
        EXPECT_NE(sdkLog().find("Unable to read the k-v files now, not compacting"), std::string::npos);
        plat::sim::Faults::reset();
        // Once the file reads again, nothing recorded before or during the failure is missing.
        EXPECT_EQ(userKeys(), expected);
        // The next compaction succeeds, folding the incremental file into the compacted one with
        // every key kept.
        record(64, "d"); // the one after, when it can
        EXPECT_FALSE(exists(path("user_incremental_kv.vzrrecord")));
        EXPECT_EQ(userKeys(), expected);
    }
}

// What a reader finds when the process dies, or a step fails, at each point of a compaction: the files are
// copied aside at that point and read back as a store of their own.
TEST_F(UserLoggingTest, ACompactionCutShortAtAnyStepLosesNoKey) {
    const std::string aside = home.root() + "/aside";
    int copies = 0;
    std::vector<VZRKVStoreDescriptor> snapshots;
    // The descriptors hold c_str pointers into these strings, so the strings must stay alive until
    // the snapshots are read.
    std::vector<std::string> paths; // kept alive for the descriptors
    paths.reserve(8);
    // Called at each step of a compaction with the step number; it copies whichever of the two key
    // files exist at that moment into a fresh folder named after the copy count and the step.
    VZRUserLoggingSetCompactionStepHookForTesting([&](int step) {
        const std::string dir = aside + std::to_string(copies) + "-step" + std::to_string(step);
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir, true));
        for (const char* name : {"user_incremental_kv.vzrrecord", "user_compacted_kv.vzrrecord"}) {
            if (exists(path(name))) {
                ASSERT_TRUE(plat::FileManager::defaultManager().copyItem(path(name), dir + "/" + name));
            }
        }
        paths.push_back(dir + "/user_incremental_kv.vzrrecord");
        paths.push_back(dir + "/user_compacted_kv.vzrrecord");
        // Each snapshot is a store descriptor over the copied pair, so it can be read back later
        // as a store of its own.
        snapshots.push_back({paths[paths.size() - 2].c_str(), paths.back().c_str(), 16, 64});
        ++copies;
    });
    // Round one compacts "old" into the compacted file; round two's rename fails; round three goes through.
    VZRUserLoggingRecordUserKeyValue("old", plat::Value("kept"));
    for (int i = 0; i < 63; ++i)
        VZRUserLoggingRecordUserKeyValue("a" + std::to_string(i % 3), plat::Value(int64_t{i}));
    plat::Virtual::runUntilIdle();
    // A successful compaction calls the hook twice, once per step, and "old" plus 63 writes
    // reached the 64th write.
    ASSERT_EQ(copies, 2);
    // The rename that would put the new compacted file in place fails once with EIO, in round two.
    plat::sim::Faults::fail("file.rename", "user_compacted_kv.vzrrecord", EIO);
    for (int i = 0; i < 64; ++i)
        VZRUserLoggingRecordUserKeyValue("b" + std::to_string(i % 3), plat::Value(int64_t{i}));
    plat::Virtual::runUntilIdle();
    EXPECT_NE(sdkLog().find("] Error: Unable to replace compacted k-v file"), std::string::npos);
    // The failed round removes its temporary file.
    EXPECT_FALSE(exists(path("user_compacted_kv.vzrrecord.tmp")));
    // After the failure, the old compacted file and the incremental file together still give "old"
    // and the b keys.
    const plat::Dictionary afterFailure = userKeys();
    EXPECT_EQ(afterFailure.find("old")->asString(), "kept");
    EXPECT_TRUE(afterFailure.contains("b2"));
    for (int i = 0; i < 64; ++i)
        VZRUserLoggingRecordUserKeyValue("c", plat::Value(int64_t{i}));
    plat::Virtual::runUntilIdle();
    // Round two added one copy before its rename failed and round three added two, giving five.
    ASSERT_EQ(copies, 5); // the failed round stopped after its first step
    // The live store is checked as well, as the last snapshot.
    snapshots.push_back(*VZRUserLoggingUserStore());
    for (size_t i = 0; i < snapshots.size(); ++i) {
        SCOPED_TRACE(i);
        const plat::Dictionary keys = VZRUserLoggingGetCompactedKVEntries(&snapshots[i], true);
        EXPECT_EQ(keys.find("old")->asString(), "kept");
        EXPECT_TRUE(keys.contains("a0"));
        // From the third copy, taken in round two, onward the b keys must be visible, and from the
        // fourth, in round three, onward "c" must be as well.
        if (i >= 2) {
            EXPECT_TRUE(keys.contains("b1"));
        }
        if (i >= 3) {
            EXPECT_TRUE(keys.contains("c"));
        }
    }
    // The hook captures this test's locals by reference, so it is cleared before they go out of
    // scope.
    VZRUserLoggingSetCompactionStepHookForTesting({});
}

TEST_F(UserLoggingTest, ALogLongerThanTheBufferIsCutWithTheWarning) {
    plat::sim::ConsoleCapture console;
    // The message is longer than the 65536-byte log buffer.
    VZRLog("%@", plat::Value(std::string(70000, 'a')));
    EXPECT_NE(console.nslog().find("WARNING: Attempted to write 70000 bytes, but 65536 is the maximum size of the "
                                   "log. Truncating to 65536 bytes.\n"),
              std::string::npos);
    const auto lines = fileLines(path("log_a.vzrrecord"));
    ASSERT_EQ(lines.size(), 1u);
    // The one written line stores the message hex-encoded, so 65536 'a' bytes become 65536
    // repetitions of "61".
    const auto line = nlohmann::json::parse(lines[0]);
    std::string expected;
    for (int i = 0; i < 65536; ++i)
        expected += "61";
    EXPECT_EQ(line["log"]["msg"], expected);
    // The time is checked only for scale.
    EXPECT_GT(line["log"]["time"].get<uint64_t>(), 1000000000000u);
}

TEST_F(UserLoggingTest, TheLogSwapsOnlyOnceItsFileExceedsTheLimit) {
    // Writes exactly bytes bytes, bytes-1 'x' plus a newline, through the A/B writer, which checks
    // the current file's size after writing.
    auto writeRaw = [&](size_t bytes) {
        const std::string text(bytes - 1, 'x');
        VZRUserLoggingWriteAndCheckABFiles(&logs().log, &state().logCurrent, [&](VZRFile* f) {
            VZRFileWriteBytes(f, text.data(), text.size());
            VZRFileWriteBytes(f, "\n", 1);
        });
        plat::Virtual::runUntilIdle();
    };
    // 65536 bytes, exactly the limit, does not swap.
    writeRaw(65536);
    EXPECT_STREQ(state().logCurrent.load(), logs().logPathA); // exactly the limit stays
    // A now holds 65537 bytes, over the limit, so writing switches to B.
    writeRaw(1);
    EXPECT_STREQ(state().logCurrent.load(), logs().logPathB);
    // B passes the limit in one write, so writing switches back to A, and A is deleted to start
    // again.
    writeRaw(65537);
    EXPECT_STREQ(state().logCurrent.load(), logs().logPathA);
    EXPECT_FALSE(exists(logs().logPathA)); // the third swap deletes A and starts it again
    EXPECT_TRUE(exists(logs().logPathB));
    // The restarted A holds only these 10 bytes.
    writeRaw(10);
    EXPECT_EQ(readFile(logs().logPathA).size(), 10u);
}

class CountLimitedErrorsTest : public UserLoggingTest {
protected:
    // Turns on error reporting, which is off in the fixed configuration, and allows two errors per
    // file.
    VZRContextInitData config() override {
        VZRContextInitData c = crashtest::fixedConfig();
        c.errorReportingEnabled = true;
        c.maxCustomExceptions = 2;
        return c;
    }
};

TEST_F(CountLimitedErrorsTest, ErrorsRecordTheirStackUserInfoAndExtraInfoAsDescriptionPairs) {
    const plat::Error error("com.example.Errors", -7, plat::Dictionary{{"k", plat::Value("v")},
                                                                       {"n", plat::Value(int64_t{5})}});
    const plat::Dictionary extra{{"z", plat::Value("last")}, {"a", plat::Value(true)}};
    // Records an error with its user info and extra info; each ends up as a list of pairs of hex
    // key and hex description.
    VZRUserLoggingRecordError(error, &extra);
    const auto lines = fileLines(path("errors_a.vzrrecord"));
    ASSERT_EQ(lines.size(), 1u);
    const auto e = nlohmann::json::parse(lines[0])["error"];
    // The domain is written as the hex of its bytes, while the code stays a plain number.
    EXPECT_EQ(e["domain"], "636f6d2e6578616d706c652e4572726f7273");
    EXPECT_EQ(e["code"], -7);
    // The int64 5 is written by its description "5", hex "35".
    EXPECT_EQ(e["info"], nlohmann::json::parse(R"([["6b","76"],["6e","35"]])"));
    // The extra info keeps the order it was given in, "z" before "a", and true is described as
    // "1".
    EXPECT_EQ(e["extra_info"], nlohmann::json::parse(R"([["7a","6c617374"],["61","31"]])"));
    ASSERT_FALSE(e["stacktrace"].empty());
    // The first frame of the recorded stack resolves to the same loaded image as this test's own
    // fileLines function.
    Dl_info self{}, frame{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&fileLines), &self), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(e["stacktrace"][0].get<uintptr_t>()), &frame), 0);
    EXPECT_STREQ(frame.dli_fname, self.dli_fname);
    EXPECT_NE(lines[0].find("\"stacktrace\":["), std::string::npos);
    // A non-empty user info must not be written as an empty list.
    EXPECT_EQ(lines[0].find("\"info\":[]"), std::string::npos);
}

TEST_F(CountLimitedErrorsTest, TheSecondErrorOfTwoSwapsTheFiles) {
    const plat::Error error("d", 1);
    VZRUserLoggingRecordError(error, nullptr);
    plat::Virtual::runUntilIdle();
    EXPECT_STREQ(state().errorsCurrent.load(), logs().errorsPathA);
    // The second error reaches the maximum of 2, so writing switches to B, A keeps both lines and
    // the error counter restarts at zero.
    VZRUserLoggingRecordError(error, nullptr);
    plat::Virtual::runUntilIdle();
    EXPECT_STREQ(state().errorsCurrent.load(), logs().errorsPathB);
    EXPECT_EQ(fileLines(logs().errorsPathA).size(), 2u);
    EXPECT_EQ(state().errorsCount.load(), 0u);
    // No "info" for an error without user info.
    EXPECT_EQ(fileLines(logs().errorsPathA)[0].find("\"info\""), std::string::npos);
}

TEST_F(UserLoggingTest, ErrorsAreNotWrittenWhileErrorReportingIsOff) {
    // With reporting off in the fixed configuration, recording an error creates neither error
    // file.
    VZRUserLoggingRecordError(plat::Error("d", 1), nullptr);
    plat::Virtual::runUntilIdle();
    EXPECT_FALSE(exists(logs().errorsPathA));
    EXPECT_FALSE(exists(logs().errorsPathB));
}

// No fixture, so the context is not initialized here.
TEST(UserLoggingBeforeStart, LogsWarnOnTheConsoleUntilSilenced) {
    plat::sim::ConsoleCapture console;
    // Before initialization the formatted message is not recorded; it is shown on the console
    // inside a warning instead.
    VZRLog("hello %d", 3);
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] WARNING: VZRLog has been used before (or concurrently with) "
                                   "Vuzidorazav initialization and cannot be recorded. The message was: \nhello 3"),
              std::string::npos);
    // Clears the captured console output so the next check sees only what follows.
    plat::sim::Console::clearCaptured();
    // After this call, logging before initialization prints nothing at all.
    VZRUserLoggingDisableUninitializedKitMessaging();
    VZRLog("again");
    EXPECT_EQ(console.nslog(), "");
}

} // namespace
