// The measurement database file: its place and schema, migration of an older layout, recovery from a file
// that cannot be brought in line, row caps, updates and reset.

#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/SqliteFaultVfs.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/DVUGzip.hpp"
#include "platform/dispatch/Clock.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using portal::testing::SqliteFaultVfs;

// Fixture for every database test: each test gets its own temporary app home, so the database path
// resolves under a folder that no other test shares. It also gets a monitor recorder that collects
// the codes the code under test reports. Both members are built before the test body runs and
// destroyed after it, so files and codes never carry over from one test to the next.
class DMSDatabaseTest : public ::testing::Test {
protected:
    // The path depends on the app home that is configured at the moment of the call, so it follows
    // any later `plat::AppHome::configure`. The linked-home test relies on this to see the path
    // through the link.
    std::string databasePath() const { return DMSMeasurementFilePath(DMSDatabase::kDatabaseName); }

    // Writes a file with the given statements before the database first opens it.
    void prepareFile(const std::vector<std::string>& statements) {
        std::string path = databasePath();
        // `sqlite3_open` creates a missing file but not a missing folder, so the folder is made
        // first. It is everything before the last '/' of the path, created with its parents.
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true).ok());
        sqlite3* db = nullptr;
        // A file that does not exist yet is created here, empty. The database therefore finds a
        // file already in place when it first opens the path, instead of making its own.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const auto& sql : statements) {
            // Statements run in the given order on one connection. The failing statement is
            // printed with the assertion, so a broken setup names the SQL that caused it.
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
        // The connection closes before any `DMSDatabase` opens the path, so it holds no lock or
        // open transaction that the open under test could trip over.
        sqlite3_close(db);
    }
    // Stores raw event `n` (its time 999 + n, its header n) straight into the table.
    static bool addRawEventRow(DMSDatabase& database, int64_t n) {
        // Goes straight to the store's `upsertRecord`, past `DMSDatabase::insertRawEvent`, so the
        // row holds eight filler bytes rather than an encoded event. No error object is passed, so
        // callers only learn whether the store accepted the row.
        return database.sqliteStore()->upsertRecord({{"name", "e"},
                                                     {"timestamp", 999.0 + static_cast<double>(n)},
                                                     {"metadata_fingerprint", n},
                                                     {"data", plat::Data(8, 0x5a)},
                                                     {"is_realtime", 0}},
                                                    "raw_events", nullptr);
    }
    // Keeps the recorded codes that appear in `wanted`, in the order they were recorded and with
    // their repeats. With recorded {12047, 5, 12002, 12002} and wanted {12047, 12002, 12003}, the
    // result is {12047, 12002, 12002}. Other codes are ignored, so a test can assert on its own
    // codes alone.
    std::vector<int64_t> countOf(std::initializer_list<int64_t> wanted) const {
        std::vector<int64_t> found;
        for (auto code : monitor.codes()) {
            if (std::find(wanted.begin(), wanted.end(), code) != wanted.end()) {
                found.push_back(code);
            }
        }
        return found;
    }

    // Temporary app home: `home()` is the configured home folder and `root()` is the folder it
    // sits in. The linked-home test uses `root()` to build a link beside the home.
    plat::test::TempAppHome home;
    dms::test::MonitorRecorder monitor;
};

// What PRAGMA table_info answers for each table of a new file: name, type, NOT NULL, key position.
const std::map<std::string, std::vector<std::string>> kDatabaseTestSchemaFixture = {
    {"app_metadata",
     {"last_bundle_index INTEGER 1 0", "last_bundle_end_timestamp REAL 1 0", "last_bundle_start_timestamp REAL 0 0",
      "day INTEGER 0 0", "daily_conversions_count INTEGER 0 0", "daily_events_count INTEGER 0 0",
      "daily_public_events_count INTEGER 0 0", "daily_error_events_count INTEGER 0 0",
      "remote_config_data BLOB 0 0", "remote_config_timestamp REAL 0 0",
      "daily_real_time_conversion_events_count INTEGER 0 0"}},
    {"raw_events_metadata", {"metadata_fingerprint INTEGER 1 1", "metadata BLOB 1 0"}},
    {"raw_events",
     {"name TEXT 1 0", "timestamp REAL 1 0", "metadata_fingerprint INTEGER 1 0", "data BLOB 1 0",
      "is_realtime INTEGER 0 0"}},
    {"events",
     {"name TEXT 1 1", "lifetime_count INTEGER 1 0", "current_bundle_count INTEGER 1 0",
      "last_fire_timestamp REAL 1 0", "last_bundled_timestamp REAL 0 0", "last_sampled_complex_event_id INTEGER 0 0",
      "last_sampling_rate INTEGER 0 0", "last_exempt_from_sampling INTEGER 0 0", "last_bundled_day INTEGER 0 0"}},
    {"user_attributes", {"name TEXT 1 1", "set_timestamp REAL 1 0", "value BLOB 1 0", "origin TEXT 0 0"}},
    {"queue",
     {"data BLOB 1 0", "bundle_end_timestamp REAL 1 0", "is_realtime INTEGER 0 0", "retry_count INTEGER 0 0"}},
    {"event_filters", {"audience_id INTEGER 1 1", "filter_id INTEGER 1 2", "event_name TEXT 1 0", "data BLOB 1 0"}},
    {"property_filters",
     {"audience_id INTEGER 1 1", "filter_id INTEGER 1 2", "property_name TEXT 1 0", "data BLOB 1 0"}},
    {"audience_filter_values", {"audience_id INTEGER 1 1", "current_results BLOB 0 0", "previous_results BLOB 0 0"}},
    {"purchase_transactions", {"fingerprint TEXT 1 1"}},
    {"conditional_properties",
     {"name TEXT 1 1", "origin TEXT 1 0", "value BLOB 1 0", "creation_timestamp REAL 1 0", "active INTEGER 1 0",
      "trigger_timeout REAL 1 0", "triggered_timestamp REAL 1 0", "time_to_live REAL 1 0",
      "trigger_event_name TEXT 0 0", "timed_out_event BLOB 0 0", "triggered_event BLOB 0 0",
      "expired_event BLOB 0 0"}},
    {"main_event_params", {"event_id INTEGER 1 1", "children_to_process INTEGER 1 0", "main_event BLOB 1 0"}},
};

std::vector<std::string> databaseTestTableInfo(DMSSqliteStore& store, const std::string& table) {
    std::vector<std::string> columns;
    sqlite3_stmt* statement = nullptr;
    std::string sql = "PRAGMA table_info(" + table + ")";
    // Uses EXPECT, not ASSERT, so a failed prepare leaves `statement` null. `sqlite3_step` on a
    // null statement does not return `SQLITE_ROW`, so the loop ends at once, and
    // `sqlite3_finalize(nullptr)` does nothing.
    EXPECT_EQ(sqlite3_prepare_v2(store.sqliteHandle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // The integer NOT NULL and key-position columns go through `std::to_string`, so a column
        // that is the second part of a composite key reads as "... 1 2", as in the filter tables.
        columns.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))) + " " +
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)) + " " +
                          std::to_string(sqlite3_column_int(statement, 3)) + " " +
                          std::to_string(sqlite3_column_int(statement, 5)));
    }
    sqlite3_finalize(statement);
    return columns;
}

// A fresh file is made under the app home at the expected path and holds exactly the fixture's
// tables and columns. Its app_metadata has one row under rowid 1 with zeroed bundle fields, and an
// update to that row survives closing and reopening the file.
TEST_F(DMSDatabaseTest, ANewFileHoldsTheWholeSchemaAndAppMetadataRowOne) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->sqliteStore()->databasePath(),
              home.home() + "/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql");
    // Comparing the sizes catches a table in `DMSDatabase::schema()` that the fixture lacks; the
    // loop below only checks the tables the fixture names.
    EXPECT_EQ(DMSDatabase::schema().size(), kDatabaseTestSchemaFixture.size());
    for (const auto& [table, columns] : kDatabaseTestSchemaFixture) {
        EXPECT_EQ(databaseTestTableInfo(*database->sqliteStore(), table), columns) << table;
    }
    plat::Error error;
    // Read as raw columns through the store rather than through `queryAppMetadata`, so the test
    // sees the stored rowid and values, not what the metadata type makes of them.
    auto rows = database->sqliteStore()->recordsForQuery(
        "SELECT rowid, last_bundle_index, last_bundle_start_timestamp, last_bundle_end_timestamp FROM app_metadata",
        {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["rowid"].asInt64(), 1);
    EXPECT_EQ((*rows)[0]["last_bundle_index"].asInt64(), 0);
    EXPECT_EQ((*rows)[0]["last_bundle_start_timestamp"].asDouble(), 0.0);
    EXPECT_EQ((*rows)[0]["last_bundle_end_timestamp"].asDouble(), 0.0);

    // The metadata is changed in memory and only reaches the file when passed back to
    // `updateAppMetadata`. The reopen below shows that the index went from 0 to 1 and the end time
    // to 12.5.
    auto metadata = database->queryAppMetadata(&error);
    ASSERT_TRUE(metadata);
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleEndTimestamp(12.5);
    ASSERT_TRUE(database->updateAppMetadata(*metadata, &error)) << error.description();
    // Destroying the database closes its connection, so the values read after the reopen come from
    // the file and not from memory.
    database.reset();
    // Reopened: the row is kept, not created again.
    auto reopened = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(reopened);
    auto again = reopened->queryAppMetadata(&error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lastBundleIndex(), 1);
    EXPECT_EQ(again->lastBundleEndTimestamp(), 12.5);
}

// An empty name is refused before anything touches the disk: exactly one code is recorded, and no
// file exists at the default database path afterwards.
TEST_F(DMSDatabaseTest, AnEmptyNameIsRefusedWithoutAFile) {
    EXPECT_FALSE(DMSDatabase::initWithDatabaseName("", nullptr));
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{12000});
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(databasePath()));
}

// The older layout has `raw_events` with an INTEGER timestamp and no `is_realtime` column. After
// opening, the table has the current columns and the three rows in their rowid order. The old
// integer 200 reads back as the double 200, and the added `is_realtime` column is NULL in the
// copied rows.
TEST_F(DMSDatabaseTest, AnOlderLayoutIsMigratedWithItsRows) {
    prepareFile({"CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
                 "INTEGER NOT NULL, data BLOB NOT NULL)",
                 "INSERT INTO raw_events VALUES ('a', 100, 7, x'01')", "INSERT INTO raw_events VALUES ('b', 200, 7, x'02')",
                 "INSERT INTO raw_events VALUES ('c', 300, 8, x'03')"});
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(databaseTestTableInfo(*database->sqliteStore(), "raw_events"),
              kDatabaseTestSchemaFixture.at("raw_events"));
    plat::Error error;
    auto rows = database->sqliteStore()->recordsForQuery(
        "SELECT name, timestamp, metadata_fingerprint, data, is_realtime FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0]["name"].asString(), "a");
    EXPECT_EQ((*rows)[1]["timestamp"].doubleValue(), 200);
    EXPECT_EQ((*rows)[2]["metadata_fingerprint"].asInt64(), 8);
    // `plat::Data{3}` is the single byte 3, the blob x'03' stored in row "c".
    EXPECT_EQ((*rows)[2]["data"].asData(), plat::Data{3});
    EXPECT_TRUE((*rows)[2]["is_realtime"].isNull());
}

// Arms a write fault when a statement starting with the given text begins on any connection opened while
// it is installed, so the fault strikes in the middle of whatever transaction that statement is part of.
class DatabaseTestFaultAtStatement {
public:
    // Installs the fault file layer and clears any faults left from before. It then keeps the
    // statement prefix and the error code in static members and registers `attach` as an
    // auto-extension, so every connection opened afterwards gets the statement trace. A connection
    // that was already open before construction is not traced. Because the state is static, only
    // one instance can be alive at a time.
    DatabaseTestFaultAtStatement(std::string statementStart, int sqliteCode) {
        SqliteFaultVfs::install();
        SqliteFaultVfs::reset();
        statementStart_ = std::move(statementStart);
        code_ = sqliteCode;
        // `sqlite3_auto_extension` takes a function of type `void (*)()`, so the real entry point
        // is cast to it; SQLite calls it back with the connection, the error message slot and the
        // API routines.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&DatabaseTestFaultAtStatement::attach));
    }
    ~DatabaseTestFaultAtStatement() {
        // The auto-extension is cancelled first, so no later connection is traced, and then
        // pending faults are cleared. Clearing the prefix makes `onStatement` do nothing on
        // connections that are still traced.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&DatabaseTestFaultAtStatement::attach));
        SqliteFaultVfs::reset();
        statementStart_.clear();
    }

private:
    // Runs for each new connection while the auto-extension is registered. It sets `onStatement`
    // as the trace for statement starts, and returns `SQLITE_OK` so the open goes on as usual.
    static int attach(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &DatabaseTestFaultAtStatement::onStatement, nullptr);
        return SQLITE_OK;
    }
    // For `SQLITE_TRACE_STMT`, the last argument is the statement text as prepared, without its
    // bound values. The first statement that begins with the prefix clears the prefix, so the
    // fault is armed only once. It then sets every later write to fail with the stored code,
    // passing the same -1 argument the other tests give `fail`.
    static int onStatement(unsigned, void*, void*, void* text) {
        const char* sql = static_cast<const char*>(text);
        if (!statementStart_.empty() && sql && std::string_view(sql).starts_with(statementStart_)) {
            statementStart_.clear();
            SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Write, code_, -1);
        }
        return 0;
    }
    static inline std::string statementStart_;
    static inline int code_ = 0;
};

