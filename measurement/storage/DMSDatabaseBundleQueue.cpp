// The upload queue of bundles, and the purge of stale raw events and bundles.

#include "measurement/storage/DMSDatabase.hpp"

#include "core/DVUGzip.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSMessageFields.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "measurement/storage/DMSDatabaseRows.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

// The bundle queue.

namespace {

// Cap for retry_count, equal to the largest int32_t, so the count copied onto the bundle's 32-bit
// retry field always fits.
constexpr int64_t kDatabaseRetryLimit = 2147483647;

// "rowid IN (?,?,?)" with one placeholder per ID; none (and the error set) for an empty list or an element
// that is no number.
std::optional<std::string> databaseRowIDCondition(const plat::Array& rowIDs, plat::Error* error) {
    // Three numeric IDs give "rowid IN (?,?,?)". Callers bind the same array as the parameters, so
    // the number of placeholders matches by construction.
    if (!DMSRequire(!rowIDs.empty(), error, 1, "Received empty row IDs to process")) {
        return std::nullopt;
    }
    std::string marks;
    for (const plat::Value& rowID : rowIDs) {
        if (!DMSRequire(rowID.isNumber(), error, 1, "Received invalid type for row ID to process")) {
            return std::nullopt;
        }
        marks += marks.empty() ? "?" : ",?";
    }
    return "rowid IN (" + marks + ")";
}

} // namespace

// Validates, in order, the encoding, a non-empty App ID and a positive end time, each failing with
// code 1. It may then run the stale-data purge before storing the gzipped encoding in the queue
// table.
bool DMSDatabase::insertBundle(NANOMessageRef bundle, bool isRealtime, plat::Error* error) {
    auto encoding = databaseEncoding(bundle);
    if (!DMSRequire(encoding.has_value(), error, 1, "Failed to insert nil bundle")) {
        return false;
    }
    auto appID = NANOGetString(bundle, DMSPBMeasurementBundle::kAppID);
    if (!DMSRequire(appID && !appID->empty(), error, 1, "Failed to insert bundle without App ID")) {
        return false;
    }
    int64_t endMillis = NANOGetInt64(bundle, DMSPBMeasurementBundle::kEndTimestampMillis);
    if (!DMSRequire(endMillis > 0, error, 1, "Failed to insert bundle without valid timestamp")) {
        return false;
    }
    // maybeDeleteStaleData returns optional<bool>, and ! tests only whether it holds a value. So
    // false (purge not due) lets the insert continue, and only nullopt (purge failed) stops it.
    if (!maybeDeleteStaleData(error)) {
        return false;
    }
    // Milliseconds become fractional seconds, e.g. 5500 ms gives 5.5. This value is both compared
    // with plat::Clock::now() and stored as bundle_end_timestamp.
    double endTimestamp = static_cast<double>(endMillis) / 1000;
    // A bundle older than the maximum queue time is only logged and is still stored; a later age
    // purge may remove it.
    if (plat::Clock::now() - endTimestamp > DMSMeasurement::remoteConfig().maxQueueTime()) {
        databaseMonitor().logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
    }
    plat::Error compressionError;
    auto compressed = dvu_dataByGzippingData(*encoding, &compressionError);
    // An empty compressed result fails just like a missing one, and the store is not opened in
    // either case.
    if (!compressed || compressed->empty()) {
        DMSSetError(error, 2, "Failed to compress bundle");
        databaseMonitor().logWithLevel(1, 12017, "Cannot compress data. Error", compressionError);
        return false;
    }
    databaseMonitor().logWithLevel(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));
    if (!openStore("Upsert record", error)) {
        return false;
    }
    return sqliteStore_->upsertRecord({{"bundle_end_timestamp", endTimestamp},
                                       {"data", std::move(*compressed)},
                                       {"is_realtime", int64_t{isRealtime ? 1 : 0}},
                                       {"retry_count", int64_t{NANOGetInt32(bundle, DMSPBMeasurementBundle::kRetryCount)}}},
                                      "queue", error);
}

