// Opening the measurement database (validation, discarding a file that cannot be used, reset), the one
// "database not open" check, transactions, the typed row operations and the app-metadata row.

#include "measurement/storage/DMSDatabase.hpp"

#include "measurement/storage/DMSDatabaseRows.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSMessageFields.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "core/DVUGzip.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

// DMSAppMetadata

std::optional<DMSAppMetadata> DMSAppMetadata::initWithLastBundleIndex(int32_t index, double startTimestamp,
                                                                      double endTimestamp) {
    // A negative index is the only input refused. It logs a warning and yields no object, while
    // the timestamps are taken as given.
    if (index < 0) {
        databaseMonitor().logWithLevel(4, 4000,
                                       "Failed to create app metadata object. Received negative last bundle index.");
        return std::nullopt;
    }
    return DMSAppMetadata(index, startTimestamp, endTimestamp);
}

void DMSAppMetadata::incrementLastBundleIndex() {
    // Wraps to 0 instead of overflowing the signed index: at 2147483647 the next value is 0, with
    // a warning.
    if (lastBundleIndex_ == std::numeric_limits<int32_t>::max()) {
        lastBundleIndex_ = 0;
        databaseMonitor().logWithLevel(4, 4001, "Bundle index overflow. Bundle index reset to 0.");
        return;
    }
    ++lastBundleIndex_;
}

// DMSDatabase

namespace {

// The failed opens this launch counted, by path: the count read before the first of them. The controller
// opens twice before it gives up (and again at a later start), yet a launch counts once, so that the line
// names the launches in a row that could not open the file.
struct DatabaseFailedOpensOfThisLaunch {
    // Guards countBefore, since opens may come from several threads.
    std::mutex mutex;
    // Keyed by database path. std::less<> allows lookups by string_view without building a string.
    std::map<std::string, int64_t, std::less<>> countBefore;
};

// Created on first use and never destroyed, so the counts last for the whole launch.
DatabaseFailedOpensOfThisLaunch& databaseFailedOpensOfThisLaunch() {
    static plat::NeverDestroyed<DatabaseFailedOpensOfThisLaunch> launch;
    return *launch;
}

} // namespace

// Forgets this launch's counts so a test can behave like a new launch.
void DMSDatabase::forgetFailedOpensOfThisLaunchForTesting() {
    auto& launch = databaseFailedOpensOfThisLaunch();
    std::lock_guard lock(launch.mutex);
    launch.countBefore.clear();
}

DMSDatabase::~DMSDatabase() = default;

// An empty name is refused before any file work. On any failure in opening, tables or metadata the
// caller gets null rather than a half-set-up database.
std::unique_ptr<DMSDatabase> DMSDatabase::initWithDatabaseName(std::string_view name,
                                                               DMSPersistedConfig* persistedConfig) {
    if (name.empty()) {
        databaseMonitor().logWithLevel(1, 12000, "Received empty database name in init");
        return nullptr;
    }
    std::unique_ptr<DMSDatabase> database(new DMSDatabase());
    database->persistedConfig_ = persistedConfig;
    if (!database->initializeDatabaseResources("Init", DMSMeasurementFilePath(name))) {
        return nullptr;
    }
    return database;
}