// One way for the migration to fail: `label` names the test instance, `statementStart` picks the
// step of the migration at which writes start failing, and `sqliteCode` is the error those writes
// return.
struct MigrationFaultCase {
    const char* label;
    const char* statementStart; // the step of the migration at which the disk fails
    int sqliteCode;
};

// gtest prints a parameter through `PrintTo` when one is defined, so failures name the case by its
// label instead of dumping its bytes.
void PrintTo(const MigrationFaultCase& c, std::ostream* out) { *out << c.label; }

// Parameterized form of the base fixture, so each fault case still gets its own app home and
// monitor.
class DMSDatabaseMigrationFaultTest : public DMSDatabaseTest, public ::testing::WithParamInterface<MigrationFaultCase> {};

// An older layout whose migration the disk stops halfway (full, or failing writes) keeps the file and every
// row: the migration's rollback succeeding says nothing about why it was needed. The next open migrates it.
TEST_P(DMSDatabaseMigrationFaultTest, AMigrationTheDiskStopsKeepsTheFileForTheNextOpen) {
    const MigrationFaultCase& c = GetParam();
    // 2000 rows of 1500 random bytes each, about 3 MB, so copying the table has to write pages
    // while the statement named by the case is still running.
    prepareFile({"CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
                 "INTEGER NOT NULL, data BLOB NOT NULL)",
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                 "INSERT INTO raw_events SELECT 'e', i, 7, randomblob(1500) FROM n"});
    {
        // The fault object lives only in this block, so its destructor removes the trace and
        // clears the faults before the reopen further down.
        DatabaseTestFaultAtStatement fault(c.statementStart, c.sqliteCode);
        EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr));
        // The fault must actually have fired; without this, a migration that never ran the named
        // statement would pass without testing anything.
        EXPECT_GT(SqliteFaultVfs::firedCount(), 0);
    }
    // Among these three codes only 12002 is recorded, once; neither 12003 nor 34024 appears. The
    // file must also still exist at its path.
    EXPECT_EQ(countOf({12002, 12003, 34024}), std::vector<int64_t>{12002});
    ASSERT_TRUE(plat::FileManager::defaultManager().fileExists(databasePath()));

    // This open runs with no faults, so the migration completes: the columns become current and
    // all 2000 rows are still there.
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(databaseTestTableInfo(*database->sqliteStore(), "raw_events"),
              kDatabaseTestSchemaFixture.at("raw_events"));
    plat::Error error;
    EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), 2000) << error.description();
}

// Two cases fail during the copy into the new table, with a full disk and with a write error. The
// third fails at dropping `raw_events_old`, after the copy. Each case is named after its label.
INSTANTIATE_TEST_SUITE_P(
    Faults, DMSDatabaseMigrationFaultTest,
    ::testing::Values(MigrationFaultCase{"FullWhileCopying", "INSERT INTO raw_events (", SQLITE_FULL},
                      MigrationFaultCase{"FullAtTheCommit", "DROP TABLE raw_events_old", SQLITE_FULL},
                      MigrationFaultCase{"WriteErrorWhileCopying", "INSERT INTO raw_events (", SQLITE_IOERR_WRITE}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DMSDatabaseTest, AForeignTableLayoutDiscardsTheFileAndTheNextInitStartsFresh) {
    // This `queue` has an extra NOT NULL `owner` column, a layout the database does not migrate.
    // Opening it fails and records 12047 and then 12002. Both the file and its rollback journal
    // are gone afterwards, and the next open starts fresh with an empty queue and bundle index 0.
    prepareFile({"CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, owner TEXT NOT NULL)",
                 "INSERT INTO queue VALUES (x'00', 1, 'x')"});
    EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr));
    EXPECT_EQ(countOf({12047, 12002, 12003}), (std::vector<int64_t>{12047, 12002}));
    auto& files = plat::FileManager::defaultManager();
    EXPECT_FALSE(files.fileExists(databasePath()));
    EXPECT_FALSE(files.fileExists(databasePath() + "-journal"));

    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    EXPECT_EQ(database->sqliteStore()->rowCount("queue", &error), 0);
    auto metadata = database->queryAppMetadata(&error);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
}

// A file that fails every open (no room for a descriptor, a file system refusing it, an I/O error) is not
// damage: it is kept with its rows however many launches in a row fail, each failed launch counted once in
// the persisted configuration (the controller opens twice) and named in the line, and the first open that
// succeeds finds the rows and starts the count over. It used to be discarded at the third launch.
TEST_F(DMSDatabaseTest, AFileThatFailsEveryOpenIsKeptLaunchAfterLaunchAndALockedOneIsNotCounted) {
    // The persisted configuration under this suite name holds the count of failed opens that the
    // checks below read back.
    auto config = DMSPersistedConfig::initWithSuiteName("failed-opens-test");
    ASSERT_TRUE(config);
    {
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get());
        ASSERT_TRUE(database);
        // One row is stored before the faults start, so the later successful open can show that
        // the file kept its rows.
        ASSERT_TRUE(addRawEventRow(*database, 1));
    }
    SqliteFaultVfs::install();
    // Each failure kind runs four simulated launches of two opens each. A successful open follows
    // each kind, so the second kind must start its count from 1 again.
    for (const int failure : {SQLITE_CANTOPEN, SQLITE_IOERR}) {
        SCOPED_TRACE(failure);
        SqliteFaultVfs::reset();
        // Opens of the database path alone fail with this code. The store's other files and the
        // persisted configuration are not affected by the fault.
        SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Open, failure, -1, databasePath());
        monitor.clear();
        for (int64_t launch = 1; launch <= 4; ++launch) {
            // Starts a new launch for the count. Within one launch the count rises only once,
            // however many opens fail, so after both attempts of launch n it reads n.
            DMSDatabase::forgetFailedOpensOfThisLaunchForTesting();
            for (int attempt = 0; attempt < 2; ++attempt) {
                ::testing::internal::CaptureStderr();
                EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get()));
                const std::string said = ::testing::internal::GetCapturedStderr();
                // Each failed open prints a line that names the path and the count of failed
                // launches in a row. It never says the file is discarded.
                EXPECT_NE(said.find("cannot open database file " + databasePath()), std::string::npos)
                    << said;
                EXPECT_NE(said.find("kept (" + std::to_string(launch) + " failed opens in a row)"),
                          std::string::npos)
                    << said;
                EXPECT_EQ(said.find("discarded"), std::string::npos) << said;
                EXPECT_EQ(config->databaseFailedOpenCount(), launch) << "attempt " << attempt;
            }
        }
        // Across all four failed launches of this kind, code 34024 is never recorded.
        EXPECT_TRUE(countOf({34024}).empty());
        SqliteFaultVfs::reset();
        DMSDatabase::forgetFailedOpensOfThisLaunchForTesting();
        ::testing::internal::CaptureStderr();
        // With the fault cleared and a new launch begun, the open prints nothing, sets the count
        // back to 0, and finds the one row stored before the faults.
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(database);
        EXPECT_EQ(config->databaseFailedOpenCount(), 0);
        plat::Error error;
        EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), 1) << "the rows are kept";
    }

    // Locked by another connection: kept, and not counted.
    DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(20);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The other connection holds an exclusive lock, so every open below fails because the file is
    // busy, not because it cannot be opened.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
    monitor.clear();
    // Four simulated launches fail on the lock, yet the failed-open count stays 0 and no 34024
    // code is recorded: a locked file counts as no failed open.
    for (int64_t launch = 0; launch <= 3; ++launch) {
        DMSDatabase::forgetFailedOpensOfThisLaunchForTesting();
        EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get()));
    }
    EXPECT_EQ(config->databaseFailedOpenCount(), 0);
    EXPECT_TRUE(countOf({34024}).empty());
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The timeout is set back with -1 only after the other connection has committed and closed, so
    // the last open finds the file free and succeeds.
    DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(-1);
    EXPECT_TRUE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get()));
}

// While it lives, this process is refused what file modes refuse (root's override of them is dropped from the
// effective set, and taken back after).
class DatabaseTestFileModesApply {
public:
    // Reads this thread's capabilities. If `capget` fails, nothing changes and `active_` stays
    // false. Otherwise it clears `CAP_DAC_OVERRIDE` and `CAP_DAC_READ_SEARCH` from the effective
    // set alone, leaving the permitted set, so the saved set can be put back later. Both
    // capabilities are below 32, so the first data word holds them.
    DatabaseTestFileModesApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // The destructor restores the saved capabilities only if this `capset` succeeded, so a
        // failed drop is never followed by a restore.
        active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~DatabaseTestFileModesApply() {
        if (active_) {
            (void)::syscall(SYS_capset, &header_, saved_);
        }
    }
    // Copying is removed, since a copy would restore the saved capabilities a second time when it
    // was destroyed.
    DatabaseTestFileModesApply(const DatabaseTestFileModesApply&) = delete;
    DatabaseTestFileModesApply& operator=(const DatabaseTestFileModesApply&) = delete;

private:
    // Version 3 of the capability interface uses two data words, which is why two data structs are
    // kept. Pid 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A database that can only be read (the file's mode, a read-only file system, a folder that takes no journal)
// opened, and every write failed: measurement was off for the launch without a word. The open fails instead,
// the file is kept with its rows, and the launch says why once, however often it tries; once it can be
// written, it opens as before.
TEST_F(DMSDatabaseTest, AFileThatCanOnlyBeReadIsKeptAndSaidOncePerLaunch) {
    {
        // A writable file with one row is made first, so each case can show that the file kept its
        // rows.
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
        ASSERT_TRUE(addRawEventRow(*database, 1));
    }
    const std::string folder = databasePath().substr(0, databasePath().rfind('/'));
    // For each case: `path` is what gets chmod-ed, `mode` makes it read-only, `restored` is the
    // mode put back afterwards, and `reason` is the cause the printed line must give.
    const struct {
        const char* what;
        std::string path;
        mode_t mode;
        mode_t restored;
        std::string reason;
    } cases[] = {
        {"a file of mode 0444", databasePath(), 0444, 0644, "the file cannot be written (Permission denied)"},
        {"a folder of mode 0555", folder, 0555, 0755,
         "its folder " + folder + " cannot be written (Permission denied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is changed before capabilities are dropped. As the owner of the file, the
        // process can change it in any case.
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        {
            DatabaseTestFileModesApply modes;
            ::testing::internal::CaptureStderr();
            // Three opens fail, yet the whole capture must equal exactly one line. Repeated
            // attempts of the same case add nothing to stderr.
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr));
            }
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(said, "[measurement] database file " + databasePath() + " can only be read (" +
                                c.reason + "); kept, and measurement is off until it can be written\n");
        }
        // The mode is restored after the capabilities are back, since the modes object ended with
        // its block. The next open then writes to the file as before and finds its row.
        ASSERT_EQ(::chmod(c.path.c_str(), c.restored), 0);
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
        plat::Error error;
        EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), 1) << "the rows are kept";
    }
}

// A full disk failed every write of the launch, and measurement with it, without a word. It is said once,
// as a file that can only be read is, whether it stops the first open of a new file or the writes of one
// that opened, however often the launch tries; the file is kept, and written again once there is room.
TEST_F(DMSDatabaseTest, AFullDiskIsSaidOncePerLaunchAndTheFileKept) {
    SqliteFaultVfs::install();
    SqliteFaultVfs::reset();
    const std::string line =
        "[measurement] database file " + databasePath() +
        " cannot be written (database or disk is full); kept, and measurement is off until "
        "it can be written\n";
    ::testing::internal::CaptureStderr();
    // From here on every write fails with a full disk, so both opens of a file that does not exist
    // yet fail.
    SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Write, SQLITE_FULL, -1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr)) << "a new file";
    }
    SqliteFaultVfs::reset();
    // With room again the open succeeds and the first row is stored. The file is then made full
    // again, for a database that is already open.
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    ASSERT_TRUE(addRawEventRow(*database, 1));
    SqliteFaultVfs::fail(SqliteFaultVfs::Operation::Write, SQLITE_FULL, -1);
    for (int64_t n = 2; n < 5; ++n) {
        // Each transaction fails, so the rows for 2, 3 and 4 are never stored.
        EXPECT_FALSE(database->performTransaction([&] { return addRawEventRow(*database, n); }));
    }
    SqliteFaultVfs::reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The capture covers both the failed opens and the failed writes, and holds just one line in
    // all.
    EXPECT_EQ(said, line);
    ASSERT_TRUE(addRawEventRow(*database, 5));
    plat::Error error;
    // The count of 2 is row 1, stored before the second full-disk phase, and row 5, stored after
    // it.
    EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), 2) << "the rows are kept";
}