// Returns the decoded bundle with its row ID. It returns nullopt for an empty row, an unusable
// rowid, or data that cannot be inflated or parsed.
std::optional<DMSQueuedBundle> DMSDatabase::queuedBundleFromRow(const DMSRecord& row) {
    if (row.empty()) {
        databaseMonitor().logWithLevel(1, 12052, "Cannot process empty rowData");
        return std::nullopt;
    }
    const plat::Value* rowID = row.find("rowid");
    const plat::Value* data = row.find("data");
    std::shared_ptr<DMSPBMeasurementBundle> bundle;
    std::string fault;
    // fault collects a short reason for the damage report: "no data", the inflate error, or the
    // text DMSPBDecode writes.
    if (!data || !data->isData() || data->asData().empty()) {
        databaseMonitor().logWithLevel(1, 12049, "Cannot decompress an empty bundle data");
        fault = "no data";
    } else {
        plat::Error inflateError;
        auto inflated = dvu_dataByInflatingGzippedData(data->asData(), &inflateError);
        if (!inflated) {
            databaseMonitor().logWithLevel(1, 12050, "Cannot decompress data. Error", inflateError);
            fault = "no gzip stream: " + inflateError.localizedDescription();
        } else if (!(bundle = DMSPBDecode<DMSPBMeasurementBundle>(*inflated, &fault))) {
            databaseMonitor().logWithLevel(1, 12051, "Unable to parse bundle from decompressed data");
        }
    }
    // Without a numeric rowid the row cannot be addressed, so nothing is deleted or reported for
    // it.
    if (!rowID || !rowID->isNumber()) {
        return std::nullopt;
    }
    if (!bundle) {
        // Kept, it would be read again at every read (one of many small submessages at the cost of its memory
        // and seconds) and, at the head of the queue, hold back every upload until the age purge.
        if (sqliteStore_) {
            // Passing nullptr as the error means a failed delete is not reported to the caller and
            // does not stop the report below.
            sqliteStore_->deleteRecords("queue", "rowid = ?", {*rowID}, nullptr);
            DMSReportDamagedValue(sqliteStore_->databasePath(),
                                  "the queued bundle of row " + std::to_string(rowID->integerValue()), fault,
                                  "it is dropped");
        }
        return std::nullopt;
    }
    const plat::Value* retryCount = row.find("retry_count");
    // Only a positive stored count is copied onto the bundle, clamped to kDatabaseRetryLimit
    // before the narrowing cast. A zero, NULL or non-numeric column leaves the bundle's own value.
    if (retryCount && retryCount->isNumber() && retryCount->integerValue() > 0) {
        NANOSetInt32(bundle, DMSPBMeasurementBundle::kRetryCount,
                     static_cast<int32_t>(std::min<int64_t>(retryCount->integerValue(), kDatabaseRetryLimit)));
    }
    return DMSQueuedBundle{std::move(bundle), rowID->integerValue()};
}

// Runs the query, decodes each row and skips the rows queuedBundleFromRow refuses; it also deletes
// those rows when they have a rowid. A negative sizeLimit turns the size check off.
std::optional<std::vector<DMSQueuedBundle>> DMSDatabase::queuedBundlesForQuery(std::string_view query,
                                                                                 const plat::Array& parameters,
                                                                                 int64_t sizeLimit,
                                                                                 plat::Error* error) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    auto rows = sqliteStore_->recordsForQuery(query, parameters, error);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<DMSQueuedBundle> bundles;
    int64_t total = 0;
    for (const DMSRecord& row : *rows) {
        auto queued = queuedBundleFromRow(row);
        if (!queued) {
            continue;
        }
        // Sizes are the decoded protobuf encodings, not the gzipped blobs in the table. The first
        // bundle is always taken, even if it alone exceeds the limit. With a limit of 100, sizes
        // 60 then 50 give one bundle, since 60 + 50 > 100 stops before the second. A first bundle
        // of 150 is taken and then ends the loop.
        if (sizeLimit >= 0) {
            auto encoding = queued->bundle->protoBuffer();
            int64_t size = encoding ? static_cast<int64_t>(encoding->size()) : 0;
            if (!bundles.empty() && total + size > sizeLimit) {
                break;
            }
            total += size;
        }
        bundles.push_back(std::move(*queued));
        if (sizeLimit >= 0 && total > sizeLimit) {
            break;
        }
    }
    return bundles;
}

std::optional<std::vector<DMSQueuedBundle>> DMSDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                     int64_t sizeLimit,
                                                                                     plat::Error* error) {
    // Bundles come oldest end time first. A negative sizeLimit is raised to 0 here, which returns
    // only the first bundle unless it encodes to zero bytes.
    return queuedBundlesForQuery("SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?",
                                 {plat::Value(countLimit)}, std::max<int64_t>(sizeLimit, 0), error);
}

std::optional<std::vector<DMSQueuedBundle>> DMSDatabase::queryBundlesWithRowIDs(const plat::Array& rowIDs,
                                                                                plat::Error* error) {
    auto condition = databaseRowIDCondition(rowIDs, error);
    if (!condition) {
        return std::nullopt;
    }
    // The same array supplies the placeholders' values, and -1 turns the size limit off.
    return queuedBundlesForQuery("SELECT rowid, data, retry_count FROM queue WHERE " + *condition, rowIDs, -1, error);
}

