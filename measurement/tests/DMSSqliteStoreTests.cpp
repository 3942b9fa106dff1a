// The SQLite table store: open and recovery, table ensure, validation and migration, the statement cache,
// queries, transactions and the errors SQLite failures become.

#include "measurement/storage/DMSSqliteStore.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/SqliteFaultVfs.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using portal::testing::SqliteFaultVfs;

class DMSSqliteStoreTest : public ::testing::Test {
protected:
    // Installs the fault-injecting SQLite layer and then clears whatever failures it still had
    // armed, so each test starts with real file I/O. The store path sits under the temporary home,
    // which keeps every test's database apart.
    void SetUp() override {
        SqliteFaultVfs::install();
        SqliteFaultVfs::reset();
        path = home.home() + "/Library/Application Support/Razoza/Measurement/store.sql";
    }
    // Clears armed faults even when an ASSERT in the test body returned early and skipped that
    // test's own reset() call. Otherwise a fault left armed would carry into the next test.
    void TearDown() override { SqliteFaultVfs::reset(); }

    // Records a non-fatal failure when the store cannot be made but still hands back the null
    // pointer. Callers therefore ASSERT_TRUE on the result before they use it.
    std::unique_ptr<DMSSqliteStore> open() {
        auto store = DMSSqliteStore::initWithDatabasePath(path);
        EXPECT_NE(store, nullptr);
        return store;
    }
    static std::vector<std::string> storeTestCodes(const dms::test::MonitorRecorder& recorder) {
        std::vector<std::string> codes;
        for (auto code : recorder.codes()) {
            codes.push_back(std::to_string(code));
        }
        return codes;
    }
    static std::string storeTestContext(const plat::Error& error) {
        const plat::Value* context = error.userInfoValue("DMSMonitorContext");
        return context && context->isString() ? context->asString() : "<none>";
    }

    plat::test::TempAppHome home;
    std::string path;
    // Tests clear this recorder just before the call they check. Expected code lists then hold
    // only what that call reported.
    dms::test::MonitorRecorder monitor;
};