// A link (to a device, or to a database elsewhere), a pipe or a folder where the database belongs is set
// aside with a line at the first open, and what the store writes then lasts: SQLite would follow the link,
// and writes into /dev/zero vanish, so measurement would never upload anything again; a folder would keep
// measurement off for launches until the failed opens replaced it.
TEST_F(DMSDatabaseTest, ALinkAPipeOrAFolderInTheDatabasesPlaceIsSetAsideAtOnce) {
    // Each kind starts from a clean place: whatever the previous kind left at the path, and any
    // ".damaged" entry beside it, is removed, and the folder is made again.
    for (const std::string kind : {"link to /dev/zero", "link to a database elsewhere", "pipe", "folder"}) {
        SCOPED_TRACE(kind);
        auto& files = plat::FileManager::defaultManager();
        (void)files.removeItem(databasePath());
        (void)files.removeItem(databasePath() + ".damaged");
        ASSERT_TRUE(files.createDirectory(databasePath().substr(0, databasePath().rfind('/')), true).ok());
        const std::string elsewhere = databasePath() + "-elsewhere";
        if (kind == "pipe") {
            ASSERT_EQ(::mkfifo(databasePath().c_str(), 0600), 0);
        } else if (kind == "folder") {
            // The folder has a child, so it is not empty.
            ASSERT_TRUE(files.createDirectory(databasePath() + "/in-the-way", true).ok());
        } else {
            if (kind == "link to a database elsewhere") {
                // The database elsewhere holds only `foreign_table`, so any app_metadata found in
                // it later would have been written through the link.
                sqlite3* other = nullptr;
                ASSERT_EQ(sqlite3_open(elsewhere.c_str(), &other), SQLITE_OK);
                sqlite3_exec(other, "CREATE TABLE foreign_table (x)", nullptr, nullptr, nullptr);
                sqlite3_close(other);
            }
            const std::string target = kind == "link to /dev/zero" ? "/dev/zero" : elsewhere;
            // The link replaces the database file: either to the device or to the other database.
            ASSERT_EQ(::symlink(target.c_str(), databasePath().c_str()), 0);
        }
        ::testing::internal::CaptureStderr();
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(database);
        // The first open prints a line naming the path as "is a" something, and leaves an ordinary
        // file at that path.
        EXPECT_NE(said.find(databasePath() + " is a"), std::string::npos) << said;
        EXPECT_EQ(plat::stateFileKind(databasePath()), plat::StateFileKind::file);
        plat::Error error;
        // The one app_metadata row shows that the full schema was written to the new file.
        EXPECT_EQ(database->sqliteStore()->rowCount("app_metadata", &error), 1) << error.description();
        database.reset();
        // Reopening finds the same row in the file that now sits at the path, rather than
        // following anything else.
        auto again = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->sqliteStore()->rowCount("app_metadata", &error), 1) << "the rows written last";
        again.reset();
        if (kind == "link to a database elsewhere") {
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(elsewhere.c_str(), &other), SQLITE_OK);
            // Querying app_metadata in the other database fails because that table does not exist
            // there: nothing was written through the link.
            EXPECT_EQ(sqlite3_exec(other, "SELECT * FROM app_metadata", nullptr, nullptr, nullptr),
                      SQLITE_ERROR)
                << "the other database is left as it was";
            sqlite3_close(other);
        }
    }
}

// A file (or a pipe) where the database's folder belongs failed every open for good: measurement stayed off,
// and from the fourth launch on each launch said it discarded a database file that was never there. It is set
// aside with one line, the folder made, and the database opens at once, launch after launch.
TEST_F(DMSDatabaseTest, AFileWhereTheDatabasesFolderBelongsIsSetAsideAndTheFolderMade) {
    auto config = DMSPersistedConfig::initWithSuiteName("folder-in-the-way-test");
    ASSERT_TRUE(config);
    const std::string folder = databasePath().substr(0, databasePath().rfind('/'));
    for (const std::string kind : {"file", "pipe"}) {
        SCOPED_TRACE(kind);
        auto& files = plat::FileManager::defaultManager();
        (void)files.removeItem(folder);
        ASSERT_TRUE(files.createDirectory(folder.substr(0, folder.rfind('/')), true).ok());
        if (kind == "pipe") {
            ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
        } else {
            // A three-byte ordinary file now sits where the database's folder belongs.
            ASSERT_TRUE(plat::writeData(folder, plat::Data(3, 'x')).ok());
        }
        // Four simulated launches all open successfully and never print "discarded". Only the
        // first launch prints the "is a" line for the folder path. The path is a folder
        // afterwards, and no failed open is counted.
        for (int launch = 1; launch <= 4; ++launch) {
            SCOPED_TRACE(launch);
            DMSDatabase::forgetFailedOpensOfThisLaunchForTesting();
            ::testing::internal::CaptureStderr();
            auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get());
            const std::string said = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(database) << said;
            EXPECT_EQ(said.find("discarded"), std::string::npos) << said;
            EXPECT_EQ(said.find(folder + " is a") != std::string::npos, launch == 1) << said;
            EXPECT_EQ(plat::stateFileKind(folder), plat::StateFileKind::folder);
            EXPECT_EQ(config->databaseFailedOpenCount(), 0);
        }
    }
}

// An app home reached through a linked folder (the device's own folders sit behind a linked /var) opens its
// database like any other, launch after launch, and keeps its rows: a link in the path above the file is no
// damage, and no launch counts a failed open or replaces the file.
TEST_F(DMSDatabaseTest, AHomeReachedThroughALinkedFolderKeepsItsDatabaseLaunchAfterLaunch) {
    auto config = DMSPersistedConfig::initWithSuiteName("linked-home-test");
    ASSERT_TRUE(config);
    {
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get());
        ASSERT_TRUE(database);
        ASSERT_TRUE(addRawEventRow(*database, 1));
    }
    // A link beside the home points at the temporary root, and the home is configured through it.
    // Every path built after this begins with the link.
    const std::string linked = home.root() + "/linked";
    ASSERT_EQ(::symlink(home.root().c_str(), linked.c_str()), 0);
    plat::AppHome::configure(linked + "/home");
    for (int64_t launch = 2; launch <= 5; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        DMSDatabase::forgetFailedOpensOfThisLaunchForTesting();
        // `rfind(linked, 0) == 0` is a prefix test: the database path now passes through the link.
        ASSERT_EQ(databasePath().rfind(linked, 0), 0u) << databasePath();
        ::testing::internal::CaptureStderr();
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, config.get());
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(database) << said;
        EXPECT_EQ(said, "");
        plat::Error error;
        // Launch 2 finds the one row stored before the home was reconfigured, and each launch adds
        // one more, so launch n sees n - 1 rows. Every launch prints nothing and counts no failed
        // open.
        EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), launch - 1) << error.description();
        EXPECT_TRUE(addRawEventRow(*database, launch));
        EXPECT_EQ(config->databaseFailedOpenCount(), 0);
    }
    // The home is configured as the temporary one again, so later code in this process no longer
    // reaches it through the link.
    plat::AppHome::configure(home.home());
}

// A journal beside the database that is no file (a pipe would block the open's hot-journal check for good, a
// folder or a link fails it) is set aside with a line, and the rows of the database are kept.
TEST_F(DMSDatabaseTest, AJournalThatIsNoFileIsSetAsideAndTheRowsAreKept) {
    for (const std::string kind : {"pipe", "folder", "link to /dev/zero"}) {
        SCOPED_TRACE(kind);
        // Each kind first opens the database normally and checks its one app_metadata row, so the
        // file is in good order before the journal is spoiled.
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
        plat::Error error;
        ASSERT_EQ(database->sqliteStore()->rowCount("app_metadata", &error), 1) << error.description();
        database.reset();
        // `-journal` beside the file is SQLite's rollback journal name. Any ".damaged" entry left
        // by the previous kind is removed first.
        const std::string journal = databasePath() + "-journal";
        (void)plat::FileManager::defaultManager().removeItem(journal + ".damaged");
        if (kind == "pipe") {
            ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        } else if (kind == "folder") {
            ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
        } else {
            ASSERT_EQ(::symlink("/dev/zero", journal.c_str()), 0);
        }
        ::testing::internal::CaptureStderr();
        // The open succeeds and prints a line naming the journal path. It never says the database
        // file was discarded, and the app_metadata row is still there.
        auto again = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(again);
        EXPECT_NE(said.find(journal + " is a"), std::string::npos) << said;
        EXPECT_EQ(said.find("discarded database file"), std::string::npos) << said;
        EXPECT_EQ(again->sqliteStore()->rowCount("app_metadata", &error), 1) << error.description();
    }
}

TEST_F(DMSDatabaseTest, CappedUpsertsAndUpdatesOfMissingRows) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    // `property` returns a closure that builds the user_attributes row for a name and value.
    // `upsertDataType` and `updateDataType` get the row to write from that closure.
    auto property = [](const std::string& name, int64_t value) {
        return [name, value] {
            return std::optional<DMSRecord>(
                DMSRecord{{"name", name}, {"set_timestamp", 1.0}, {"value", value}, {"origin", "app"}});
        };
    };
    plat::Error error;
    ASSERT_TRUE(database->performTransaction([&] {
        // 1000 new names inside one transaction fill the table up to the cap of 1000 passed to
        // each call.
        for (int i = 0; i < 1000; ++i) {
            std::string name = "p" + std::to_string(i);
            if (!database->upsertDataType(true, "user_attributes", "name", plat::Value(name), 1000, &error,
                                          property(name, i))) {
                return false;
            }
        }
        return true;
    })) << error.description();
    plat::Error full;
    // A 1001st name is refused with code 2 and the "Table is full" text.
    EXPECT_FALSE(database->upsertDataType(true, "user_attributes", "name", plat::Value("p1000"), 1000, &full,
                                          property("p1000", 1)));
    EXPECT_EQ(full.code, 2);
    EXPECT_EQ(full.localizedDescription(), "Failed to insert data type. Table is full");
    // An existing name can still be written at the cap, because the row count does not grow: it
    // stays 1000.
    EXPECT_TRUE(database->upsertDataType(true, "user_attributes", "name", plat::Value("p5"), 1000, &error,
                                         property("p5", 55)));
    EXPECT_EQ(database->sqliteStore()->rowCount("user_attributes", &error), 1000);

    plat::Error missing;
    // Updating a name that has no row fails with code 2, and no row is created for it.
    EXPECT_FALSE(database->updateDataType(true, "user_attributes", "name", plat::Value("absent"), &missing,
                                          property("absent", 1)));
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.localizedDescription(), "Failed to update record. Item doesn't exist");
    EXPECT_EQ(database->sqliteStore()->rowCount("user_attributes", "name", plat::Value("absent"), &error), 0);
}

TEST_F(DMSDatabaseTest, ResetWipesEvenWhenTheFileCannotBeDeleted) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    ASSERT_TRUE(database->sqliteStore()->upsertRecord({{"fingerprint", "f"}}, "purchase_transactions", &error));
    auto metadata = database->queryAppMetadata(&error);
    metadata->incrementLastBundleIndex();
    ASSERT_TRUE(database->updateAppMetadata(*metadata, &error));

    // Every removal of the database's file now fails with EACCES, so `reset` cannot delete the
    // file.
    plat::sim::Faults::fail("file.remove", "razoza-app-measurement.sql", 13 /* EACCES */, plat::sim::Faults::kAlways);
    // The reset still empties purchase_transactions and brings app_metadata back to bundle index
    // 0, and code 12055 is recorded. `sqliteStore()` stays available afterwards.
    database->reset();
    // Faults are cleared at once, so the removal in the second reset below works.
    plat::sim::Faults::reset();
    EXPECT_EQ(countOf({12055}), std::vector<int64_t>{12055});
    ASSERT_TRUE(database->sqliteStore());
    EXPECT_EQ(database->sqliteStore()->rowCount("purchase_transactions", &error), 0);
    auto fresh = database->queryAppMetadata(&error);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->lastBundleIndex(), 0);

    // And with a file that can go: a new one.
    ASSERT_TRUE(database->sqliteStore()->upsertRecord({{"fingerprint", "g"}}, "purchase_transactions", &error));
    // Now the file can be removed, and the reset again leaves an empty table.
    database->reset();
    EXPECT_EQ(database->sqliteStore()->rowCount("purchase_transactions", &error), 0);
}

TEST_F(DMSDatabaseTest, PurchaseFingerprintsAreNewOnceAndRollOverAfterAThousand) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // The first insert of a fingerprint reports it as new, a repeat reports false, and an empty
    // fingerprint is reported as not new.
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("first", &error), true);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("first", &error), false);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("", &error), false);
    // Text from the app is bound, never formatted into the statement.
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("x' OR '1'='1", &error), true);
    // Before this loop the table holds "first" and the quoted text, two rows. After 1000 more it
    // holds 1000, so the two oldest made room. That is why "first" counts as new again, while
    // "p999" is still a duplicate.
    ASSERT_TRUE(database->performTransaction([&] {
        for (int i = 0; i < 1000; ++i) {
            if (database->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i), &error) != true) {
                return false;
            }
        }
        return true;
    })) << error.description();
    EXPECT_EQ(database->sqliteStore()->rowCount("purchase_transactions", &error), 1000);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("first", &error), true);
    EXPECT_EQ(database->insertIfNotDuplicatePurchaseFingerprint("p999", &error), false);
}