// Opens the store, creates or validates every table, then makes sure the single app-metadata row
// is sound. Each step must succeed before the next one runs.
bool DMSDatabase::initializeDatabaseResources(std::string_view context, const std::string& databasePath) {
    std::string word(context);
    databasePath_ = databasePath;
    // Any earlier connection is dropped before the file is reopened.
    sqliteStore_.reset();
    // Failed opens are counted across launches, once per launch, for the line that says the file is kept.
    auto& launch = databaseFailedOpensOfThisLaunch();
    std::optional<int64_t> countedBefore;
    {
        std::lock_guard lock(launch.mutex);
        if (auto found = launch.countBefore.find(databasePath); found != launch.countBefore.end()) {
            countedBefore = found->second;
        }
    }
    // The first attempt of a launch reads the persisted count. Later attempts reuse the count
    // remembered for the path, so they pass the store the same number.
    const int64_t failedOpens =
        countedBefore ? *countedBefore : persistedConfig_ ? persistedConfig_->databaseFailedOpenCount() : 0;
    bool failureCounts = false;
    sqliteStore_ = DMSSqliteStore::initWithDatabasePath(databasePath, failedOpens, &failureCounts);
    if (sqliteStore_) {
        std::lock_guard lock(launch.mutex);
        launch.countBefore.erase(databasePath);
    }
    // Example: the persisted count is 2 and the first open fails in a way that counts, so it
    // becomes 3 and 2 is remembered. A second failure this launch changes nothing. A later success
    // sets it back to 0.
    if (persistedConfig_ && (sqliteStore_ ? failedOpens != 0 || countedBefore : failureCounts && !countedBefore)) {
        persistedConfig_->setDatabaseFailedOpenCount(sqliteStore_ ? 0 : failedOpens + 1);
        if (!sqliteStore_) {
            std::lock_guard lock(launch.mutex);
            launch.countBefore.emplace(databasePath, failedOpens);
        }
    }
    if (!sqliteStore_) {
        databaseMonitor().logWithLevel(1, 12001, "Failed to open database (" + word + ")");
        return false;
    }
    plat::Error tablesError;
    if (!ensureAllTables(&tablesError)) {
        databaseMonitor().logWithLevel(1, 12002, "Failed to create or validate required database tables (" + word + ")");
        // Tables that could not be read or written because the file was busy, briefly unreadable or the disk
        // full say nothing about the file: it is kept for the next open. The code is the failing step's own:
        // the connection's current one may be that of the rollback after it.
        const int failure = DMSSqliteCodeOfError(tablesError) & 0xff;
        const bool transient = failure == SQLITE_BUSY || failure == SQLITE_LOCKED || failure == SQLITE_IOERR ||
                               failure == SQLITE_FULL || failure == SQLITE_NOMEM || failure == SQLITE_READONLY ||
                               failure == SQLITE_CANTOPEN || failure == SQLITE_PERM || failure == SQLITE_PROTOCOL;
        // Closed before deleting: writes through a connection to an unlinked file would vanish, and a journal
        // left behind could be rolled back into the next file.
        sqliteStore_->closeDatabase();
        if (transient) {
            return false;
        }
        // The failure is not transient, so the file itself is treated as unusable and removed so
        // the next open starts fresh.
        plat::Error deleteError;
        if (!DMSDeleteFileAtPath(databasePath, &deleteError)) {
            databaseMonitor().logWithLevel(
                4, 12003, "Failed to delete old database file after failed validation. Error (" + word + ")",
                deleteError);
        } else {
            DMSReportDiscardedDatabase(databasePath, "its tables could not be created or validated");
        }
        auto& files = plat::FileManager::defaultManager();
        // Companion files named by the path plus each listed suffix are removed too. Failures
        // there are ignored.
        for (const char* suffix : kDMSSqliteCompanionSuffixes) {
            std::string companion = databasePath + suffix;
            if (files.fileExists(companion)) {
                (void)DMSDeleteFileAtPath(companion, nullptr);
            }
        }
        return false;
    }
    // Runs only after every table is in place, since it reads and writes app_metadata.
    if (!initializeAppMetadata()) {
        databaseMonitor().logWithLevel(1, 12004, "Failed to initialize App Metadata table (" + word + ")");
        return false;
    }
    return true;
}