// Both columns are NOT NULL, so every insert in these tests must give a name and a timestamp.
const DMSColumnInfo kStoreTestEvents = {{"name", "TEXT NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}};

// Each case calls the store with a refused argument, or calls a store whose database is closed.
// The case must answer false with its code, its text and the measurement error domain. In the
// table, code 1 goes with refused arguments and code 2 with a closed database.
TEST_F(DMSSqliteStoreTest, RefusalsCarryTheirCodeAndText) {
    auto store = open();
    ASSERT_TRUE(store);
    // Both tables exist, so each half of the two-statement case would run on its own. Its refusal
    // can come only from the statement count.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE x (a)", nullptr) && store->executeSQL("CREATE TABLE y (a)", nullptr));
    // A second store is closed at once, so the code-2 cases reach an object that exists but has no
    // open database.
    auto closed = DMSSqliteStore::initWithDatabasePath(home.home() + "/other.sql");
    ASSERT_TRUE(closed);
    closed->closeDatabase();
    struct Case {
        std::function<bool(plat::Error*)> call;
        int64_t code;
        std::string text;
    };
    // Some queries are refused on their text alone: a leading space before select, and a query
    // opening with WITH, are both refused as invalid selects. A null row filter and a '?' with no
    // parameters are refused as well.
    const std::vector<Case> cases = {
        {[&](plat::Error* e) { return store->ensureTable("", kStoreTestEvents, {}, e); }, 1,
         "Received empty table name for ensure table"},
        {[&](plat::Error* e) { return store->ensureTable("t", DMSColumnInfo{}, {}, e); }, 1,
         "Received empty elementary column info for ensure table"},
        {[&](plat::Error* e) { return store->upsertRecord({}, "t", e); }, 1, "Received empty record for upsert"},
        {[&](plat::Error* e) { return store->upsertRecord({{"a", 1}}, "", e); }, 1,
         "Received empty table name for upsert"},
        {[&](plat::Error* e) { return store->updateRecord({{"a", 1}}, "t", "k", std::nullopt, e); }, 1,
         "Nil column value for update"},
        {[&](plat::Error* e) { return store->deleteRecord("t", "", plat::Value(1), e); }, 1,
         "Received empty column for delete record"},
        {[&](plat::Error* e) { return store->deleteRecords("t", "", {}, e).has_value(); }, 1,
         "Received empty condition for delete record"},
        {[&](plat::Error* e) { return store->recordsForQuery(" select 1", {}, e).has_value(); }, 1,
         "Received invalid select query"},
        {[&](plat::Error* e) { return store->recordsForQuery("WITH x AS (SELECT 1) SELECT * FROM x", {}, e).has_value(); },
         1, "Received invalid select query"},
        {[&](plat::Error* e) { return store->recordsForQuery("SELECT 1", {}, e, nullptr).has_value(); }, 1,
         "Received empty filter for selecting records"},
        {[&](plat::Error* e) { return store->numberForQuery("", {}, e).has_value(); }, 1,
         "Received empty query to get numeric result"},
        {[&](plat::Error* e) { return store->renameTable("t", "t", e); }, 1, "Received duplicate name for rename table"},
        {[&](plat::Error* e) { return store->copyContents("t", "", e); }, 1,
         "Received empty destination name for copy table"},
        {[&](plat::Error* e) { return store->executeSQL("DELETE FROM x; DELETE FROM y", e); }, 1,
         "Query contained more than one SQL statement."},
        {[&](plat::Error* e) { return store->statementForQuery("SELECT ?", e) != nullptr; }, 1,
         "Received empty parameters"},
        {[&](plat::Error* e) { return store->increaseColumn("nothing", 1, "sqlite_master", "1", {}, e); }, 1,
         "Invalid column or table name"},
        {[&](plat::Error* e) { return closed->upsertRecord({{"a", 1}}, "t", e); }, 2,
         "Upsert record failed. Database not open."},
        {[&](plat::Error* e) { return closed->recordsForQuery("SELECT 1", {}, e).has_value(); }, 2,
         "Query records failed. Database not open."},
        {[&](plat::Error* e) { return closed->deleteAllRecords("t", e); }, 2,
         "Delete all records failed. Database not open."},
        {[&](plat::Error* e) { return closed->validateDatabase(e); }, 2,
         "Validate database failed. Database not open."},
    };
    // A fresh Error per case keeps a code left by an earlier case from satisfying the check. The
    // case text is streamed so a failure names its case.
    for (const auto& c : cases) {
        plat::Error error;
        EXPECT_FALSE(c.call(&error)) << c.text;
        EXPECT_EQ(error.code, c.code) << c.text;
        EXPECT_EQ(error.localizedDescription(), c.text);
        EXPECT_EQ(error.domain, "com.razoza.rmp.measurement.ErrorDomain");
    }
    // Clearing here keeps only the codes of the two refused transactions below.
    monitor.clear();
    // performTransaction takes no error out-parameter, so both refusals show up only on the
    // monitor. The expected list pins their codes in call order: the closed store's first, then
    // the null block's.
    EXPECT_FALSE(closed->performTransaction([] { return true; }));
    EXPECT_FALSE(store->performTransaction(nullptr));
    EXPECT_EQ(monitor.codes(), (std::vector<int64_t>{34007, 34006}));
}

// Values of each column type are written, changed in place and read back. The same cached query is
// then run with other parameters.
TEST_F(DMSSqliteStoreTest, RecordsRoundTripThroughUpsertUpdateAndQueries) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", {{"k", "TEXT NOT NULL PRIMARY KEY"}, {"n", "INTEGER"}, {"r", "REAL"},
                                         {"b", "BLOB"}},
                                   {}, &error))
        << error.description();
    // The first row has a value of every type. The second has a NULL real and an empty blob.
    ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"n", 1}, {"r", 1.5}, {"b", plat::Data{1, 2}}}, "t", &error));
    ASSERT_TRUE(store->upsertRecord({{"k", "b"}, {"n", 2}, {"r", nullptr}, {"b", plat::Data{}}}, "t", &error));
    // Sets n of row "a" from 1 to 7.
    ASSERT_TRUE(store->updateRecord({{"n", 7}}, "t", "k", plat::Value("a"), &error));
    // Adds 3 to n of row "b", which takes it from 2 to 5 (the value checked below).
    ASSERT_TRUE(store->increaseColumn("n", 3, "t", "k = ?", {plat::Value("b")}, &error)) << error.description();

    // With n > 0 both rows match, and ORDER BY k puts "a" (n 7) before "b" (n 5).
    auto rows = store->recordsForQuery("select k, n, r, b from t where n > ? order by k", {plat::Value(0)}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["n"].asInt64(), 7);
    EXPECT_EQ((*rows)[0]["r"].asDouble(), 1.5);
    EXPECT_EQ((*rows)[0]["b"].asData(), (plat::Data{1, 2}));
    EXPECT_EQ((*rows)[1]["n"].asInt64(), 5);
    EXPECT_TRUE((*rows)[1]["r"].isNull());

    // The cached statement is bound again on every use: another value, another answer.
    auto again = store->recordsForQuery("select k, n, r, b from t where n > ? order by k", {plat::Value(6)}, &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    // ... and refused without its parameters, cached or not.
    plat::Error refused;
    EXPECT_FALSE(store->recordsForQuery("select k, n, r, b from t where n > ? order by k", {}, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Received empty parameters");

    EXPECT_EQ(store->rowCount("t", &error), 2);
    // The filtered count matches only the row whose k is "b".
    EXPECT_EQ(store->rowCount("t", "k", plat::Value("b"), &error), 1);
    plat::Error nullError;
    // max(r) over row "b" is NULL, which gives no value but error code 0. A query that finds no
    // row at all gives code 3, so a caller can tell the two apart.
    EXPECT_FALSE(store->numberForQuery("SELECT max(r) FROM t WHERE k = 'b'", {}, &nullError));
    EXPECT_EQ(nullError.code, 0);
    plat::Error noRow;
    EXPECT_FALSE(store->numberForQuery("SELECT n FROM t WHERE k = 'zzz'", {}, &noRow));
    EXPECT_EQ(noRow.code, 3);
    // A condition matching nothing deletes zero rows and is still a success.
    EXPECT_EQ(store->deleteRecords("t", "k = ?", {plat::Value("nothing")}, &error), 0);

    monitor.clear();
    // A filter that turns every row down leaves an empty result, not a missing one. The monitor
    // also records one code for it.
    auto none = store->recordsForQuery("SELECT * FROM t", {}, &error, [](uint32_t, const DMSRecord&) { return false; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{34005});
}

// ensureTable is run on tables written by hand to show what validation accepts, adds and refuses.
TEST_F(DMSSqliteStoreTest, ValidationAddsMissingAddOnsAndRefusesUnknownOrMissingRequiredColumns) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    // "extra" is absent from the schema but nullable, so validation lets it stay.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (name TEXT NOT NULL, timestamp INTEGER NOT NULL, extra TEXT)",
                                  &error));
    // The add-on column is added to a table that lacks it.
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {{"is_realtime", "INTEGER"}}, &error))
        << error.description();
    auto columns = store->columnsForTable("t", &error);
    ASSERT_TRUE(columns);
    EXPECT_NE(std::find(columns->begin(), columns->end(), "is_realtime"), columns->end());

    // "other" is NOT NULL and unknown to the schema given next, so the table cannot be accepted.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE u (name TEXT NOT NULL, other INTEGER NOT NULL)", &error));
    plat::Error unknown;
    EXPECT_FALSE(store->ensureTable("u", {{"name", "TEXT NOT NULL"}}, {}, &unknown));
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.localizedDescription(), "Table contains unknown non-optional columns");

    plat::Error missing;
    // A required column that the table lacks is refused with the same code 2 but its own text.
    EXPECT_FALSE(store->ensureTable("u", {{"name", "TEXT NOT NULL"}, {"absent", "TEXT NOT NULL"}}, {}, &missing));
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.localizedDescription(), "Table is missing required columns");
}