TEST_F(DMSDatabaseTest, UserPropertiesKeepTheirValuesCapAndLifetimePrefix) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // `put` builds a user attribute with the given origin and time. It records a test failure if
    // the attribute cannot be built, and then writes it with `updateUserAttribute`.
    auto put = [&](const std::string& name, const DMSValue& value, double at, const std::string& origin = "app") {
        auto attribute = DMSUserAttribute::initWithOrigin(origin, name, value, at);
        EXPECT_TRUE(attribute) << name;
        return attribute && database->updateUserAttribute(&*attribute, &error);
    };
    // Of these five names, only the two that begin with "_ltv_" in lower case count as lifetime
    // values. "Altv_score" and the upper-case "_LTV_usd" do not.
    ASSERT_TRUE(put("_ltv_usd", DMSValue::initWithInt64(5000000), 2));
    ASSERT_TRUE(put("_ltv_eur", DMSValue::initWithDouble(1.25), 3));
    ASSERT_TRUE(put("Altv_score", DMSValue::initWithInt64(1), 4));
    ASSERT_TRUE(put("_LTV_usd", DMSValue::initWithString("x"), 5, "auto"));
    ASSERT_TRUE(put("colour", DMSValue::initWithString("blue"), 6));

    // The two come back with eur before usd, the reverse of their insertion, each with its stored
    // value and type.
    auto lifetime = database->allLifetimeValueUserAttributes(&error);
    ASSERT_TRUE(lifetime);
    ASSERT_EQ(lifetime->size(), 2u);
    EXPECT_EQ((*lifetime)[0].name(), "_ltv_eur");
    EXPECT_EQ((*lifetime)[0].value().doubleValue(), 1.25);
    EXPECT_EQ((*lifetime)[1].name(), "_ltv_usd");
    EXPECT_EQ((*lifetime)[1].value().int64Value(), 5000000);

    auto colour = database->userAttributeWithName("colour", &error);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->value().stringValue(), "blue");
    EXPECT_EQ(database->containsUserAttributeWithName("colour", &error), true);
    // Two public attributes and two visible ones, out of five: the number matches the two names
    // without a leading underscore. One of the five has origin "auto", and all five come back when
    // internal ones are included.
    EXPECT_EQ(database->publicUserAttributeCount(&error), 2);
    EXPECT_EQ(database->userAttributeCountForOrigin("auto", &error), 1);
    auto visible = database->userAttributesIncludingInternal(false, &error);
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->size(), 2u);
    EXPECT_EQ(database->userAttributesIncludingInternal(true, &error)->size(), 5u);
    ASSERT_TRUE(database->deleteUserAttributeWithName("colour", &error));
    EXPECT_EQ(database->containsUserAttributeWithName("colour", &error), false);

    // After "colour" is deleted, four attributes remain. 996 more bring the table to its cap of
    // 1000, so "one_more" is refused as full, while "p3", which already exists, is still updated
    // to 33.
    ASSERT_TRUE(database->performTransaction([&] {
        for (int i = 0; i < 996; ++i) {
            if (!put("p" + std::to_string(i), DMSValue::initWithInt64(i), 10)) {
                return false;
            }
        }
        return true;
    })) << error.description();
    plat::Error full;
    auto extra = DMSUserAttribute::initWithOrigin("app", "one_more", DMSValue::initWithInt64(1), 11);
    EXPECT_FALSE(database->updateUserAttribute(&*extra, &full));
    EXPECT_EQ(full.localizedDescription(), "Failed to insert data type. Table is full");
    EXPECT_TRUE(put("p3", DMSValue::initWithInt64(33), 12));
    EXPECT_EQ(database->userAttributeWithName("p3", &error)->value().int64Value(), 33);
}

TEST_F(DMSDatabaseTest, DailyCountsStartOverOnANewDayAndSurviveInRowOne) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    auto counts = database->dailyCounts(&error);
    ASSERT_TRUE(counts);
    int32_t today = counts->day();
    // The day is the whole number of days since the epoch: `floor(now / 86400)`.
    EXPECT_EQ(today, static_cast<int32_t>(std::floor(plat::Clock::now() / 86400)));
    // After the two count increments, one error increment and one realtime increment, the totals
    // are: all 3 (two events plus the error), public 1, conversions 1, error 1, realtime 1. The
    // realtime increment does not add to all.
    counts->incrementCountsForCurrentDay(today, true, true);
    counts->incrementCountsForCurrentDay(today, false, false);
    counts->incrementErrorEventsCountForCurrentDay(today);
    counts->incrementRealtimeCountsForCurrentDay(today);
    ASSERT_TRUE(database->updateDailyCounts(*counts, &error)) << error.description();
    auto stored = database->dailyCounts(&error);
    ASSERT_TRUE(stored);
    EXPECT_EQ((std::vector<int32_t>{stored->day(), stored->allEventsCount(), stored->publicEventsCount(),
                                    stored->conversionsCount(), stored->errorEventsCount(), stored->realtimeCount()}),
              (std::vector<int32_t>{today, 3, 1, 1, 1, 1}));
    // A later day starts every count over before applying the increment. This call is not public
    // but is a conversion, so: day today + 1, all 1, public 0, conversions 1, error 0, realtime 0.
    // This also shows the second argument is the public flag and the third the conversion flag.
    stored->incrementCountsForCurrentDay(today + 1, false, true);
    EXPECT_EQ((std::vector<int32_t>{stored->day(), stored->allEventsCount(), stored->publicEventsCount(),
                                    stored->conversionsCount(), stored->errorEventsCount(), stored->realtimeCount()}),
              (std::vector<int32_t>{today + 1, 1, 0, 1, 0, 0}));
    // Two decrements from 1 leave 0: the count does not go below zero.
    stored->decrementAllEventsCount();
    stored->decrementAllEventsCount();
    EXPECT_EQ(stored->allEventsCount(), 0);
}

TEST(DMSAppMetadataTest, IndexStaysWithinItsRange) {
    dms::test::MonitorRecorder monitor;
    // A negative index is refused. The largest 32-bit index increments to 0 instead of going past
    // the range. Codes 4000 and 4001 are recorded, in that order.
    EXPECT_FALSE(DMSAppMetadata::initWithLastBundleIndex(-1, 0, 0));
    auto metadata = DMSAppMetadata::initWithLastBundleIndex(2147483647, 1, 2);
    ASSERT_TRUE(metadata);
    metadata->incrementLastBundleIndex();
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    EXPECT_EQ(monitor.codes(), (std::vector<int64_t>{4000, 4001}));
}

// Settings for the database's limits, as the controller's configuration would give them.
class DatabaseTestConfigStorage : public DMSMeasurementConfigStorage {
public:
    std::optional<DMSMeasurementConfigFields> queryMeasurementConfig(plat::Error*) override { return std::nullopt; }
    bool updateRemoteConfig(const DMSMeasurementConfigFields&, plat::Error*) override { return true; }
    std::optional<double> lastRemoteConfigUpdateTimestamp(plat::Error*) override { return 0.0; }
};

class DatabaseTestSettings {
public:
    // Builds a remote configuration for app "1:app" from the given settings and sets it as the one
    // the measurement code reads. The destructor unsets it before `storage_` is destroyed; members
    // are destroyed after the destructor body runs, so the configuration is never left pointing at
    // destroyed storage.
    explicit DatabaseTestSettings(std::vector<DMSConfigSetting> settings) {
        std::shared_ptr<DMSRemoteConfig> config = DMSRemoteConfig::initWithAppID("1:app", &storage_);
        DMSMeasurementConfigFields fields;
        fields.appID = "1:app";
        fields.settings = std::move(settings);
        config->parseRemoteConfigFromMeasurementConfig(fields);
        DMSMeasurement::setRemoteConfigForTesting(config);
    }
    ~DatabaseTestSettings() { DMSMeasurement::setRemoteConfigForTesting(nullptr); }

private:
    DatabaseTestConfigStorage storage_;
};

// Each int is narrowed to one byte, in order.
plat::Data databaseTestBytes(std::initializer_list<int> bytes) {
    plat::Data data;
    for (int byte : bytes) {
        data.push_back(static_cast<uint8_t>(byte));
    }
    return data;
}

// An event from origin "app" with the given name, time and parameters. Construction must succeed,
// since the result is dereferenced without a check.
DMSEvent databaseTestEvent(const std::string& name, double timestamp, const plat::Dictionary& parameters = {}) {
    auto event = DMSEvent::initWithOrigin("app", true, name, timestamp, 0, parameters);
    EXPECT_TRUE(event) << name;
    return *event;
}

TEST_F(DMSDatabaseTest, AMetadataRecordIsStoredOnceUnderItsFingerprint) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Data bytes = databaseTestBytes(
        {0x08, 0x01, 0x30, 0xd0, 0x0f, 0x42, 0x03, 0x69, 0x6f, 0x73, 0x72, 0x05, 0x63, 0x6f, 0x6d, 0x2e, 0x78, 0xd0,
         0x01, 0xe8, 0x07});
    auto metadata = DMSPBMeasurementBundle::initWithBuffer(bytes);
    ASSERT_TRUE(metadata);
    plat::Error error;
    // Inserting the same record twice succeeds both times but leaves one row. The row's key is the
    // fingerprint the database derives from the record, and its blob is exactly the input bytes.
    ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(metadata, &error)) << error.description();
    ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(metadata, &error)) << error.description();
    auto rows = database->sqliteStore()->recordsForQuery("SELECT * FROM raw_events_metadata", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["metadata_fingerprint"].asInt64(), 4341407706725496041);
    EXPECT_EQ((*rows)[0]["metadata"].asData(), bytes);
    auto stored = database->queryRawEventsMetadataWithFingerprint(4341407706725496041, &error);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->protoBuffer(), bytes);
    // A fingerprint with no row gives no record.
    EXPECT_FALSE(database->queryRawEventsMetadataWithFingerprint(1, &error));

    // A record with nothing to encode is refused; so is none at all.
    plat::Error empty;
    // An empty record is refused with code 2, and so is a null one. Between the two refusals, code
    // 12011 is recorded once.
    EXPECT_FALSE(database->insertIfNotExistsRawEventMetadata(DMSPBMeasurementBundle::init(), &empty));
    EXPECT_EQ(empty.code, 2);
    EXPECT_FALSE(database->insertIfNotExistsRawEventMetadata(nullptr, &empty));
    EXPECT_EQ(countOf({12011}), std::vector<int64_t>{12011});

    // No raw event refers to it: it is unused.
    ASSERT_TRUE(database->deleteUnusedRawEventsMetadata(&error));
    EXPECT_EQ(database->sqliteStore()->rowCount("raw_events_metadata", &error), 0);
}

// The oldest raw event picks the metadata bundled next: one whose fingerprint is no integer (text, a real, a
// blob) belongs to no metadata, and left there it kept every later event from being bundled.
TEST_F(DMSDatabaseTest, RawEventsWhoseFingerprintIsNoIntegerAreDroppedSoTheRestAreBundled) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    auto event = databaseTestEvent("shop", 100.5);
    // Rows 1 to 4 get fingerprint 7 and row 5 gets 8.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(database->insertRawEvent(&event, i < 4 ? 7 : 8, false, &error)) << error.description();
    }
    // SQLite keeps a blob, text or real value stored in an INTEGER column as it is. After this
    // update only rows 3 (7) and 5 (8) hold integers.
    sqlite3_exec(
        database->sqliteStore()->sqliteHandle(),
        "UPDATE raw_events SET metadata_fingerprint = CASE rowid WHEN 1 THEN zeroblob(2097152) WHEN 2 "
        "THEN 'seven' WHEN 4 THEN 7.5 ELSE metadata_fingerprint END",
        nullptr, nullptr, nullptr);
    // The oldest integer fingerprint is row 3's 7. Rows 1, 2 and 4 are deleted on the way, with
    // one 12057 code, leaving rows 3 and 5.
    EXPECT_EQ(database->nextMetadataFingerprintToProcess(&error), 7) << error.description();
    EXPECT_EQ(countOf({12057}), std::vector<int64_t>{12057});
    auto left =
        database->sqliteStore()->recordsForQuery("SELECT rowid FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].find("rowid")->integerValue(), 3);
    EXPECT_EQ((*left)[1].find("rowid")->integerValue(), 5);
    // Deleting fingerprint 7 now removes just row 3, and the next fingerprint is 8. No further
    // 12057 is recorded, since no damaged rows are left.
    EXPECT_EQ(database->deleteRawEventsWithMetadataFingerprint(7, &error), 1);
    EXPECT_EQ(database->nextMetadataFingerprintToProcess(&error), 8);
    EXPECT_EQ(countOf({12057}).size(), 1u) << "only damaged rows are dropped";
}