// Tables are ensured in schema order and the first failure stops the loop. The error of that table
// goes to the caller.
bool DMSDatabase::ensureAllTables(plat::Error* failure) {
    if (!sqliteStore_) {
        return false;
    }
    for (const auto& table : schema()) {
        plat::Error error;
        if (!sqliteStore_->ensureTable(table.name, table.elementary, table.addOn, table.modify, &error)) {
            // A refusal without an error is a refusal all the same.
            if (error.code == 0) {
                error = dms_errorWithCode(2, "Failed to ensure table " + table.name);
            }
            databaseMonitor().logWithLevel(1, 12047, "Failed to ensure table. Table, error", plat::Value(table.name),
                                           error);
            if (failure) {
                *failure = error;
            }
            return false;
        }
    }
    return true;
}

bool DMSDatabase::initializeAppMetadata() {
    // The read, the repair and the write run inside one transaction.
    return performTransaction([this] {
        plat::Error error;
        bool damaged = false;
        auto metadata = soundAppMetadata(&error, &damaged);
        // No row and no error means the row is simply absent. Only a real query failure stops
        // here.
        if (!metadata && error.code != 0) {
            databaseMonitor().logWithLevel(1, 12005, "Failed to query app metadata");
            return false;
        }
        if (metadata && !damaged) {
            return true;
        }
        // Index 0 is never negative, so fresh always holds a value.
        auto fresh = DMSAppMetadata::initWithLastBundleIndex(0, 0, 0);
        plat::Error writeError;
        if (damaged) {
            // Mended at once rather than at the next bundle, so that it is said once.
            const bool reset = updateAppMetadata(*fresh, &writeError);
            if (!reset) {
                databaseMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error",
                                               writeError);
            }
            return reset;
        }
        // The one row lives under rowid 1; rows under any other key are none the client wrote, and with the
        // table's cap of one row they would refuse row 1 at every launch ("table is full").
        auto foreign = sqliteStore_->deleteRecords("app_metadata", "rowid != 1", {}, &writeError);
        if (!foreign) {
            databaseMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error", writeError);
            return false;
        }
        if (*foreign > 0) {
            DMSReportDamagedValue(sqliteStore_->databasePath(), "the app metadata",
                                  "stored under another row than 1", "it starts over");
        }
        // Table limit 1: with the foreign rows deleted, inserting row 1 into an empty table cannot
        // hit "Table is full".
        bool written = upsertDataType(true, "app_metadata", "rowid", plat::Value("1"), 1, &writeError, [&] {
            return std::optional<DMSRecord>(DMSRecord{{"rowid", "1"},
                                                      {"last_bundle_index", int64_t{fresh->lastBundleIndex()}},
                                                      {"last_bundle_start_timestamp", fresh->lastBundleStartTimestamp()},
                                                      {"last_bundle_end_timestamp", fresh->lastBundleEndTimestamp()}});
        });
        if (!written) {
            databaseMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error", writeError);
        }
        return written;
    });
}

bool DMSDatabase::emptyAllTables() {
    // False when no store is open, or as soon as one table cannot be emptied.
    return sqliteStore_ && sqliteStore_->performTransaction([this] {
        for (const auto& table : schema()) {
            if (!sqliteStore_->deleteAllRecords(table.name, nullptr)) {
                return false;
            }
        }
        return true;
    });
}

void DMSDatabase::reset() {
    std::string path = sqliteStore_ ? sqliteStore_->databasePath() : databasePath_;
    bool deleted = !sqliteStore_ || sqliteStore_->closeAndDeleteDatabase();
    if (!deleted) {
        databaseMonitor().logWithLevel(4, 12055, "Failed to delete database data");
    }
    // Reopens at the same path. If that fails, the tables are not emptied.
    if (!initializeDatabaseResources("Reset", path)) {
        return;
    }
    // The file survived: a reset still must not keep the old data.
    if (!deleted && emptyAllTables()) {
        initializeAppMetadata();
    }
}

// Logs and returns false when nothing is open; otherwise the store runs the block.
bool DMSDatabase::performTransaction(const std::function<bool()>& block) {
    DMSSqliteStore* store = openStore("Perform transaction", nullptr);
    if (!store) {
        databaseMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
        return false;
    }
    return store->performTransaction(block);
}