// Rebuilding a table for a changed column type keeps its rows in rowid order and leaves no
// temporary table. A second call with equal types changes nothing.
TEST_F(DMSSqliteStoreTest, MigrationRebuildsOnlyChangedTablesAndKeepsRowsInOrder) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    // An older layout with a column the schema no longer knows (nullable, so it validates).
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (name TEXT NOT NULL, timestamp INTEGER NOT NULL, legacy TEXT)",
                                  &error));
    // Timestamps run 10, 9, 8 for e0, e1, e2. Insertion order and timestamp order disagree, so
    // rows kept in rowid order prove the copy did not sort by timestamp.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store->upsertRecord({{"name", "e" + std::to_string(i)}, {"timestamp", 10 - i}, {"legacy", "x"}},
                                        "t", &error));
    }
    // Asking for timestamp as REAL forces the rebuild, since the table holds it as INTEGER.
    const DMSModifyColumnInfo modify = {{"timestamp", "REAL NOT NULL"}};
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {{"is_realtime", "INTEGER"}}, modify, &error))
        << error.description();
    auto info = store->columnInfoForTable("t", &error);
    ASSERT_TRUE(info);
    // After the rebuild "legacy" is gone and timestamp is REAL. The reported types drop the NOT
    // NULL part.
    EXPECT_EQ(*info, (std::map<std::string, std::string>{
                         {"name", "TEXT"}, {"timestamp", "REAL"}, {"is_realtime", "INTEGER"}}));
    auto rows = store->recordsForQuery("SELECT rowid, name, timestamp FROM t ORDER BY rowid", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*rows)[i]["name"].asString(), "e" + std::to_string(i));
        EXPECT_EQ((*rows)[i]["timestamp"].doubleValue(), 10 - i);
    }
    // The rebuild's working table is not left behind.
    EXPECT_EQ(store->tableExists("t_old", &error), false);

    // Types equal: untouched (rowids and the table's text stay).
    auto sqlBefore = store->recordsForQuery("SELECT sql FROM sqlite_master WHERE name = ?", {plat::Value("t")}, &error);
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {{"is_realtime", "INTEGER"}}, modify, &error));
    auto sqlAfter = store->recordsForQuery("SELECT sql FROM sqlite_master WHERE name = ?", {plat::Value("t")}, &error);
    ASSERT_TRUE(sqlBefore && sqlAfter);
    EXPECT_EQ((*sqlBefore)[0]["sql"].asString(), (*sqlAfter)[0]["sql"].asString());
}