TEST_F(DMSDatabaseTest, RawEventsReadBackInPagesAndNameTheRowsThatCannotBeRead) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // On an empty table the emptiness check answers true, and both the next fingerprint and the
    // latest time come back empty with error code 0: no rows is not an error.
    EXPECT_EQ(database->isRawEventsTableEmpty(&error), true);
    EXPECT_FALSE(database->nextMetadataFingerprintToProcess(&error));
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(database->queryLatestRawEventTime(&error));
    EXPECT_EQ(error.code, 0);

    auto first = databaseTestEvent("shop", 100.5, {{"item", "hat"}, {"count", 3}, {"price", 9.75}});
    // `_pv` is set after construction through the mutable parameters, and is read back as an int64
    // like the rest.
    first.mutableParameters().set("_pv", DMSValue::initWithInt64(1));
    auto second = databaseTestEvent("later", 200.25);
    // The rows are: 1 "shop" (7), 2 undecodable bytes (7), 3 an event without origin (7), 4
    // "later" realtime (7), 5 "later" (8). A null event is refused with its message.
    ASSERT_TRUE(database->insertRawEvent(&first, 7, false, &error)) << error.description();
    // Rows that cannot be turned back into events: undecodable bytes, an event without origin.
    ASSERT_TRUE(database->sqliteStore()->upsertRecord(
        {{"name", "bad"}, {"timestamp", 150.0}, {"metadata_fingerprint", 7}, {"data", databaseTestBytes({0x0a, 0x09})}},
        "raw_events", &error));
    auto originless = DMSPBEventFromFields(DMSEventFields{{{"x", "y", std::nullopt, std::nullopt}}, {}, 1000, {}});
    ASSERT_TRUE(database->sqliteStore()->upsertRecord(
        {{"name", "odd"}, {"timestamp", 160.0}, {"metadata_fingerprint", 7}, {"data", *originless->protoBuffer()}},
        "raw_events", &error));
    ASSERT_TRUE(database->insertRawEvent(&second, 7, true, &error)) << error.description();
    ASSERT_TRUE(database->insertRawEvent(&second, 8, false, &error)) << error.description();
    plat::Error refused;
    EXPECT_FALSE(database->insertRawEvent(nullptr, 7, false, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Received empty event for inserting in the database");

    // Stored without the name, which has its column.
    auto stored = database->sqliteStore()->recordsForQuery("SELECT data FROM raw_events WHERE rowid = 1", {}, &error);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(DMSEventFieldsFromMessage(DMSPBEvent::initWithBuffer((*stored)[0]["data"].asData())).name);

    // The page for 7 holds rows 1 and 4 as events with all their parameters, and names rows 2 and
    // 3 as unreadable instead of failing the read.
    auto page = database->rawEventsWithMetadataFingerprint(7, &error, nullptr);
    ASSERT_TRUE(page) << error.description();
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->unreadableRowIDs, (std::vector<int64_t>{2, 3}));
    const DMSEvent& read = page->events[0].rawEvent();
    EXPECT_EQ(page->events[0].rowID(), 1);
    EXPECT_EQ(page->events[0].metadataFingerprint(), 7);
    EXPECT_EQ(read.name(), "shop");
    EXPECT_EQ(read.origin(), "app");
    EXPECT_EQ(read.timestamp(), 100.5);
    EXPECT_EQ(read.parameters().find("item")->stringValue(), "hat");
    EXPECT_EQ(read.parameters().find("count")->int64Value(), 3);
    EXPECT_EQ(read.parameters().find("price")->doubleValue(), 9.75);
    EXPECT_EQ(read.parameters().find("_pv")->int64Value(), 1);
    EXPECT_EQ(page->events[1].rowID(), 4);
    EXPECT_EQ(page->events[1].rawEvent().name(), "later");

    // The caller's filter ends the page at the first row it refuses.
    auto firstTwo = database->rawEventsWithMetadataFingerprint(7, &error,
                                                               [](uint32_t index, const DMSRecord&) { return index < 2; });
    ASSERT_TRUE(firstTwo);
    EXPECT_EQ(firstTwo->events.size(), 1u);
    EXPECT_EQ(firstTwo->unreadableRowIDs, std::vector<int64_t>{2});

    EXPECT_EQ(database->isRawEventsTableEmpty(&error), false);
    EXPECT_EQ(database->containsRealtimeRawEventsWithError(&error), true);
    EXPECT_EQ(database->queryLatestRawEventTime(&error), 200.25);
    EXPECT_EQ(database->nextMetadataFingerprintToProcess(&error), 7);
    // Deleting up to row 4 leaves only row 5 (fingerprint 8, not realtime). So fingerprint 7 is
    // gone, no realtime row remains, and 8 is next.
    ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(4, &error));
    EXPECT_EQ(database->containsRawEventWithMetadataFingerprint(7, &error), false);
    EXPECT_EQ(database->containsRealtimeRawEventsWithError(&error), false);
    EXPECT_EQ(database->nextMetadataFingerprintToProcess(&error), 8);

    plat::Error conversion;
    // A record without "rowid" is refused with its message, and a null record is refused with a
    // different message.
    DMSRecord noRowID{{"data", databaseTestBytes({})}, {"metadata_fingerprint", 1}};
    EXPECT_FALSE(database->rawEventDataFromDictionary(&noRowID, &conversion));
    EXPECT_EQ(conversion.localizedDescription(), "Unable to find row ID in the database dictionary");
    EXPECT_FALSE(database->rawEventDataFromDictionary(nullptr, &conversion));
    EXPECT_EQ(conversion.localizedDescription(), "Received empty dictionary for getting raw event data");
}

TEST_F(DMSDatabaseTest, TrimmingKeepsRoomForTheNextEventAndTheAgePurgeGoesBothWays) {
    // The cap of stored events is 5 for the life of `settings`.
    DatabaseTestSettings settings(std::vector<DMSConfigSetting>{{"measurement.store.max_stored_events_per_app", "5"}});
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    double now = plat::Clock::now();
    for (int i = 0; i < 10; ++i) {
        auto event = databaseTestEvent("e" + std::to_string(i), now);
        ASSERT_TRUE(database->insertRawEvent(&event, 1, false, &error)) << error.description();
    }
    // Ten events and a cap of 5: six are deleted, the oldest first, leaving e6 to e9. That is
    // four, one below the cap. A second call deletes nothing.
    EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit(&error), 6);
    auto left = database->sqliteStore()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_TRUE(left);
    std::vector<std::string> names;
    for (const auto& row : *left) {
        names.push_back(row.find("name")->asString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"e6", "e7", "e8", "e9"}));
    EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit(&error), 0);

    // Age: 100 s in the past is beyond 50 s and goes. 100 s in the future stays: it was stamped before the
    // clock was set back. Only a time no writer stores (past the latest stored time) goes from that side.
    // Metadata nobody refers to goes too.
    ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(100, &error));
    auto metadataOf = [&](int64_t fingerprint) {
        return database->sqliteStore()->upsertRecord(
            {{"metadata_fingerprint", fingerprint}, {"metadata", databaseTestBytes({0x08, 0x01})}},
            "raw_events_metadata", &error);
    };
    // Metadata rows for fingerprints 1 to 4 are made, one per event below, so the purge's removal
    // of unreferenced metadata can be seen.
    ASSERT_TRUE(metadataOf(1) && metadataOf(2) && metadataOf(3));
    auto past = databaseTestEvent("past", now - 100);
    auto present = databaseTestEvent("present", now - 10);
    auto future = databaseTestEvent("future", now + 100);
    auto impossible = databaseTestEvent("impossible", now);
    ASSERT_TRUE(metadataOf(4));
    ASSERT_TRUE(database->insertRawEvent(&past, 1, false, &error) &&
                database->insertRawEvent(&present, 2, false, &error) &&
                database->insertRawEvent(&future, 3, false, &error) &&
                database->insertRawEvent(&impossible, 4, false, &error));
    // Moves "impossible" 10 s past `DMSLatestStoredTime()`, a time no writer stores, rather than
    // leaving it at the present.
    ASSERT_TRUE(database->sqliteStore()->executeSQL(
        "UPDATE raw_events SET timestamp = " + std::to_string(DMSLatestStoredTime() + 10) +
            " WHERE name = 'impossible'",
        &error));
    plat::Error negative;
    // A negative age is refused with its message.
    EXPECT_FALSE(database->deleteStaleRawEventsDataOlderThanMaxAge(-1, plat::Clock::now(), &negative));
    EXPECT_EQ(negative.localizedDescription(), "Cannot delete stale raw events given negative time period");
    // With an age of 50 s, "past" (100 s old) and "impossible" are deleted, while "present" (10 s
    // old) and "future" are kept. Fingerprints 1 and 4 lose their events and their metadata goes
    // too, leaving 2 and 3.
    ASSERT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(50, plat::Clock::now(), &error))
        << error.description();
    auto kept =
        database->sqliteStore()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].find("name")->asString(), "present");
    EXPECT_EQ((*kept)[1].find("name")->asString(), "future");
    auto fingerprints = database->sqliteStore()->recordsForQuery(
        "SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY metadata_fingerprint", {}, &error);
    ASSERT_EQ(fingerprints->size(), 2u);
    EXPECT_EQ((*fingerprints)[0].find("metadata_fingerprint")->asInt64(), 2);
    EXPECT_EQ((*fingerprints)[1].find("metadata_fingerprint")->asInt64(), 3);
}

// A bundle ending at `end` seconds whose encoding is exactly `size` bytes (the app ID pads it).
std::shared_ptr<DMSPBMeasurementBundle> databaseTestBundle(double end, size_t size = 0) {
    // The end time is stored in whole milliseconds, so any fraction below a millisecond is
    // dropped.
    auto bundle = DMSPBMeasurementBundle::init();
    NANOSetInt64(bundle, DMSPBMeasurementBundle::kEndTimestampMillis, static_cast<int64_t>(end * 1000));
    NANOSetString(bundle, DMSPBMeasurementBundle::kAppID, plat::Value("a"));
    // `bare` is the encoded size with a one-character app ID. That one "a" is replaced by size -
    // bare + 1 of them, so the encoding grows by size - bare as long as nothing else in it changes
    // length. For example, bare 12 and size 50 gives 39 characters, and 50 bytes. When `size` is
    // not above `bare`, the bundle is left as it is.
    size_t bare = bundle->protoBuffer()->size();
    if (size > bare) {
        NANOSetString(bundle, DMSPBMeasurementBundle::kAppID, plat::Value(std::string(size - bare + 1, 'a')));
    }
    return bundle;
}

// Turns a query result into its row IDs, in order. An empty result or a failed query both give an
// empty vector.
std::vector<int64_t> databaseTestRowIDs(const std::optional<std::vector<DMSQueuedBundle>>& bundles) {
    std::vector<int64_t> rowIDs;
    for (const auto& queued : bundles.value_or(std::vector<DMSQueuedBundle>{})) {
        rowIDs.push_back(queued.rowID);
    }
    return rowIDs;
}

TEST_F(DMSDatabaseTest, QueuedBundlesAreReadOldestFirstWithinTheirBudgets) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    double now = plat::Clock::now();
    EXPECT_EQ(database->isQueuedBundleTableEmpty(&error), true);
    // Inserted out of order: read by end time.
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 10, 50), false, &error)) << error.description();
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 30, 60), false, &error));
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 5, 10), true, &error));
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 1000, &error)),
              (std::vector<int64_t>{2, 1, 3}));
    // 60 + 50 would pass 100: the scan ends there, though 10 would still fit.
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 100, &error)), std::vector<int64_t>{2});
    // With a budget of 110, 60 + 50 = 110 fits, and adding row 3 would make 120, so the scan stops
    // at rows 2 and 1. A count limit of 2 gives the same two rows.
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 110, &error)), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(2, 1000, &error)), (std::vector<int64_t>{2, 1}));
    // The first bundle is taken whatever its size, and sizes are those of the uncompressed encoding.
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 59, &error)), std::vector<int64_t>{2});
    // A zero budget with a count of one still returns row 2, and its bundle matches one newly
    // built with the same end time and size.
    auto first = database->queryBundlesWithCountLimit(1, 0, &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(0).bundle->protoBuffer(), databaseTestBundle(now - 30, 60)->protoBuffer());

    EXPECT_EQ(database->containsRealtimeBundlesWithError(&error), true);
    EXPECT_NEAR(*database->queryLatestBundleTime(&error), now - 5, 0.001);
    // Asked for rows 3 and 1, the query returns them as 1 then 3, not in the order asked.
    auto byIDs = database->queryBundlesWithRowIDs({plat::Value(3), plat::Value(1)}, &error);
    EXPECT_EQ(databaseTestRowIDs(byIDs), (std::vector<int64_t>{1, 3}));
    // Deleting rows 3 and 2 leaves row 1. With row 3 gone, no realtime bundle remains.
    ASSERT_TRUE(database->deleteBundlesWithRowIDs({plat::Value(3), plat::Value(2)}, &error));
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 1000, &error)), std::vector<int64_t>{1});
    EXPECT_EQ(database->containsRealtimeBundlesWithError(&error), false);
}