// Returns a pointer owned by this database. It is null, with the error set, when no store is open.
DMSSqliteStore* DMSDatabase::openStore(std::string_view operation, plat::Error* error) const {
    if (!sqliteStore_) {
        DMSSetError(error, 2, std::string(operation) + " failed. Database not open.");
    }
    return sqliteStore_.get();
}

// Empty when the database is closed or the query fails. The bool, double and integer variants
// convert this one value.
std::optional<plat::Value> DMSDatabase::numberForQuery(std::string_view query, const plat::Array& parameters,
                                                       plat::Error* error) const {
    DMSSqliteStore* store = openStore("Query numeric result", error);
    return store ? store->numberForQuery(query, parameters, error) : std::nullopt;
}

std::optional<bool> DMSDatabase::boolForQuery(std::string_view query, const plat::Array& parameters,
                                              plat::Error* error) const {
    auto number = numberForQuery(query, parameters, error);
    return number ? std::optional<bool>(number->boolValue()) : std::nullopt;
}

std::optional<double> DMSDatabase::doubleForQuery(std::string_view query, plat::Error* error) const {
    auto number = numberForQuery(query, {}, error);
    return number ? std::optional<double>(number->doubleValue()) : std::nullopt;
}

std::optional<int64_t> DMSDatabase::integerForQuery(std::string_view query, const plat::Array& parameters,
                                                    plat::Error* error) const {
    auto number = numberForQuery(query, parameters, error);
    return number ? std::optional<int64_t>(number->integerValue()) : std::nullopt;
}

// Typed rows.

bool DMSDatabase::allDataTypesFromTable(std::string_view table, int64_t limit, plat::Error* error,
                                        const CreateDataType& block) {
    // The block's result is not inspected here, unlike in dataTypesFromTable.
    if (!DMSRequire(static_cast<bool>(block), error, 1, "Received nil block to get all data types")) {
        return false;
    }
    if (!openStore("Query records", error)) {
        return false;
    }
    // Rows come in rowid order, and at most limit of them.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + std::string(table) + " ORDER BY rowid LIMIT " + std::to_string(limit), {}, error);
    if (!rows) {
        return false;
    }
    for (const auto& row : *rows) {
        block(row);
    }
    return true;
}

bool DMSDatabase::dataTypesFromTable(std::string_view table, std::string_view column,
                                     const std::optional<plat::Value>& value, plat::Error* error,
                                     const CreateDataType& block) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name to create data type from table") ||
        !DMSRequire(!column.empty(), error, 1, "Received empty column name to create data type from table") ||
        !DMSRequire(value.has_value(), error, 1, "Received nil column value to create data type from table") ||
        !DMSRequire(static_cast<bool>(block), error, 2, "Received nil block to create data type from table") ||
        !openStore("Query records", error)) {
        return false;
    }
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + std::string(table) + " WHERE " + std::string(column) + " = ?", {*value}, error);
    if (!rows) {
        return false;
    }
    // Counts the rows the block accepted. With 3 rows and 0 accepted the call fails; with 1
    // accepted it succeeds. An empty result is success.
    size_t converted = 0;
    for (const auto& row : *rows) {
        converted += block(row) ? 1 : 0;
    }
    if (!rows->empty() && converted == 0) {
        DMSSetError(error, 2, "Failed to initialize data types from dictionaries");
        return false;
    }
    return true;
}