TEST_F(DMSSqliteStoreTest, AFileThatIsNoDatabaseIsRecreatedQuietly) {
    // The directory is made first because ofstream does not create missing directories.
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
                    path.substr(0, path.rfind('/')), true)
                    .ok());
    {
        // The file is 4096 copies of one byte, so it carries no SQLite header and opening it must
        // end in a new, empty database.
        std::ofstream out(path, std::ios::binary);
        std::string junk(4096, '\xFF');
        out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    EXPECT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error)) << error.description();
    auto codes = monitor.codes();
    // Neither of these two codes may be recorded while the file is recreated.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 34001), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 34002), 0);
}

// A file that is locked by another connection or briefly unreadable is not a damaged file: the open fails (or
// waits the lock out) and every row is still there afterwards; nothing is reported as discarded.
TEST_F(DMSSqliteStoreTest, ABusyOrUnreadableFileFailsTheOpenAndKeepsItsRows) {
    {
        // The scope closes this store before the lock part, so afterwards only the raw connection
        // holds the file.
        auto store = open();
        ASSERT_TRUE(store);
        plat::Error error;
        ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
        // All 50 rows go in one transaction, so either all of them exist or none do.
        ASSERT_TRUE(store->performTransaction([&] {
            for (int i = 0; i < 50; ++i) {
                if (!store->upsertRecord({{"name", "e" + std::to_string(i)}, {"timestamp", i}}, "t", &error)) {
                    return false;
                }
            }
            return true;
        }));
    }
    // Opens a fresh store for each call. It answers -2 when the open fails and -1 when the count
    // fails, so neither can pass for a real count.
    auto rowsLeft = [&] {
        auto store = DMSSqliteStore::initWithDatabasePath(path);
        plat::Error error;
        return store ? store->rowCount("t", &error).value_or(-1) : -2;
    };
    // A 50 ms busy timeout lets the open give up quickly while the other connection holds its
    // exclusive lock.
    DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(50);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
    monitor.clear();
    // The locked file makes the open fail with exactly one monitor code. Nothing is discarded.
    EXPECT_EQ(DMSSqliteStore::initWithDatabasePath(path), nullptr);
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{34023});

    // A lock let go within the time-out is waited for.
    DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(10000);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(rowsLeft(), 50);
    release.join();
    sqlite3_close(other);
    DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(-1);

    monitor.clear();
    // Read failures are injected on the store file alone, so the open fails but the file on disk
    // stays whole.
    SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Read, SQLITE_IOERR_READ, 3, "store.sql");
    EXPECT_EQ(DMSSqliteStore::initWithDatabasePath(path), nullptr);
    EXPECT_GT(SqliteFaultVfs::firedCount(), 0);
    SqliteFaultVfs::reset();
    // Once the fault is cleared, every row is still readable, so the failed open did not discard
    // the file.
    EXPECT_EQ(rowsLeft(), 50);
    auto codes = monitor.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 34024), 0);
    // The monitor was cleared after the earlier lock check, so exactly one 34023 must come from
    // the failed open. No 34024 may appear.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 34023), 1);
}