bool DMSDatabase::deleteBundlesWithRowIDs(const plat::Array& rowIDs, plat::Error* error) {
    auto condition = databaseRowIDCondition(rowIDs, error);
    if (!condition ||
        !openStore("Delete records with condition", error)) {
        return false;
    }
    // The row IDs are bound in the order of the placeholders databaseRowIDCondition wrote.
    return sqliteStore_->deleteRecords("queue", *condition, rowIDs, error).has_value();
}

bool DMSDatabase::incrementRetryCounterForBundlesWithIDs(const plat::Array& rowIDs, plat::Error* error) {
    if (!DMSRequire(!rowIDs.empty(), error, 1, "Failed to increment retry counter")) {
        return false;
    }
    // This checks the whole queue, not only the given rows, and it only logs. Rows already at the
    // limit are left as they are by the capped increment below.
    auto atLimit = boolForQuery(
                                        "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                                        {plat::Value(kDatabaseRetryLimit)}, error);
    if (!atLimit) {
        return false;
    }
    if (*atLimit) {
        databaseMonitor().logWithLevel(1, 12054,
                                       "The number of upload retries exceeds the limit. Will remain unchanged.");
    }
    auto condition = databaseRowIDCondition(rowIDs, error);
    if (!condition) {
        return false;
    }
    // Rows queued before the counter column existed hold NULL there, which neither compares nor counts up.
    const std::string unset = "UPDATE queue SET retry_count = 0 WHERE retry_count IS NULL AND " + *condition;
    sqlite3_stmt* statement = sqliteStore_->statementForQuery(unset, rowIDs, error);
    if (!statement) {
        return false;
    }
    const int stepped = sqlite3_step(statement);
    // The statement is cleaned up before the step result is checked, so it is released on both
    // paths.
    sqliteStore_->cleanUpStatement(statement, unset);
    if (stepped != SQLITE_DONE) {
        sqliteStore_->setDatabaseError(error, "increase records value");
        return false;
    }
    // Parameters follow the placeholder order: the row IDs for the IN list, then the limit for
    // retry_count < ?. For IDs 4 and 7 the condition is "rowid IN (?,?) AND retry_count < ?" with
    // the values 4, 7, 2147483647.
    plat::Array parameters = rowIDs;
    parameters.push_back(plat::Value(kDatabaseRetryLimit));
    return sqliteStore_->increaseColumn("retry_count", 1, "queue", *condition + " AND retry_count < ?", parameters,
                                        error);
}

std::optional<bool> DMSDatabase::isQueuedBundleTableEmpty(plat::Error* error) {
    // True when the queue has no row at all.
    return boolForQuery( "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

std::optional<bool> DMSDatabase::containsRealtimeBundlesWithError(plat::Error* error) {
    return boolForQuery( "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)",
                                {}, error);
}

std::optional<double> DMSDatabase::queryLatestBundleTime(plat::Error* error) {
    // Only numbers: SQLite orders any text after every number, and one damaged time would hide the latest.
    return doubleForQuery(
        "SELECT MAX(bundle_end_timestamp) FROM queue WHERE typeof(bundle_end_timestamp) IN ('integer', 'real')", error);
}

// There are three outcomes: false when the purge interval has not passed, nullopt when a purge
// step failed, and true when both purges ran.
std::optional<bool> DMSDatabase::maybeDeleteStaleData(plat::Error* error) {
    double now = plat::Clock::now();
    double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : lastDeleteStaleDataTimestamp_;
    DMSRemoteConfig& settings = DMSMeasurement::remoteConfig();
    // fabs makes a clock moved backwards count too. With an interval of 3600 and last at 10000,
    // now at 12000 gives 2000 and no purge, while now at 5000 gives 5000 and purges.
    if (std::fabs(now - last) <= settings.databaseDeleteStaleBundlesInterval()) {
        return false;
    }
    double maxAge = settings.maxQueueTime();
    // Raw events are purged first; if that fails, the bundle purge is not attempted.
    if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, now, error) ||
        !deleteStaleBundlesOlderThanMaxAge(maxAge, now, error)) {
        return std::nullopt;
    }
    // Inside a transaction the purge counts only once committed: a rollback brings the rows back, and they
    // must not wait a whole interval for the next purge.
    sqliteStore_->runAfterCommit([this, now] {
        if (persistedConfig_) {
            persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
        } else {
            lastDeleteStaleDataTimestamp_ = now;
        }
    });
    return true;
}

bool DMSDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, double now, plat::Error* error) {
    // A maxAge below zero is refused with code 1 before the store is opened.
    if (!DMSRequire(maxAge >= 0, error, 1, "Cannot delete stale bundles after negative time period") ||
        !openStore("Delete records with condition", error)) {
        return false;
    }
    // The first open is made once per install: lost, it is never made again (the first-open property stays).
    auto firstOpens = staleQueuedFirstOpenRowIDs(maxAge, now, error);
    if (!firstOpens) {
        return false;
    }
    // Builds "rowid IN (?,?)" with one mark per kept row ID. When there are none, kept stays
    // empty, which deleteRowsOlderThan reads as nothing to keep.
    std::string kept;
    for (std::size_t i = 0; i < firstOpens->size(); ++i) {
        kept += kept.empty() ? "rowid IN (?" : ",?";
    }
    if (!kept.empty()) {
        kept += ")";
    }
    return deleteRowsOlderThan("queue", "bundle_end_timestamp", maxAge, now, "queued bundle", kept,
                               *firstOpens, error)
        .has_value();
}