// Rows the block refuses count as damage. If no row is read and at least one was refused, the
// damage is logged and the caller sees neither a row nor an error.
void DMSDatabase::namedDataTypeReadingDamageAsNone(std::string_view table, std::string_view name,
                                                   int64_t code, std::string_view message, plat::Error* error,
                                                   const CreateDataType& block) {
    bool found = false;
    bool damaged = false;
    plat::Error readError;
    dataTypesFromTable(table, "name", plat::Value(std::string(name)), &readError, [&](const DMSRecord& row) {
        const bool read = block(row);
        found = found || read;
        damaged = damaged || !read;
        return read;
    });
    if (!found && damaged) {
        databaseMonitor().logWithLevel(1, code, std::string(message), plat::Value(std::string(name)));
        return;
    }
    // Otherwise a query or argument error is passed on. A read that found a row leaves the
    // caller's error untouched.
    if (error && !readError.domain.empty()) {
        *error = readError;
    }
}

bool DMSDatabase::insertDataType(bool, std::string_view table, plat::Error* error, const CreateDictionary& block) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for inserting") ||
        !DMSRequire(static_cast<bool>(block), error, 1, "Received nil block to create dictionary for inserting")) {
        return false;
    }
    // The row is built only after the arguments pass; an empty result is reported as an unknown
    // data type.
    auto row = block();
    if (!DMSRequire(row.has_value(), error, 2, "Failed to insert unknown data type") ||
        !openStore("Upsert record", error)) {
        return false;
    }
    return sqliteStore_->upsertRecord(*row, table, error);
}

// An update of an existing row is always allowed, but a new row only while the table holds fewer
// than tableLimit rows. With limit 1, one row present and no match, the call fails with "Table is
// full".
bool DMSDatabase::upsertDataType(bool hasObject, std::string_view table, std::string_view column,
                                 const plat::Value& value, int64_t tableLimit, plat::Error* error,
                                 const CreateDictionary& block) {
    if (!DMSRequire(hasObject, error, 1, "Received empty data type to upsert") ||
        !DMSRequire(!table.empty(), error, 1, "Received empty table name for checking upsert") ||
        !DMSRequire(static_cast<bool>(block), error, 1, "Received nil block to create dictionary for upserting") ||
        !openStore("Row count", error)) {
        return false;
    }
    auto matching = sqliteStore_->rowCount(table, column, value, error);
    if (!matching) {
        return false;
    }
    auto total = sqliteStore_->rowCount(table, error);
    if (!total) {
        return false;
    }
    if (!DMSRequire(*matching > 0 || *total < tableLimit, error, 2, "Failed to insert data type. Table is full")) {
        return false;
    }
    // Built only after the capacity check, so a refused upsert never builds the record.
    auto row = block();
    if (!DMSRequire(row.has_value(), error, 2, "Failed to insert/update unknown data type")) {
        return false;
    }
    return sqliteStore_->upsertRecord(*row, table, error);
}

bool DMSDatabase::updateDataType(bool hasObject, std::string_view table, std::string_view column,
                                 const plat::Value& value, plat::Error* error, const CreateDictionary& block) {
    if (!DMSRequire(hasObject, error, 1, "Received empty data type to update") ||
        !DMSRequire(!table.empty(), error, 1, "Received empty table name for updating") ||
        !DMSRequire(static_cast<bool>(block), error, 1, "Received nil block to create dictionary for updating") ||
        !openStore("Row count", error)) {
        return false;
    }
    auto matching = sqliteStore_->rowCount(table, column, value, error);
    if (!matching) {
        return false;
    }
    // Needs at least one matching row. Unlike upsertDataType, this never inserts.
    if (!DMSRequire(*matching > 0, error, 2, "Failed to update record. Item doesn't exist")) {
        return false;
    }
    auto row = block();
    if (!DMSRequire(row.has_value(), error, 2, "Failed to update unknown data type")) {
        return false;
    }
    return sqliteStore_->updateRecord(*row, table, column, value, error);
}

// App metadata.