// Throwing a file away is said on the monitor and on standard error, with the file and the reason.
TEST_F(DMSSqliteStoreTest, ADiscardedFileIsReportedWithItsReason) {
    // Again 4096 copies of one byte stand in place of a database file, with its directory made
    // first.
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true).ok());
    {
        std::ofstream out(path, std::ios::binary);
        std::string junk(4096, '\x5A');
        out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ::testing::internal::CaptureStderr();
    auto store = DMSSqliteStore::initWithDatabasePath(path);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    // The message names the full path and carries SQLite's own "not a database" reason.
    EXPECT_NE(said.find("discarded database file " + path + ": "), std::string::npos) << said;
    EXPECT_NE(said.find("not a database"), std::string::npos) << said;
    auto codes = monitor.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 34024), 1);
}

TEST_F(DMSSqliteStoreTest, DiskFullBecomesACodeThreeErrorWithItsContext) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    ASSERT_TRUE(store->upsertRecord({{"name", "a"}, {"timestamp", 1}}, "t", &error));

    // At least 1 MiB must be free so that the log of the free space in MiB is zero or more.
    auto free = plat::FileManager::defaultManager().volumeAvailableCapacity(path);
    ASSERT_TRUE(free.ok());
    ASSERT_GE(free.value(), 1048576u);
    // The expected space part is the floor of log10 of the free MiB. For example, 5000 MiB gives
    // log10 ≈ 3.7, which becomes "3".
    std::string space = std::to_string(static_cast<int>(std::floor(std::log10(double(free.value() >> 20)))));

    // Every write now fails as a full disk, so the delete cannot finish.
    SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Write, SQLITE_FULL, -1);
    plat::Error full;
    EXPECT_FALSE(store->deleteAllRecords("t", &full));
    EXPECT_EQ(full.code, 3);
    EXPECT_EQ(full.localizedDescription(), "Database operation \"delete all records\" failed with sqlite code 13 and "
                                           "error message \"database or disk is full\"");
    // The context joins the operation name, SQLite's result code 13 (SQLITE_FULL), "A" and the
    // space part with commas.
    EXPECT_EQ(storeTestContext(full), "delete all records,13,A," + space);

    // The volume's attributes cannot be read: the space part is empty.
    plat::sim::Faults::fail("file.statvfs", "", 5, plat::sim::Faults::kAlways);
    plat::Error unreadable;
    EXPECT_FALSE(store->deleteAllRecords("t", &unreadable));
    EXPECT_EQ(storeTestContext(unreadable), "delete all records,13,A,");
    plat::sim::Faults::reset();
    SqliteFaultVfs::reset();
    // With the faults gone, the same delete succeeds and the table is empty.
    EXPECT_TRUE(store->deleteAllRecords("t", &error)) << error.description();
    EXPECT_EQ(store->rowCount("t", &error), 0);
}

TEST_F(DMSSqliteStoreTest, ACommitWhoseSyncFailsLeavesNoOpenTransactionBehind) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    // fsync fails on every call, so the commit fails after the write itself went through.
    SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Sync, SQLITE_IOERR_FSYNC, -1);
    monitor.clear();
    EXPECT_FALSE(store->performTransaction(
        [&] { return store->upsertRecord({{"name", "lost"}, {"timestamp", 1}}, "t", &error); }));
    EXPECT_GT(SqliteFaultVfs::firedCount(), 0);
    auto codes = monitor.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 34012), codes.end());
    // Autocommit mode shows that the failed commit left no transaction open on the handle.
    EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
    SqliteFaultVfs::reset();

    // The next transaction commits normally. Only "kept" is in the table, so "lost" was never
    // committed.
    EXPECT_TRUE(store->performTransaction(
        [&] { return store->upsertRecord({{"name", "kept"}, {"timestamp", 2}}, "t", &error); }));
    auto rows = store->recordsForQuery("SELECT name FROM t", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["name"].asString(), "kept");
}

TEST_F(DMSSqliteStoreTest, TransactionsCommitRollBackAndPassExceptionsOn) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    auto insert = [&](const char* name) { return store->upsertRecord({{"name", name}, {"timestamp", 1}}, "t", &error); };
    EXPECT_TRUE(store->performTransaction([&] { return insert("a"); }));
    monitor.clear();
    // A block answering false rolls its insert back, and exactly one monitor code records it.
    EXPECT_FALSE(store->performTransaction([&] { return insert("b") && false; }));
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{34010});
    // The exception reaches the caller after row "c" is rolled back, so only "a" remains.
    EXPECT_THROW(store->performTransaction([&]() -> bool {
        insert("c");
        throw std::runtime_error("inside");
    }),
                 std::runtime_error);
    auto rows = store->recordsForQuery("SELECT name FROM t", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["name"].asString(), "a");
    // The store still runs transactions after one ended by an exception.
    EXPECT_TRUE(store->performTransaction([&] { return insert("d"); }));
}