TEST_F(DMSDatabaseTest, BundlesAreRefusedWithoutTheirEssentialsAndStaleOnesPurged) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    double now = plat::Clock::now();
    // The queue time comes from the remote configuration in effect and sets the age limit for the
    // purge.
    double maxQueueTime = DMSMeasurement::remoteConfig().maxQueueTime();
    // A raw event far outside the queue time shows whether a purge ran.
    auto old = databaseTestEvent("old", now - maxQueueTime - 100);
    ASSERT_TRUE(database->insertRawEvent(&old, 1, false, &error));

    auto noAppID = databaseTestBundle(now);
    // The same bundle as `databaseTestBundle(now)`, but with its app ID field cleared.
    NANOClearField(noAppID, DMSPBMeasurementBundle::kAppID);
    struct Refusal {
        std::shared_ptr<DMSPBMeasurementBundle> bundle;
        const char* description;
    } refusals[] = {
        {DMSPBMeasurementBundle::init(), "Failed to insert nil bundle"},
        {nullptr, "Failed to insert nil bundle"},
        {noAppID, "Failed to insert bundle without App ID"},
        {databaseTestBundle(0), "Failed to insert bundle without valid timestamp"},
        {databaseTestBundle(-1), "Failed to insert bundle without valid timestamp"},
    };
    // Every refusal has code 1 and its own text. None of them runs a purge: the old raw event is
    // still there and the queue is still empty.
    for (const auto& refusal : refusals) {
        plat::Error refused;
        EXPECT_FALSE(database->insertBundle(refusal.bundle, false, &refused)) << refusal.description;
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.localizedDescription(), refusal.description);
    }
    EXPECT_EQ(database->isRawEventsTableEmpty(&error), false);
    EXPECT_EQ(database->isQueuedBundleTableEmpty(&error), true);

    // The first insertion purges. A bundle ending ahead of the clock, by more than the queue time, is stored
    // without a word (a clock set back since it was made); one older than the queue time is still stored,
    // with a warning.
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now + maxQueueTime + 100), false, &error));
    EXPECT_EQ(database->isRawEventsTableEmpty(&error), true);
    EXPECT_EQ(countOf({12016, 12018}), (std::vector<int64_t>{12018}));
    // A bundle older than the queue time is still stored, and adds 12016 and another 12018 to the
    // codes.
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - maxQueueTime - 100), false, &error));
    EXPECT_EQ(countOf({12016, 12018}), (std::vector<int64_t>{12018, 12016, 12018}));
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now), false, &error));
    // One ending past any time a writer stores: only a damaged row holds that.
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now), false, &error));
    // Row 4's end time is moved past any time a writer stores.
    ASSERT_TRUE(database->sqliteStore()->executeSQL(
        "UPDATE queue SET bundle_end_timestamp = " + std::to_string(DMSLatestStoredTime() + 10) +
            " WHERE rowid = 4",
        &error));
    // Not due again within the purge interval.
    EXPECT_EQ(database->maybeDeleteStaleData(&error), false);
    EXPECT_EQ(database->sqliteStore()->rowCount("queue", &error), 4);
    plat::Error negative;
    EXPECT_FALSE(database->deleteStaleBundlesOlderThanMaxAge(-1, plat::Clock::now(), &negative));
    EXPECT_EQ(negative.localizedDescription(), "Cannot delete stale bundles after negative time period");
    // Row 2 (too old) and row 4 (a time no writer stores) are deleted. The result reads 3 then 1,
    // since row 3 ends now and row 1 far ahead.
    ASSERT_TRUE(database->deleteStaleBundlesOlderThanMaxAge(maxQueueTime, plat::Clock::now(), &error));
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(10, 1000, &error)),
              (std::vector<int64_t>{3, 1}));
}

// A purge undone by its transaction's rollback is due again at once; its time counts only when committed.
TEST_F(DMSDatabaseTest, APurgeRolledBackWithItsTransactionIsStillDue) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    const double now = plat::Clock::now();
    auto old = databaseTestEvent("old", now - DMSMeasurement::remoteConfig().maxQueueTime() - 100);
    ASSERT_TRUE(database->insertRawEvent(&old, 1, false, &error));
    // Inside the transaction, the insertion's purge removes the old raw event. Returning false
    // rolls back both the bundle and the purge.
    EXPECT_FALSE(database->performTransaction([&] {
        EXPECT_TRUE(database->insertBundle(databaseTestBundle(now), false, &error));
        EXPECT_EQ(database->isRawEventsTableEmpty(&error), true);
        return false;
    }));
    EXPECT_EQ(database->isRawEventsTableEmpty(&error), false);
    // The rolled-back purge is due again at once and removes the event. Just after that it is not
    // due.
    EXPECT_EQ(database->maybeDeleteStaleData(&error), true);
    EXPECT_EQ(database->isRawEventsTableEmpty(&error), true);
    EXPECT_EQ(database->maybeDeleteStaleData(&error), false);
}

// The age purge drops what was stamped more than the queue time before the clock (with a clock set back by
// more than that when they were made, the sessions of whole launches) with a line naming the file and what
// went, once the purge is committed: it dropped them unsent without a word. The first open is never dropped,
// neither as a raw event nor in a queued bundle: lost, it was never made again, as its property stays.
TEST_F(DMSDatabaseTest, TheAgePurgeSaysWhatItDropsAndKeepsTheFirstOpen) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    const double now = plat::Clock::now();
    const double maxAge = DMSMeasurement::remoteConfig().maxQueueTime();
    ASSERT_TRUE(database->sqliteStore()->upsertRecord(
        {{"metadata_fingerprint", int64_t{1}}, {"metadata", databaseTestBytes({0x08, 0x01})}},
        "raw_events_metadata", &error));
    // The client's own events, as it logs them.
    auto automatic = [](const std::string& name, double time) {
        // Events from origin "auto" with the false flag, the way the client logs its own events.
        return DMSEvent::initWithOrigin("auto", false, name, time, 0, plat::Dictionary{});
    };
    // A bundle ending at `end` that holds one event per name, each stamped at the same end time.
    auto bundleOf = [&](double end, std::vector<std::string> names) {
        auto bundle = databaseTestBundle(end);
        plat::Array events;
        for (const auto& name : names) {
            events.push_back(plat::Value(plat::rt::ObjectPtr(automatic(name, end)->protoEvent())));
        }
        NANOSetArray(bundle, DMSPBMeasurementBundle::kEvents, events);
        return bundle;
    };
    // The first insertion purges (nothing yet); the next purge is due a day later.
    ASSERT_TRUE(database->insertBundle(bundleOf(now, {"_vs"}), false, &error)) << error.description();
    ASSERT_TRUE(database->insertBundle(bundleOf(now - 40 * 86400.0, {"_vs", "_s"}), false, &error));
    ASSERT_TRUE(database->insertBundle(bundleOf(now - 39 * 86400.0, {"_f", "_e"}), false, &error));
    for (const auto& [name, time] : std::vector<std::pair<std::string, double>>{{"_f", now - 40 * 86400.0},
                                                                                {"_e", now - 40 * 86400.0},
                                                                                {"_vs", now - 40 * 86400.0},
                                                                                {"_s", now}}) {
        auto event = automatic(name, time);
        ASSERT_TRUE(event) << name;
        ASSERT_TRUE(database->insertRawEvent(&*event, 1, false, &error)) << error.description();
    }

    // Rolled back, the purge drops nothing and says nothing.
    ::testing::internal::CaptureStderr();
    // Both purges report success inside the transaction, but the rollback undoes them. Nothing is
    // printed and all four raw events remain: the lines appear only once a purge is committed.
    EXPECT_FALSE(database->performTransaction([&] {
        EXPECT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(maxAge, plat::Clock::now(), &error));
        EXPECT_TRUE(database->deleteStaleBundlesOlderThanMaxAge(maxAge, plat::Clock::now(), &error));
        return false;
    }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(database->sqliteStore()->rowCount("raw_events", &error), 4);

    ::testing::internal::CaptureStderr();
    // With a queue time under thirty-nine days, as the expected counts require: the raw events _e
    // and _vs go and _f and _s stay, and bundle row 2 goes while row 3 stays because it holds _f.
    ASSERT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(maxAge, plat::Clock::now(), &error))
        << error.description();
    ASSERT_TRUE(database->deleteStaleBundlesOlderThanMaxAge(maxAge, plat::Clock::now(), &error))
        << error.description();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The age in the lines is the queue time cut to whole seconds.
    const std::string age =
        " stamped more than " + std::to_string(static_cast<int64_t>(maxAge)) + " s before the clock ";
    // One line per kind, with the count and the singular or plural verb to match: "2 raw events
    // ... are", "1 queued bundle ... is".
    EXPECT_EQ(said, "[measurement] 2 raw events in " + databasePath() + age + "are dropped unsent\n" +
                        "[measurement] 1 queued bundle in " + databasePath() + age + "is dropped unsent\n");
    auto names =
        database->sqliteStore()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].find("name")->asString(), "_f");
    EXPECT_EQ((*names)[1].find("name")->asString(), "_s");
    auto queued = database->queryBundlesWithCountLimit(10, 100000, &error);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 2u);
    // Row 3 comes first because it ends earlier than row 1.
    EXPECT_EQ(queued->at(0).rowID, 3) << "the first open's bundle";

    // Nothing more to drop: nothing said.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(database->deleteStaleRawEventsDataOlderThanMaxAge(maxAge, plat::Clock::now(), &error));
    ASSERT_TRUE(database->deleteStaleBundlesOlderThanMaxAge(maxAge, plat::Clock::now(), &error));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// One reading of the clock judges every row of the age purge. Read once to find the queued first opens to
// keep and again for the delete, a first open that came to the queue time between the two readings was
// deleted with the rest.
TEST_F(DMSDatabaseTest, TheAgePurgeJudgesEveryRowByOneReadingOfTheClock) {
    // Sets the wall time that `plat::Clock::now` reads, so the test controls every reading of the
    // clock.
    plat::Virtual::setWall(1704103200);
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    const double maxAge = DMSMeasurement::remoteConfig().maxQueueTime();
    // `purge` is one second past the moment the next purge falls due. The bundle ends exactly the
    // queue time before it and holds a first open, `_f`.
    const double purge =
        plat::Clock::now() + DMSMeasurement::remoteConfig().databaseDeleteStaleBundlesInterval() + 1;
    auto bundle = databaseTestBundle(purge - maxAge);
    auto firstOpen = DMSEvent::initWithOrigin("auto", false, "_f", purge - maxAge, 0, plat::Dictionary{});
    ASSERT_TRUE(firstOpen);
    NANOSetArray(bundle, DMSPBMeasurementBundle::kEvents,
                 plat::Array{plat::Value(plat::rt::ObjectPtr(firstOpen->protoEvent()))});
    // The first insertion purges (nothing yet); the next purge is due at `purge`.
    ASSERT_TRUE(database->insertBundle(bundle, false, &error)) << error.description();
    // The clock jumps to `purge`, so the next `maybeDeleteStaleData` is due, and at that reading
    // the bundle is exactly the queue time old.
    plat::Virtual::setWall(purge);

    // The clock moves on a second as the purge looks for the first opens to keep.
    struct ClockStep {
        // When the purge starts its query for bundles to keep, the clock moves on by a second, so
        // any later reading would find the bundle more than the queue time old.
        static int onStatement(unsigned, void*, void*, void* text) {
            const char* sql = static_cast<const char*>(text);
            if (sql && std::string_view(sql).starts_with("SELECT rowid, data FROM queue WHERE")) {
                plat::Virtual::setWall(plat::Clock::now() + 1);
            }
            return 0;
        }
    };
    sqlite3* handle = database->sqliteStore()->sqliteHandle();
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &ClockStep::onStatement, nullptr);
    // The purge runs, and the queue still holds its one row: every row was judged by the reading
    // taken before the step.
    EXPECT_EQ(database->maybeDeleteStaleData(&error), true) << error.description();
    // The trace is removed before anything else runs on this connection.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    EXPECT_EQ(database->sqliteStore()->rowCount("queue", &error), 1) << "the first open was dropped";
}