// Selects rows with the same age test that deleteRowsOlderThan applies. It returns the rowids of
// those whose bundle contains an event named "_f".
std::optional<plat::Array> DMSDatabase::staleQueuedFirstOpenRowIDs(double maxAge, double now,
                                                                   plat::Error* error) {
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, data FROM queue WHERE cast(? as REAL) - bundle_end_timestamp > cast(? as REAL)",
        {plat::Value(now), plat::Value(maxAge)}, error);
    if (!rows) {
        return std::nullopt;
    }
    plat::Array rowIDs;
    for (const DMSRecord& row : *rows) {
        const plat::Value* rowID = row.find("rowid");
        const plat::Value* data = row.find("data");
        // Rows without a numeric rowid or blob data are skipped, so they are not protected from
        // the purge.
        if (!rowID || !rowID->isNumber() || !data || !data->isData()) {
            continue;
        }
        // A row that cannot be read goes with the purge; the reads drop it with its line anyway.
        auto inflated = dvu_dataByInflatingGzippedData(data->asData());
        std::string fault;
        auto bundle = inflated ? DMSPBDecode<DMSPBMeasurementBundle>(*inflated, &fault) : nullptr;
        auto events = bundle
                          ? NANOGetArray(bundle, DMSPBMeasurementBundle::kEvents, &DMSPBEvent::messageClass())
                          : std::nullopt;
        // The break stops at the first match, so each row's ID is added at most once.
        for (const plat::Value& event : events.value_or(plat::Array{})) {
            if (NANOGetString(std::static_pointer_cast<NANOMessage>(event.asObject()), DMSPBEvent::kName) ==
                std::optional<std::string>("_f")) {
                rowIDs.push_back(*rowID);
                break;
            }
        }
    }
    return rowIDs;
}

// Deletes in two steps and returns the total. First it removes rows whose time lies past
// DMSLatestStoredTime(), then rows older than maxAge that the kept condition does not match.
std::optional<int64_t> DMSDatabase::deleteRowsOlderThan(std::string_view table, std::string_view column,
                                                        double maxAge, double now, std::string_view what,
                                                        std::string_view kept,
                                                        const plat::Array& keptParameters,
                                                        plat::Error* error) {
    const std::string name(column);
    auto damaged = sqliteStore_->deleteRecords(table, name + " > cast(? as REAL)",
                                               {plat::Value(DMSLatestStoredTime())}, error);
    if (!damaged) {
        return std::nullopt;
    }
    // With now at 1000 and maxAge 300, a row stamped 600 is 400 old and deleted, while one stamped
    // 800 is 200 old and stays.
    std::string aged = "cast(? as REAL) - " + name + " > cast(? as REAL)";
    plat::Array parameters{plat::Value(now), plat::Value(maxAge)};
    if (!kept.empty()) {
        // The kept parameters are appended after now and maxAge because their placeholders come
        // after those two in the condition.
        aged += " AND NOT (" + std::string(kept) + ")";
        parameters.insert(parameters.end(), keptParameters.begin(), keptParameters.end());
    }
    auto old = sqliteStore_->deleteRecords(table, aged, parameters, error);
    if (!old) {
        return std::nullopt;
    }
    if (*damaged > 0 || *old > 0) {
        // Reports wait for the commit. The lambda copies the path, the label and the counts, so
        // when it runs it does not depend on the store or the caller's strings.
        sqliteStore_->runAfterCommit([path = sqliteStore_->databasePath(), what = std::string(what),
                                      damaged = *damaged, old = *old, maxAge] {
            auto rows = [&what](int64_t count) {
                // Pluralizes the label: 1 gives "1 queued bundle", 2 gives "2 queued bundles".
                return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
            };
            if (damaged > 0) {
                DMSReportDamagedValue(path, "the time of " + rows(damaged), "past any time a clock stamps",
                                      "dropped");
            }
            if (old > 0) {
                // maxAge is truncated to whole seconds for the message.
                plat::printStandardError(
                    "[measurement] " + rows(old) + " in " + path + " stamped more than " +
                    std::to_string(static_cast<int64_t>(maxAge)) + " s before the clock " +
                    (old == 1 ? "is" : "are") + " dropped unsent");
            }
        });
    }
    return *damaged + *old;
}