// A transaction inside another undoes only its own rows when it fails, and commits or rolls back with the
// outer one otherwise; what waits for the commit runs once, after the outer commit, and never for rows undone.
TEST_F(DMSSqliteStoreTest, ATransactionInsideAnotherCommitsOrRollsBackWithTheOuterOne) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    auto insert = [&](const char* name) { return store->upsertRecord({{"name", name}, {"timestamp", 1}}, "t", &error); };
    // Gives an empty list when the query fails, so a read error shows up as a mismatch.
    auto names = [&] {
        std::vector<std::string> found;
        auto rows = store->recordsForQuery("SELECT name FROM t ORDER BY name", {}, &error);
        for (auto& row : rows.value_or(DMSRecords{})) {
            found.push_back(row["name"].asString());
        }
        return found;
    };
    std::vector<std::string> ran;
    EXPECT_TRUE(store->performTransaction([&] {
        EXPECT_TRUE(insert("a"));
        // The inner group's action is held until the outer commit. The check right after proves it
        // has not run yet.
        EXPECT_TRUE(store->performTransaction([&] {
            store->runAfterCommit([&] { ran.push_back("kept"); });
            return insert("b");
        }));
        EXPECT_TRUE(ran.empty());
        // The failing inner group undoes only "c" and drops its own pending action. The outer
        // transaction goes on.
        EXPECT_FALSE(store->performTransaction([&] {
            store->runAfterCommit([&] { ran.push_back("undone"); });
            return insert("c") && false;
        }));
        // A throwing inner group undoes "d" and passes the exception on. EXPECT_THROW catches it,
        // so the outer block continues.
        EXPECT_THROW(store->performTransaction([&]() -> bool {
            insert("d");
            throw std::runtime_error("inside");
        }),
                     std::runtime_error);
        return insert("e");
    }));
    // Only the rows of groups that succeeded, plus the outer ones, are committed, and the one kept
    // action ran once.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(ran, std::vector<std::string>{"kept"});

    // The outer transaction failing takes the inner one's committed part with it.
    ran.clear();
    // The outer false discards "f", even though its inner group succeeded, and drops that group's
    // action as well.
    EXPECT_FALSE(store->performTransaction([&] {
        EXPECT_TRUE(store->performTransaction([&] {
            store->runAfterCommit([&] { ran.push_back("lost"); });
            return insert("f");
        }));
        return false;
    }));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_TRUE(ran.empty());
    // No transaction is left open once the nested calls return.
    EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
}

// A statement SQLite answers by rolling the whole transaction back (a full disk may) leaves nothing to roll
// back: the failed block is reported, a rollback failure is not.
TEST_F(DMSSqliteStoreTest, ATransactionSQLiteAlreadyRolledBackIsNoFailedRollback) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    monitor.clear();
    // The block ends the transaction itself on the raw handle. The store reports only the failed
    // block, with one code, and no failed rollback.
    EXPECT_FALSE(store->performTransaction([&] {
        store->upsertRecord({{"name", "lost"}, {"timestamp", 1}}, "t", &error);
        return sqlite3_exec(store->sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && false;
    }));
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{34010});
    // A throw after such a raw rollback adds no code, so the list is unchanged.
    EXPECT_THROW(store->performTransaction([&]() -> bool {
        sqlite3_exec(store->sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error("inside");
    }),
                 std::runtime_error);
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{34010});
    // The raw rollback removed the row the block had written.
    EXPECT_EQ(store->rowCount("t", &error), 0);
    EXPECT_TRUE(store->performTransaction(
        [&] { return store->upsertRecord({{"name", "kept"}, {"timestamp", 2}}, "t", &error); }));
    EXPECT_EQ(store->rowCount("t", &error), 1);
}