TEST_F(DMSDatabaseTest, RetryCountsGrowUpToTheLimitAndTravelWithTheBundle) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    double now = plat::Clock::now();
    // Row 1's bundle carries a retry count of 4 inside it; rows 2 and 3 carry none.
    auto retried = databaseTestBundle(now - 2);
    NANOSetInt32(retried, DMSPBMeasurementBundle::kRetryCount, 4);
    ASSERT_TRUE(database->insertBundle(retried, false, &error));
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 1), false, &error));
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now), false, &error));
    // Row 3 is set to the largest 32-bit count, and row 4, added next, is set to NULL.
    ASSERT_TRUE(database->sqliteStore()->executeSQL("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 3", &error));
    // A row queued before the counter column existed counts from 0.
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now + 1), false, &error));
    ASSERT_TRUE(database->sqliteStore()->executeSQL("UPDATE queue SET retry_count = NULL WHERE rowid = 4", &error));

    // One call raises all four: 4 becomes 5, rows 2 and 4 become 1 (NULL counts as 0), and row 3
    // stays at the maximum with one 12054 code. Each bundle read back carries its count in its
    // retry field.
    ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs(
        {plat::Value(1), plat::Value(2), plat::Value(3), plat::Value(4)}, &error))
        << error.description();
    EXPECT_EQ(countOf({12054}), std::vector<int64_t>{12054});
    auto bundles = database->queryBundlesWithCountLimit(10, 100000, &error);
    ASSERT_TRUE(bundles);
    ASSERT_EQ(bundles->size(), 4u);
    std::vector<int32_t> counts;
    for (const auto& queued : *bundles) {
        counts.push_back(NANOGetInt32(queued.bundle, DMSPBMeasurementBundle::kRetryCount));
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{5, 1, 2147483647, 1}));

    // Both the delete and the query refuse an empty list, and a list that holds a text "2" among
    // integer IDs. Each refusal has its own message.
    struct Refusal {
        plat::Array rowIDs;
        const char* description;
    } refusals[] = {
        {{}, "Received empty row IDs to process"},
        {{plat::Value(1), plat::Value("2")}, "Received invalid type for row ID to process"},
    };
    for (const auto& refusal : refusals) {
        plat::Error refused;
        EXPECT_FALSE(database->deleteBundlesWithRowIDs(refusal.rowIDs, &refused));
        EXPECT_EQ(refused.localizedDescription(), refusal.description);
        EXPECT_FALSE(database->queryBundlesWithRowIDs(refusal.rowIDs, &refused));
        EXPECT_EQ(refused.localizedDescription(), refusal.description);
    }
    plat::Error refused;
    // An empty list for the retry counter is refused with its own text, and none of the four rows
    // is deleted.
    EXPECT_FALSE(database->incrementRetryCounterForBundlesWithIDs({}, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Failed to increment retry counter");
    EXPECT_EQ(database->sqliteStore()->rowCount("queue", &error), 4);
}

// Row 1 whose bundle index or end time is no number, or a number the client never writes (an index outside
// 0..2^31-1, a time that is not finite, before 1970 or past the latest a clock can stamp), failed the
// database's set-up at every launch, so measurement stayed off for good without a word. The bundle sequence
// starts over; the day's counts are kept.
TEST_F(DMSDatabaseTest, AppMetadataWhoseBundleFieldsAreNoNumbersStartsTheSequenceOverWithALine) {
    // Each damage makes row 1 fail the range or type the client writes: text, a large blob, an
    // index outside 0..2^31-1, non-finite times, times before 1970, and times past what a clock
    // stamps.
    for (const std::string damage :
         {"last_bundle_index = 'x'", "last_bundle_index = zeroblob(2097152)",
          "last_bundle_end_timestamp = 'later'", "last_bundle_index = -7", "last_bundle_index = 3000000000",
          "last_bundle_index = 2147483648", "last_bundle_index = -9223372036854775808",
          "last_bundle_index = 9223372036854775807", "last_bundle_end_timestamp = 9e999",
          "last_bundle_end_timestamp = -9e999", "last_bundle_end_timestamp = -5",
          "last_bundle_start_timestamp = -1e300", "last_bundle_end_timestamp = 1e300",
          "last_bundle_start_timestamp = 5e9", "last_bundle_end_timestamp = 0.5"}) {
        SCOPED_TRACE(damage);
        // Opening creates the file the first time and reuses it later. It is closed before the
        // file is changed, so the damage goes into a file no connection holds.
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
        database.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
        // Every case also sets the start time to 5, the day to 20799 and the day's events to 7. So
        // the check below shows the whole bundle sequence starting over while the day's counts
        // stay.
        const std::string sql = "UPDATE app_metadata SET last_bundle_start_timestamp = 5, day = 20799, "
                                "daily_events_count = 7, " +
                                damage + " WHERE rowid = 1";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        ::testing::internal::CaptureStderr();
        // The open succeeds and prints the damaged-metadata line. The index and both times read 0,
        // and day 20799 with count 7 are still stored.
        database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(database) << said;
        EXPECT_NE(said.find("the app metadata in " + databasePath() + " is damaged"), std::string::npos)
            << said;
        plat::Error error;
        auto metadata = database->queryAppMetadata(&error);
        ASSERT_TRUE(metadata) << error.description();
        EXPECT_EQ(metadata->lastBundleIndex(), 0);
        EXPECT_EQ(metadata->lastBundleStartTimestamp(), 0);
        EXPECT_EQ(metadata->lastBundleEndTimestamp(), 0);
        auto kept = database->sqliteStore()->recordsForQuery(
            "SELECT day, daily_events_count FROM app_metadata WHERE rowid = 1", {}, &error);
        ASSERT_TRUE(kept && kept->size() == 1) << error.description();
        EXPECT_EQ((*kept)[0].find("day")->integerValue(), 20799);
        EXPECT_EQ((*kept)[0].find("daily_events_count")->integerValue(), 7);
        database.reset();

        ::testing::internal::CaptureStderr();
        // The next open prints no damaged line, so the mended row is stored and not mended again
        // at every launch.
        database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("is damaged"), std::string::npos)
            << "mended once, not at every launch";
        ASSERT_TRUE(database);
        database.reset();
    }
}

// The one app-metadata row lives under rowid 1. A row under another key is none the client wrote, and with
// the table's cap of one row it refused row 1 at every launch ("table is full"): measurement stayed off. It
// goes, with a line, and row 1 starts over. Damaged daily counts (outside 0..2^31-1) start over the same way.
TEST_F(DMSDatabaseTest, AppMetadataUnderAnotherRowOrWithImpossibleCountsStartsOverWithALine) {
    // Two ways to put the only row under a key other than 1: move rowid 1 to 7, or replace it with
    // a row under -3.
    for (const std::vector<std::string>& move :
         {std::vector<std::string>{"UPDATE app_metadata SET rowid = 7 WHERE rowid = 1"},
          std::vector<std::string>{"DELETE FROM app_metadata",
                                   "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
                                   "VALUES (-3, 5, 5)"}}) {
        SCOPED_TRACE(move.back());
        (void)plat::FileManager::defaultManager().removeItem(databasePath());
        prepareFile({});
        auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
        database.reset();
        prepareFile(move);
        ::testing::internal::CaptureStderr();
        // The open moves past the row under the other key with a line saying it is stored under
        // another row. One row remains and the metadata reads.
        database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(database) << said;
        EXPECT_NE(said.find("the app metadata in " + databasePath() + " is damaged (stored under another row"),
                  std::string::npos)
            << said;
        plat::Error error;
        EXPECT_EQ(database->sqliteStore()->rowCount("app_metadata", &error), 1);
        ASSERT_TRUE(database->queryAppMetadata(&error)) << error.description();
    }

    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // These changes go through the open connection, so the checks happen when `dailyCounts` reads
    // the row and not only at open. Each case first sets day 20000 with counts 3, 2 and 1, and
    // then spoils one field.
    for (const std::string damage : {"daily_events_count = -1", "daily_public_events_count = 4294967296",
                                     "daily_error_events_count = -9223372036854775808", "day = 1e300"}) {
        SCOPED_TRACE(damage);
        ASSERT_TRUE(database->sqliteStore()->executeSQL(
            "UPDATE app_metadata SET day = 20000, daily_events_count = 3, daily_public_events_count = 2, "
            "daily_error_events_count = 1, " +
                damage + " WHERE rowid = 1",
            &error));
        ::testing::internal::CaptureStderr();
        // Reading a damaged value prints a line, and every count comes back at 0 or more.
        auto counts = database->dailyCounts(&error);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(counts) << error.description();
        EXPECT_NE(said.find(" in " + databasePath() + " is damaged ("), std::string::npos) << said;
        EXPECT_GE(counts->allEventsCount(), 0);
        EXPECT_GE(counts->publicEventsCount(), 0);
        EXPECT_GE(counts->errorEventsCount(), 0);
        // `rfind("day", 0) == 0` matches only the `day = 1e300` case, since "daily_" does not
        // begin with "day". A damaged day starts the counts over; any other damage keeps day
        // 20000.
        if (damage.rfind("day", 0) == 0) {
            EXPECT_EQ(counts->allEventsCount(), 0) << "a damaged day starts the day's counts over";
        } else {
            EXPECT_EQ(counts->day(), 20000);
        }
    }
}

// A queue row that cannot be read as a bundle is dropped with a line naming it, instead of holding back the
// rows behind it at every read. So is one whose decode would cost more memory than any bundle of the client:
// a 47 KB row of 4,000,000 small filter times (within every element limit) took half a GiB and seconds at
// each read, and under a limit on the address space every launch sent nothing, for good.
TEST_F(DMSDatabaseTest, AQueueRowThatCannotBeReadIsDroppedInsteadOfBlockingTheRest) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    double now = plat::Clock::now();
    // Compresses with gzip and dereferences the result without a check, so compression must
    // succeed.
    auto gzipped = [](const plat::Data& bytes) { return *dvu_dataByGzippingData(bytes); };
    // A bundle of 240 audience results of 65,536 status words each: every field within its limit, 15 M words
    // in all, a 32 KiB row once compressed that took hundreds of MiB and seconds to decode at every read.
    plat::Data result = databaseTestBytes({0x12, 0x80, 0x80, 0x08});
    for (int i = 0; i < 65536; ++i) {
        result.insert(result.end(), {0x08, 0x00});
    }
    plat::Data wordy;
    for (int i = 0; i < 240; ++i) {
        wordy.insert(wordy.end(), {0xea, 0x01, 0x84, 0x80, 0x08});
        wordy.insert(wordy.end(), result.begin(), result.end());
    }
    // A bundle of 4 audience results of 1,000,000 dynamic filter times each (8 bytes apiece).
    plat::Data times = databaseTestBytes({0x12, 0x80, 0xa4, 0xe8, 0x03});
    for (int i = 0; i < 1000000; ++i) {
        times.insert(times.end(), {0x1a, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x01});
    }
    plat::Data timed;
    for (int i = 0; i < 4; ++i) {
        timed.insert(timed.end(), {0xea, 0x01, 0x85, 0xa4, 0xe8, 0x03});
        timed.insert(timed.end(), times.begin(), times.end());
    }
    // At the head of the queue: bytes that are no gzip, gzip of bytes that are no bundle, those two bundles,
    // and empty data.
    DMSRecord corrupt[] = {
        {{"data", databaseTestBytes({0x1f, 0x8b, 0x08, 0x00, 0x01})}, {"bundle_end_timestamp", now - 30}},
        {{"data", gzipped(databaseTestBytes({0x0a, 0x7f, 0x01}))}, {"bundle_end_timestamp", now - 20}},
        {{"data", gzipped(wordy)}, {"bundle_end_timestamp", now - 17}},
        {{"data", gzipped(timed)}, {"bundle_end_timestamp", now - 16}},
        {{"data", plat::Data()}, {"bundle_end_timestamp", now - 15}},
    };
    // Both large bundles compress well below these byte counts, so their row size on disk says
    // nothing of their cost to decode.
    ASSERT_LT(corrupt[2].find("data")->asData().size(), 40000u);
    ASSERT_LT(corrupt[3].find("data")->asData().size(), 48000u);
    for (const auto& row : corrupt) {
        ASSERT_TRUE(database->sqliteStore()->upsertRecord(row, "queue", &error)) << error.description();
    }
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 10), false, &error));
    ASSERT_TRUE(database->insertBundle(databaseTestBundle(now - 5), false, &error));

    ::testing::internal::CaptureStderr();
    // The count limit of 6 is used up by the five dropped rows and row 6, so row 7 waits for the
    // next read. The recorded codes, in order, are 12050, three 12051 and 12049.
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(6, 100000, &error)),
              std::vector<int64_t>{6});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf({12049, 12050, 12051}), (std::vector<int64_t>{12050, 12051, 12051, 12051, 12049}));
    // Each damaged row is named exactly once, with its row number and the file. Row 4's reason
    // says it holds more elements than any message of the client.
    for (int row = 1; row <= 5; ++row) {
        const std::string line = "[measurement] the queued bundle of row " + std::to_string(row) + " in " +
                                 databasePath() + " is damaged (";
        const size_t at = said.find(line);
        EXPECT_NE(at, std::string::npos) << row << "\n" << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once: " << row;
    }
    EXPECT_NE(said.find("row 4 in " + databasePath() +
                        " is damaged (more elements than any message of this client "
                        "holds"),
              std::string::npos)
        << said;
    // Only rows 6 and 7 are left, and the next read returns both.
    EXPECT_EQ(database->sqliteStore()->rowCount("queue", &error), 2);
    EXPECT_EQ(databaseTestRowIDs(database->queryBundlesWithCountLimit(4, 100000, &error)),
              (std::vector<int64_t>{6, 7}));
}

TEST_F(DMSDatabaseTest, EventAggregatesKeepEveryFieldAndReadMissingOnesAsDefaults) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // "shop" has lifetime count 7, bundle count 2 and last fire at 100.5. Every optional field is
    // then set: the complex-event ID 2^40, sampling rate 10, exempt true and bundled day 20000.
    auto shop = DMSEventAggregates::initWithName("shop", 7, 2, 100.5);
    ASSERT_TRUE(shop);
    shop->setLastBundledTimestamp(90.25);
    shop->setLastSampledComplexEventID(int64_t{1} << 40);
    shop->setLastSamplingRate(10);
    shop->setLastExemptFromSampling(true);
    shop->setLastBundledDay(20000);
    ASSERT_TRUE(database->updateEventAggregates(&*shop, &error)) << error.description();
    // Written by an older version: the add-on columns are NULL.
    ASSERT_TRUE(database->sqliteStore()->upsertRecord(
        {{"name", "_s"}, {"lifetime_count", 3}, {"current_bundle_count", 1}, {"last_fire_timestamp", 5.0}}, "events",
        &error));

    auto read = database->eventAggregatesWithName("shop", &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::make_tuple(read->lifetimeCount(), read->currentBundleCount(), read->lastFireTimestamp(),
                              read->lastBundledTimestamp(), read->lastSampledComplexEventID(),
                              read->lastSamplingRate(), read->lastExemptFromSampling(), read->lastBundledDay()),
              std::make_tuple(7, 2, 100.5, 90.25, std::optional<int64_t>(int64_t{1} << 40), 10, true, 20000));
    // The NULL columns read as 0.0, no ID, a sampling rate of 1, false and day 0. A name with no
    // row gives no aggregates.
    auto old = database->eventAggregatesWithName("_s", &error);
    ASSERT_TRUE(old);
    EXPECT_EQ(std::make_tuple(old->lastBundledTimestamp(), old->lastSampledComplexEventID(), old->lastSamplingRate(),
                              old->lastExemptFromSampling(), old->lastBundledDay()),
              std::make_tuple(0.0, std::optional<int64_t>(), 1, false, 0));
    EXPECT_FALSE(database->eventAggregatesWithName("absent", &error));

    // Clearing the complex-event ID is written as well.
    read->setLastSampledComplexEventID(std::nullopt);
    ASSERT_TRUE(database->updateEventAggregates(&*read, &error));
    EXPECT_FALSE(database->eventAggregatesWithName("shop", &error)->lastSampledComplexEventID());

    // A null aggregate is refused with one 12019 code. Of the two stored names, only "shop" counts
    // as public; "_s" does not.
    EXPECT_FALSE(database->updateEventAggregates(nullptr, &error));
    EXPECT_EQ(countOf({12019}), std::vector<int64_t>{12019});
    EXPECT_EQ(database->publicEventCount(&error), 1);

    // 998 more names bring the table to 1000, the size read back next. "one_more" is then refused
    // as full, while "shop", which already exists, is still written.
    ASSERT_TRUE(database->performTransaction([&] {
        for (int i = 0; i < 998; ++i) {
            auto aggregates = DMSEventAggregates::initWithName("e" + std::to_string(i), 1, 1, 1);
            if (!database->updateEventAggregates(&*aggregates, &error)) {
                return false;
            }
        }
        return true;
    })) << error.description();
    auto all = database->allEventAggregates(&error);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1000u);
    plat::Error full;
    auto extra = DMSEventAggregates::initWithName("one_more", 1, 1, 1);
    EXPECT_FALSE(database->updateEventAggregates(&*extra, &full));
    EXPECT_EQ(full.localizedDescription(), "Failed to insert data type. Table is full");
    EXPECT_TRUE(database->updateEventAggregates(&*shop, &error));
    // The 999 public names are "shop" and the 998 "e" names; "_s" is not among them.
    EXPECT_EQ(database->publicEventCount(&error), 999);
}