std::optional<DMSAppMetadata> DMSDatabase::queryAppMetadata(plat::Error* error, std::string* damage) {
    // damage is cleared up front so that text left there always describes this read.
    std::optional<DMSAppMetadata> result;
    if (damage) {
        damage->clear();
    }
    // Refusing the only row makes dataTypesFromTable set an error. soundAppMetadata tells this
    // case apart by the damage text.
    dataTypesFromTable("app_metadata", "rowid", plat::Value("1"), error, [&](const DMSRecord& row) {
        const plat::Value* index = row.find("last_bundle_index");
        const plat::Value* end = row.find("last_bundle_end_timestamp");
        const plat::Value* start = row.find("last_bundle_start_timestamp");
        // A bundle index or time that the client never writes (no number, an index outside 0..2^31-1, a time
        // that no clock stamped, by the range every stored time has) is damage; read as one, the whole
        // sequence is unsound. 0 stands for no time.
        auto timeFault = [](const plat::Value& time) -> std::optional<std::string> {
            return time.doubleValue() == 0 ? std::nullopt
                                           : plat::storedTimeFault(time.doubleValue(), DMSLatestStoredTime());
        };
        std::optional<std::string> fault;
        if (!index || !index->isNumber()) {
            fault = "the last bundle's index is no number";
        } else if (auto bad = plat::storedNumberFault(index->doubleValue(), 0, std::numeric_limits<int32_t>::max())) {
            fault = "the last bundle's index " + *bad;
        } else if (!end || !end->isNumber()) {
            fault = "the last bundle's end time is no number";
        } else if (auto bad = timeFault(*end)) {
            fault = "the last bundle's end time is " + *bad;
        } else if (start && start->isNumber() && (bad = timeFault(*start))) {
            fault = "the last bundle's start time is " + *bad;
        }
        if (fault) {
            if (damage) {
                *damage = *fault;
            }
            return false;
        }
        double startValue = start && start->isNumber() ? start->doubleValue() : 0;
        // The cast cannot truncate, because the range check above passed.
        result = DMSAppMetadata::initWithLastBundleIndex(static_cast<int32_t>(index->integerValue()), startValue,
                                                         end->doubleValue());
        return result.has_value();
    });
    return result;
}

// Returns the stored row, no row, or a fresh zeroed one in place of a damaged row; damaged tells
// which of the last two.
std::optional<DMSAppMetadata> DMSDatabase::soundAppMetadata(plat::Error* error, bool* damaged) {
    if (damaged) {
        *damaged = false;
    }
    std::string damage;
    auto metadata = queryAppMetadata(error, &damage);
    // A read with no damage text is returned as it is, including an empty result with a query
    // error.
    if (metadata || damage.empty()) {
        return metadata;
    }
    // A bundle index or time that the client never writes (a damaged file) would fail every bundle, or go out
    // with the next one as a time no clock had: the bundle sequence starts over, the row's other values are
    // kept. Said whatever the logging settings, as a discarded database is.
    DMSReportDamagedValue(sqliteStore_ ? sqliteStore_->databasePath() : databasePath_, "the app metadata",
                          damage, "the bundle sequence starts over");
    if (damaged) {
        *damaged = true;
    }
    // Clears the error dataTypesFromTable set for the refused row. Callers such as
    // initializeAppMetadata would otherwise read it as a failed query.
    if (error) {
        *error = plat::Error();
    }
    return DMSAppMetadata::initWithLastBundleIndex(0, 0, 0);
}

// An update only: it fails with "Item doesn't exist" when row 1 is absent. Creating the row is
// left to initializeAppMetadata.
bool DMSDatabase::updateAppMetadata(const DMSAppMetadata& metadata, plat::Error* error) {
    return updateDataType(true, "app_metadata", "rowid", plat::Value("1"), error, [&] {
        return std::optional<DMSRecord>(DMSRecord{{"rowid", "1"},
                                                  {"last_bundle_index", int64_t{metadata.lastBundleIndex()}},
                                                  {"last_bundle_start_timestamp", metadata.lastBundleStartTimestamp()},
                                                  {"last_bundle_end_timestamp", metadata.lastBundleEndTimestamp()}});
    });
}