// When SQLite rolls the whole transaction back inside a nested group (an I/O error or a full disk during a
// cache spill does), the outer transaction is gone: the outer block's later writes used to commit one by one
// while the outer call answered false. Now nothing more is written in it, and the outer call answers false
// whatever its block answers; the rows of neither group are kept, and the after-commit actions never run.
TEST_F(DMSSqliteStoreTest, AWholeTransactionRolledBackInsideANestedGroupWritesNothingMore) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", kStoreTestEvents, {}, &error));
    auto insert = [&](const char* name) { return store->upsertRecord({{"name", name}, {"timestamp", 1}}, "t", &error); };
    // What SQLite does after such a failure: the transaction ends, rolled back.
    auto rollBackEverything = [&] {
        return sqlite3_exec(store->sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // The outcome must be the same whether the group rolled back under it answers false or true.
    const struct {
        const char* label;
        bool innerAnswer;
    } cases[] = {{"the group answers false", false}, {"the group answers true", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> ran;
        bool laterWritten = true;
        error = {};
        EXPECT_FALSE(store->performTransaction([&] {
            EXPECT_TRUE(insert("before"));
            store->runAfterCommit([&] { ran.push_back("outer"); });
            EXPECT_FALSE(store->performTransaction([&] {
                EXPECT_TRUE(insert("inside"));
                store->runAfterCommit([&] { ran.push_back("inner"); });
                // The raw ROLLBACK ends the outer transaction as well. The inner group must then
                // answer false even when its block returns true.
                return rollBackEverything() && c.innerAnswer;
            }));
            // Writes after the whole rollback are refused, so none of them can commit outside a
            // transaction.
            laterWritten = insert("after");
            store->runAfterCommit([&] { ran.push_back("late"); });
            // A new nested group inside the ended transaction is refused too.
            EXPECT_FALSE(store->performTransaction([&] { return insert("another group"); }));
            return true;
        }));
        EXPECT_FALSE(laterWritten);
        // The refused writes leave code 2 in the shared error.
        EXPECT_EQ(error.code, 2) << error.description();
        // None of "before", "inside", "after" or "another group" was kept, and no after-commit
        // action ran.
        EXPECT_EQ(store->rowCount("t", &error), 0);
        EXPECT_TRUE(ran.empty());
        EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
    }
    // The next top-level transaction starts fresh and commits.
    EXPECT_TRUE(store->performTransaction([&] { return insert("kept"); })) << "the next transaction is whole again";
    EXPECT_EQ(store->rowCount("t", &error), 1);
}

// Readers keep decoded rows while a table's change generation stays the same, so every way its rows can
// change must move it, and nothing else may be needed to see a change: a missed write means stale audience
// definitions.
TEST_F(DMSSqliteStoreTest, EveryWayATablesRowsChangeMovesItsChangeGenerationAndReadsDoNot) {
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    ASSERT_TRUE(store->ensureTable("t", {{"k", "TEXT NOT NULL PRIMARY KEY"}, {"n", "INTEGER"}}, {}, &error));
    ASSERT_TRUE(store->ensureTable("other", {{"k", "TEXT NOT NULL PRIMARY KEY"}}, {}, &error));
    ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"n", 1}}, "t", &error));
    // Writes through this lambda go past the store's own methods, yet they still have to move the
    // generation.
    auto raw = [&](const char* sql) { return sqlite3_exec(store->sqliteHandle(), sql, nullptr, nullptr, nullptr); };
    const struct {
        const char* label;
        std::function<bool()> write;
    } changes[] = {
        {"upsert", [&] { return store->upsertRecord({{"k", "b"}, {"n", 2}}, "t", &error); }},
        {"upsert replacing a row", [&] { return store->upsertRecord({{"k", "b"}, {"n", 3}}, "t", &error); }},
        {"update", [&] { return store->updateRecord({{"n", 7}}, "t", "k", plat::Value("a"), &error); }},
        {"increase", [&] { return store->increaseColumn("n", 1, "t", "k = ?", {plat::Value("a")}, &error); }},
        {"delete with a condition", [&] { return store->deleteRecords("t", "k = ?", {plat::Value("b")}, &error) == 1; }},
        {"delete one record", [&] { return store->deleteRecord("t", "k", plat::Value("a"), &error); }},
        {"insert on the handle", [&] { return raw("INSERT INTO t (k, n) VALUES ('c', 1)") == SQLITE_OK; }},
        {"update on the handle", [&] { return raw("UPDATE t SET n = 5") == SQLITE_OK; }},
        {"empty the table", [&] { return store->deleteAllRecords("t", &error); }},
        {"raw SQL", [&] { return store->executeSQL("INSERT INTO t (k, n) VALUES ('d', 1)", &error); }},
        {"closed and opened again", [&] {
             store->closeDatabase();
             return store->openAndValidateDatabase(&error);
         }},
    };
    // Each way of changing rows has to move the number. A nonzero start value shows the table
    // already has one.
    for (const auto& change : changes) {
        const uint64_t before = store->changeGenerationOfTable("t");
        EXPECT_NE(before, 0u);
        ASSERT_TRUE(change.write()) << change.label << ": " << error.description();
        EXPECT_NE(store->changeGenerationOfTable("t"), before) << change.label;
    }

    // A rollback takes back rows that a reader may have seen inside the transaction, and so does a nested
    // group's (a savepoint's) within a transaction that goes on.
    for (const std::string how : {"through the store", "on the handle", "a nested group"}) {
        uint64_t inside = 0;
        auto write = [&] {
            const bool written = store->upsertRecord({{"k", "r"}, {"n", 1}}, "t", &error);
            inside = store->changeGenerationOfTable("t");
            return written;
        };
        if (how == "on the handle") {
            // A transaction begun and rolled back on the raw handle must still move the number.
            ASSERT_EQ(raw("BEGIN"), SQLITE_OK);
            ASSERT_TRUE(write());
            ASSERT_EQ(raw("ROLLBACK"), SQLITE_OK);
            EXPECT_NE(store->changeGenerationOfTable("t"), inside) << how;
        } else if (how == "a nested group") {
            // A failing inner group inside an outer transaction that goes on must move it as well.
            ASSERT_TRUE(store->performTransaction([&] {
                EXPECT_FALSE(store->performTransaction([&] { return write() && false; }));
                EXPECT_NE(store->changeGenerationOfTable("t"), inside) << how;
                return true;
            }));
        } else {
            ASSERT_FALSE(store->performTransaction([&] { return write() && false; }));
            EXPECT_NE(store->changeGenerationOfTable("t"), inside) << how;
        }
    }

    // A read, and writes to another table by both routes, leave this table's number where it was.
    const uint64_t settled = store->changeGenerationOfTable("t");
    ASSERT_TRUE(store->recordsForQuery("SELECT * FROM t", {}, &error));
    ASSERT_TRUE(store->performTransaction([&] { return store->upsertRecord({{"k", "x"}}, "other", &error); }));
    EXPECT_EQ(raw("DELETE FROM other WHERE k = 'x'"), SQLITE_OK);
    EXPECT_EQ(store->changeGenerationOfTable("t"), settled) << "reads and other tables' writes leave it alone";

    // Another store never hands out a number this one used.
    std::string otherPath = home.home() + "/other.sql";
    // A store on another file must not reuse the number this store last handed out for "t".
    auto second = DMSSqliteStore::initWithDatabasePath(otherPath);
    ASSERT_TRUE(second);
    EXPECT_NE(second->changeGenerationOfTable("t"), settled);
}