// Every statement the connection runs, with its bound values.
class DatabaseTestStatementLog {
public:
    // Sets this object as the statement trace of the connection. `sqlite3_trace_v2` replaces any
    // trace already set on that handle, and the destructor removes it by passing mask 0.
    explicit DatabaseTestStatementLog(sqlite3* handle) : handle_(handle) {
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &DatabaseTestStatementLog::trace, this);
    }
    ~DatabaseTestStatementLog() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    // Returns the logged statements that begin with `prefix`, in the order they ran.
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& statement : statements_) {
            if (statement.rfind(prefix, 0) == 0) {
                found.push_back(statement);
            }
        }
        return found;
    }

private:
    // `sqlite3_expanded_sql` gives the statement with its bound values written in. The copy is
    // kept and SQLite's buffer freed at once. A null result, for example when memory runs out, is
    // skipped.
    static int trace(unsigned, void* context, void* statement, void*) {
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql) {
            static_cast<DatabaseTestStatementLog*>(context)->statements_.push_back(sql);
            sqlite3_free(sql);
        }
        return 0;
    }
    sqlite3* handle_;
    std::vector<std::string> statements_;
};

TEST_F(DMSDatabaseTest, AudienceFiltersAreKeptPerAudienceAndFilterAndDeletedInOneStatement) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    plat::Data bytes{1, 2};
    // The event filters are (1,2,shop), (1,3,shop) and (2,1,view); the property filters are
    // (3,1,colour) and (1,4,colour).
    ASSERT_TRUE(database->updateEventFilters({{1, 2, "shop", bytes}, {1, 3, "shop", bytes}, {2, 1, "view", bytes}},
                                             &error))
        << error.description();
    ASSERT_TRUE(database->updatePropertyFilters({{3, 1, "colour", bytes}, {1, 4, "colour", bytes}}, &error));
    // The same key again replaces the row.
    ASSERT_TRUE(database->updateEventFilters({{1, 3, "shop", plat::Data{9}}}, &error));
    auto shop = database->eventFiltersForEventName("shop", &error);
    ASSERT_TRUE(shop);
    ASSERT_EQ(shop->size(), 2u);
    EXPECT_EQ(std::make_tuple(shop->at(0).audienceID(), shop->at(0).filterID(), shop->at(0).data()),
              std::make_tuple(1, 2, bytes));
    EXPECT_EQ(std::make_tuple(shop->at(1).filterID(), shop->at(1).data()), std::make_tuple(3, plat::Data{9}));
    EXPECT_EQ(database->propertyFiltersForPropertyName("colour", &error)->size(), 2u);
    // The quoted name matches no row and leaves the table as it was.
    EXPECT_TRUE(database->eventFiltersForEventName("x' OR '1'='1", &error)->empty());
    // The audience IDs are taken from both tables, without repeats and in ascending order: 1 and 2
    // from the events, 3 only from the properties.
    auto audiences = database->allAudienceIDs(&error);
    ASSERT_TRUE(audiences);
    EXPECT_EQ(*audiences, (std::vector<int32_t>{1, 2, 3}));

    {
        DatabaseTestStatementLog log(database->sqliteStore()->sqliteHandle());
        // Both keys go in a single DELETE that joins one clause per key with OR. Thanks to the
        // expanded trace, the log shows the bound values as literals.
        ASSERT_TRUE(database->deleteEventFilters({{1, 2, "shop", bytes}, {1, 3, "shop", bytes}}, &error));
        EXPECT_EQ(log.matching("DELETE"), std::vector<std::string>{"DELETE FROM event_filters WHERE (audience_id=1 AND "
                                                                   "filter_id=2) OR (audience_id=1 AND filter_id=3)"});
    }
    EXPECT_TRUE(database->eventFiltersForEventName("shop", &error)->empty());
    // With (3,1) deleted, audience 3 is gone. 1 stays through the property filter (1,4) and 2
    // through "view". Deleting everything then leaves no audiences.
    ASSERT_TRUE(database->deletePropertyFilters({{3, 1, "colour", bytes}}, &error));
    EXPECT_EQ(*database->allAudienceIDs(&error), (std::vector<int32_t>{1, 2}));
    ASSERT_TRUE(database->deleteAllEventFilters(&error) && database->deleteAllPropertyFilters(&error));
    EXPECT_TRUE(database->allAudienceIDs(&error)->empty());

    // Refusals; in a list, what came before a refused element stays written.
    struct Refusal {
        std::function<bool(plat::Error*)> call;
        int64_t code;
        const char* description;
    } refusals[] = {
        {[&](plat::Error* e) { return database->updateEventFilters({}, e); }, 1, "Received empty event filters to update"},
        {[&](plat::Error* e) { return database->updatePropertyFilters({}, e); }, 1,
         "Received empty property filters to update"},
        {[&](plat::Error* e) { return database->deleteEventFilters({}, e); }, 1, "Received empty event filters to delete"},
        {[&](plat::Error* e) { return database->deletePropertyFilters({}, e); }, 1,
         "Received empty property filters to delete"},
        {[&](plat::Error* e) { return database->eventFiltersForEventName("", e).has_value(); }, 1,
         "Received empty event name for getting event filters"},
        {[&](plat::Error* e) { return database->propertyFiltersForPropertyName("", e).has_value(); }, 1,
         "Received empty property name for getting property filters"},
        {[&](plat::Error* e) { return database->updateEventFilters({{5, 1, "kept", bytes}, {5, 2, "", bytes}}, e); }, 2,
         "Failed to insert/update unknown data type"},
        {[&](plat::Error* e) { return database->updatePropertyFilters({{6, 1, "p", plat::Data()}}, e); }, 2,
         "Failed to insert/update unknown data type"},
    };
    // Empty lists and empty names are refused with code 1. An empty event name or empty data
    // inside a list gives code 2, and the filter (5,1) listed before the empty name stays written.
    // Codes 12027 and 12032 are recorded once each.
    for (const auto& refusal : refusals) {
        plat::Error refused;
        EXPECT_FALSE(refusal.call(&refused)) << refusal.description;
        EXPECT_EQ(refused.code, refusal.code) << refusal.description;
        EXPECT_EQ(refused.localizedDescription(), refusal.description);
    }
    EXPECT_EQ(countOf({12027, 12032}), (std::vector<int64_t>{12027, 12032}));
    EXPECT_EQ(database->eventFiltersForEventName("kept", &error)->size(), 1u);
}

TEST_F(DMSDatabaseTest, FilterResultsKeepAbsentPreviousResultsAsNull) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    plat::Data current{0x08, 0x05};
    plat::Data previous{0x08, 0x01};
    // Audience 1 has no previous results, while 2 and 3 have both current and previous ones.
    ASSERT_TRUE(database->updateFilterResults({{1, current, std::nullopt}, {2, current, previous}, {3, current, previous}},
                                              &error))
        << error.description();
    // The absent previous results are stored as NULL, not as an empty blob.
    auto stored = database->sqliteStore()->recordsForQuery(
        "SELECT previous_results FROM audience_filter_values WHERE audience_id = 1", {}, &error);
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)[0]["previous_results"].isNull());

    auto first = database->filterResultForAudienceID(1, &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->currentResults(), current);
    EXPECT_FALSE(first->previousResults());
    // An audience with no row gives no result. All three come back, the third with its previous
    // results.
    EXPECT_FALSE(database->filterResultForAudienceID(9, &error));
    auto all = database->allFilterResults(&error);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(all->at(2).previousResults(), previous);

    // Two records of one audience name it once.
    ASSERT_TRUE(database->deleteFilterResults({{2, current, std::nullopt}, {3, current, std::nullopt}, {2, previous, std::nullopt}},
                                              &error));
    EXPECT_EQ(database->allFilterResults(&error)->size(), 1u);

    plat::Error refused;
    // Empty current results are refused with one 12035 code, and audience 4 is never stored. Empty
    // lists are refused with their own messages for update and delete.
    EXPECT_FALSE(database->updateFilterResults({{4, plat::Data(), previous}}, &refused));
    EXPECT_EQ(countOf({12035}), std::vector<int64_t>{12035});
    EXPECT_FALSE(database->updateFilterResults({}, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Received empty filter results to update");
    EXPECT_FALSE(database->deleteFilterResults({}, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Received empty filter results to delete");
    EXPECT_FALSE(database->filterResultForAudienceID(4, &error));
}

TEST_F(DMSDatabaseTest, TheStoredConfigurationNeedsAnAppIDAndSurvivesAReopen) {
    auto database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    plat::Error error;
    // No configuration is stored yet. The query gives none with code 0, and there is no update
    // time.
    EXPECT_FALSE(database->queryMeasurementConfigWithError(&error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(&error), std::nullopt);

    DMSMeasurementConfigFields fields;
    fields.version = 12;
    fields.appID = "1:app";
    fields.adnetAppID = "ad";
    fields.settings = std::vector<DMSConfigSetting>{{"measurement.upload.interval", "60000"}, {"empty", std::nullopt}};
    fields.eventConfigs = {{"shop", true, std::nullopt, 10}};
    // After the update, the stored update time is the current clock to within 5 s.
    ASSERT_TRUE(database->updateRemoteConfig(fields, &error)) << error.description();
    double now = plat::Clock::now();
    EXPECT_NEAR(*database->lastRemoteConfigUpdateTimestamp(&error), now, 5);

    plat::Error refused;
    DMSMeasurementConfigFields noAppID = fields;
    noAppID.appID.reset();
    noAppID.version = 13;
    // A configuration without app ID, or an empty one, is refused with its message. The
    // successful-update time 1234.5 is then stored.
    EXPECT_FALSE(database->updateRemoteConfig(noAppID, &refused));
    EXPECT_EQ(refused.localizedDescription(), "Missing Razoza app ID in measurement configuration");
    EXPECT_FALSE(database->updateRemoteConfig(DMSPBMeasurementConfig::init(), &refused));
    EXPECT_EQ(refused.localizedDescription(), "Invalid measurement config data");
    ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(1234.5, &error));

    database.reset();
    database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    // After a reopen the time is still 1234.5, and every field comes back. That includes the
    // setting whose value is absent, and the event config's flags and sampling rate.
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(&error), 1234.5);
    auto stored = database->queryMeasurementConfig(&error);
    ASSERT_TRUE(stored) << error.description();
    EXPECT_EQ(stored->version, 12);
    EXPECT_EQ(stored->appID, "1:app");
    EXPECT_EQ(stored->adnetAppID, "ad");
    ASSERT_TRUE(stored->settings);
    ASSERT_EQ(stored->settings->size(), 2u);
    EXPECT_EQ(stored->settings->at(0).value, "60000");
    EXPECT_FALSE(stored->settings->at(1).value);
    ASSERT_EQ(stored->eventConfigs.size(), 1u);
    EXPECT_EQ(stored->eventConfigs[0].blacklisted, true);
    EXPECT_FALSE(stored->eventConfigs[0].customConversion);
    EXPECT_EQ(stored->eventConfigs[0].samplingRate, 10);

    // The remote settings load it from here.
    auto settings = DMSRemoteConfig::initWithAppID("1:app", database.get());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->uploadingInterval(), 60);
    EXPECT_EQ(settings->version(), 12);

    // The stored configuration blob is overwritten with bytes that do not read as a configuration.
    // The query then fails with code 2 and "Remote config data is corrupted".
    ASSERT_TRUE(database->sqliteStore()->executeSQL("UPDATE app_metadata SET remote_config_data = x'0a05'", &error));
    plat::Error corrupt;
    EXPECT_FALSE(database->queryMeasurementConfigWithError(&corrupt));
    EXPECT_EQ(corrupt.code, 2);
    EXPECT_EQ(corrupt.localizedDescription(), "Remote config data is corrupted");
}

} // namespace