TEST_F(DMSSqliteStoreTest, AReadErrorInTheMiddleOfAQueryIsNoShortResult) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        plat::Error error;
        ASSERT_TRUE(store->ensureTable("t", {{"name", "TEXT NOT NULL"}, {"pad", "BLOB"}}, {}, &error));
        ASSERT_TRUE(store->performTransaction([&] {
            // 200 rows with 900-byte blobs spread over many pages, so the query reads the file
            // well after its first row.
            for (int i = 0; i < 200; ++i) {
                if (!store->upsertRecord({{"name", std::to_string(i)}, {"pad", plat::Data(900, 7)}}, "t", &error)) {
                    return false;
                }
            }
            return true;
        }));
    }
    auto store = open();
    ASSERT_TRUE(store);
    plat::Error error;
    // Pages come from the file, not from what the integrity check left in the cache.
    ASSERT_TRUE(store->executeSQL("PRAGMA cache_size = 1", &error)) << error.description();
    sqlite3_db_release_memory(store->sqliteHandle());
    // The next page read fails after the query started.
    uint32_t seen = 0;
    // The read fault is armed when the third row arrives. The whole query must then fail, not
    // return the rows read so far.
    auto rows = store->recordsForQuery("SELECT name, pad FROM t", {}, &error, [&](uint32_t, const DMSRecord&) {
        if (++seen == 3) {
            SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Read, SQLITE_IOERR_READ, -1, "store.sql");
        }
        return true;
    });
    // The fired count is taken before reset(), since reset clears it.
    int fired = SqliteFaultVfs::firedCount();
    SqliteFaultVfs::reset();
    EXPECT_GT(fired, 0) << seen;
    EXPECT_FALSE(rows);
    EXPECT_EQ(error.code, 3);
    // The context must begin with the operation name "query records,".
    EXPECT_EQ(storeTestContext(error).rfind("query records,", 0), 0u) << storeTestContext(error);
}

} // namespace
