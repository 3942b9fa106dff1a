// Raw events and the metadata records they share.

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

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

// Raw events and their metadata.

namespace {

// Cap on rows in raw_events_metadata, passed to upsertDataType on each new metadata.
constexpr int64_t kDatabaseMaxRawEventsMetadata = 100000;
// Number of raw events read at most in one page of rawEventsWithMetadataFingerprint.
constexpr int64_t kDatabaseRawEventsPageSize = 1000;

} // namespace

bool DMSDatabase::insertIfNotExistsRawEventMetadata(NANOMessageRef metadata, plat::Error* error) {
    auto encoding = databaseEncoding(metadata);
    // The pipeline stores the same header with event after event: its fingerprint is known without a digest.
    int64_t fingerprint = 0;
    // Only a byte-for-byte equal encoding reuses the cached fingerprint, so the cache never hands
    // out another header's fingerprint.
    if (encoding && *encoding == lastMetadataEncoding_) {
        fingerprint = lastMetadataFingerprint_;
    } else {
        // Without an encoding the digest is taken over empty data and the cache is left alone.
        fingerprint = dms_64LSBMD5(encoding ? *encoding : plat::Data());
        if (encoding) {
            lastMetadataEncoding_ = *encoding;
            lastMetadataFingerprint_ = fingerprint;
        }
    }
    // An existing fingerprint means the header is already stored: true without a write. Without an
    // encoding this check is skipped, and the upsert below logs and writes nothing.
    if (encoding) {
        if (!openStore("Row count", error)) {
            return false;
        }
        auto present = sqliteStore_->rowCount("raw_events_metadata", "metadata_fingerprint", plat::Value(fingerprint),
                                              error);
        if (!present) {
            return false;
        }
        if (*present > 0) {
            return true;
        }
    }
    return upsertDataType(metadata.get() != nullptr, "raw_events_metadata", "metadata_fingerprint",
                          plat::Value(fingerprint), kDatabaseMaxRawEventsMetadata, error,
                          [&]() -> std::optional<DMSRecord> {
                              if (!encoding) {
                                  databaseMonitor().logWithLevel(
                                      4, 12011,
                                      "Received empty measurement bundle metadata for getting dictionary "
                                      "representation");
                                  return std::nullopt;
                              }
                              return DMSRecord{{"metadata_fingerprint", fingerprint}, {"metadata", *encoding}};
                          });
}

// Returns null when no row has the fingerprint, the row or its metadata bytes are empty, or the
// bytes do not decode.
std::shared_ptr<DMSPBMeasurementBundle> DMSDatabase::queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                           plat::Error* error) {
    std::shared_ptr<DMSPBMeasurementBundle> bundle;
    dataTypesFromTable("raw_events_metadata", "metadata_fingerprint", plat::Value(fingerprint), error,
                       [&](const DMSRecord& row) {
                           if (row.empty()) {
                               databaseMonitor().logWithLevel(4, 12012,
                                                              "Received empty dictionary for getting measurement bundle");
                               return false;
                           }
                           const plat::Value* bytes = row.find("metadata");
                           if (!bytes || !bytes->isData() || bytes->asData().empty()) {
                               databaseMonitor().logWithLevel(
                                   4, 12013, "Event metadata should not be empty for getting measurement bundle");
                               return false;
                           }
                           bundle = DMSPBDecode<DMSPBMeasurementBundle>(bytes->asData());
                           return bundle != nullptr;
                       });
    return bundle;
}

bool DMSDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return false;
    }
    return sqliteStore_
        ->deleteRecords("raw_events_metadata", "metadata_fingerprint == ?", {plat::Value(fingerprint)}, error)
        .has_value();
}

// Removes metadata rows that no raw event refers to any more;
// deleteStaleRawEventsDataOlderThanMaxAge calls this after deleting events.
bool DMSDatabase::deleteUnusedRawEventsMetadata(plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return false;
    }
    return sqliteStore_
        ->deleteRecords("raw_events_metadata",
                        "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {}, error)
        .has_value();
}

bool DMSDatabase::insertRawEvent(const DMSEvent* event, int64_t metadataFingerprint, bool isRealtime,
                                 plat::Error* error) {
    // A null event is refused with error code 1 before anything is written.
    if (!DMSRequire(event != nullptr, error, 1, "Received empty event for inserting in the database")) {
        return false;
    }
    return insertDataType(true, "raw_events", error, [&]() -> std::optional<DMSRecord> {
        // The name has its own column. (A raw-event record of row ID 0 around an event always exists, so the
        // event is not copied into one just to be read.)
        DMSEventFields fields = event->protoEventFields();
        fields.name.reset();
        // A failed encoding yields no record, and insertDataType gets nothing to insert.
        auto data = DMSPBEventFromFields(fields)->protoBuffer();
        if (!data) {
            return std::nullopt;
        }
        return DMSRecord{{"name", event->name()},
                         {"timestamp", event->timestamp()},
                         {"metadata_fingerprint", metadataFingerprint},
                         {"data", std::move(*data)},
                         {"is_realtime", int64_t{isRealtime ? 1 : 0}}};
    });
}

std::optional<DMSRawEventData> DMSDatabase::rawEventDataFromDictionary(const DMSRecord* row, plat::Error* error) {
    // Treats a missing or null column as absent; it dereferences row, so it is only called after
    // the null check below.
    auto present = [row](const char* column) {
        const plat::Value* value = row->find(column);
        return value && !value->isNull() ? value : nullptr;
    };
    if (!DMSRequire(row != nullptr, error, 1, "Received empty dictionary for getting raw event data")) {
        return std::nullopt;
    }
    // Row ID, data and fingerprint must all be present, or the row is refused with code 1; data
    // that is not a blob or does not decode fails with code 2.
    const plat::Value* rowID = present("rowid");
    const plat::Value* data = present("data");
    const plat::Value* fingerprint = present("metadata_fingerprint");
    if (!DMSRequire(rowID != nullptr, error, 1, "Unable to find row ID in the database dictionary") ||
        !DMSRequire(data != nullptr, error, 1, "Unable to find event data in the database dictionary") ||
        !DMSRequire(fingerprint != nullptr, error, 1, "Unable to find event metadata in the database dictionary")) {
        return std::nullopt;
    }
    std::shared_ptr<DMSPBEvent> message;
    if (data->isData()) {
        message = DMSPBDecode<DMSPBEvent>(data->asData());
    }
    if (!DMSRequire(message != nullptr, error, 2, "Failed to parse event from data")) {
        return std::nullopt;
    }
    DMSEventFields fields = DMSEventFieldsFromMessage(message);
    const plat::Value* name = present("name");
    const plat::Value* timestamp = present("timestamp");
    std::string origin;
    plat::Dictionary parameters;
    // The "_o" parameter becomes the origin and must be a string; any other parameter is kept
    // under the first value it holds, checked in the order string, integer, double, and a
    // parameter with none of them is logged as 12015 and dropped.
    for (const DMSEventParamFields& param : fields.params) {
        std::string paramName = param.name.value_or("");
        if (paramName == "_o") {
            if (!DMSRequire(param.stringValue.has_value(), error, 2,
                            "Cannot create an event from database. Origin parameter is not a string")) {
                return std::nullopt;
            }
            origin = *param.stringValue;
        } else if (param.stringValue) {
            parameters.set(paramName, plat::Value(*param.stringValue));
        } else if (param.intValue) {
            parameters.set(paramName, plat::Value(*param.intValue));
        } else if (param.doubleValue) {
            parameters.set(paramName, plat::Value(*param.doubleValue));
        } else {
            databaseMonitor().logWithLevel(
                4, 12015, "Unknown event parameter type from converting an event from database. Event param name",
                DMSReadableParameterName(plat::Value(paramName)));
        }
    }
    if (!DMSRequire(!origin.empty(), error, 2, "Cannot create an event from database. Missing origin parameter")) {
        return std::nullopt;
    }
    // An event without a time of its own belongs to no hour's bundle, and one at or before 1970 makes a bundle
    // the queue refuses: either would stand in front of every later event for good. No clock writes one, nor
    // one past the latest time any clock is read at.
    if (!DMSRequire(timestamp && timestamp->isNumber(), error, 2,
                    "Cannot create an event from database. Timestamp is not a number") ||
        !DMSRequire(!plat::storedTimeFault(timestamp->doubleValue(), DMSLatestStoredTime()), error, 2,
                    "Cannot create an event from database. Timestamp is no time the event was logged at")) {
        return std::nullopt;
    }
    // The previous timestamp is stored in milliseconds and passed in seconds: 1500 becomes 1.5; a
    // name that is not a string becomes empty.
    auto event = DMSEvent::initWithOrigin(
        origin, false, name && name->isString() ? name->asString() : std::string(), timestamp->doubleValue(),
        static_cast<double>(fields.previousTimestampMillis.value_or(0)) / 1000, parameters);
    // A row ID that is not a number becomes -1 and such a fingerprint becomes 0.
    auto raw = DMSRawEventData::initWithRawEvent(event, rowID->isNumber() ? rowID->integerValue() : -1,
                                                 fingerprint->isNumber() ? fingerprint->integerValue() : 0);
    if (!DMSRequire(raw.has_value(), error, 2, "Failed to initialize raw event data from dictionary")) {
        return std::nullopt;
    }
    return raw;
}

std::optional<DMSRawEventsPage> DMSDatabase::rawEventsWithMetadataFingerprint(int64_t fingerprint, plat::Error* error,
                                                                             const DMSRecordFilter& eventFilter) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    // Takes the oldest events of the fingerprint, at most one page of 1000 in rowid order; without
    // a filter every row passes.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        {plat::Value(fingerprint), plat::Value(kDatabaseRawEventsPageSize)}, error,
        eventFilter ? eventFilter : DMSRecordFilter([](uint32_t, const DMSRecord&) { return true; }));
    if (!rows) {
        return std::nullopt;
    }
    DMSRawEventsPage page;
    page.events.reserve(rows->size());
    for (const DMSRecord& row : *rows) {
        // Errors are not passed on per row: an unreadable row is listed by its row ID for the
        // caller, and one whose row ID is not a number is skipped without a trace.
        if (auto raw = rawEventDataFromDictionary(&row, nullptr)) {
            page.events.push_back(std::move(*raw));
        } else if (const plat::Value* rowID = row.find("rowid"); rowID && rowID->isNumber()) {
            page.unreadableRowIDs.push_back(rowID->integerValue());
        }
    }
    return page;
}

std::optional<bool> DMSDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint, plat::Error* error) {
    return boolForQuery(
                                "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                                {plat::Value(fingerprint)}, error);
}

std::optional<bool> DMSDatabase::isRawEventsTableEmpty(plat::Error* error) {
    // True when the table has no rows.
    return boolForQuery( "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<bool> DMSDatabase::containsRealtimeRawEventsWithError(plat::Error* error) {
    return boolForQuery(
                                "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {}, error);
}

std::optional<double> DMSDatabase::queryLatestRawEventTime(plat::Error* error) {
    // Only numbers: SQLite orders any text after every number, and one damaged time would hide the latest.
    return doubleForQuery("SELECT MAX(timestamp) FROM raw_events WHERE typeof(timestamp) IN ('integer', 'real')",
                          error);
}

std::optional<int64_t> DMSDatabase::nextMetadataFingerprintToProcess(plat::Error* error) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    // In SQLite a bare column next to MIN comes from the row that holds the minimum, so this gives
    // the fingerprint of the oldest raw event; an empty table still gives one row, with nulls.
    auto rows = sqliteStore_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
    if (!rows) {
        return std::nullopt;
    }
    if (!DMSRequire(rows->size() == 1, error, 2, "Only one event metadata should be processed")) {
        return std::nullopt;
    }
    const plat::Value* fingerprint = (*rows)[0].find("metadata_fingerprint");
    if (fingerprint && !fingerprint->isNull() && !fingerprint->isInteger()) {
        // A raw event whose fingerprint is no integer (a damaged file) belongs to no metadata. As the oldest
        // it would stand in front of every later event, and nothing would be bundled again: such events go.
        auto dropped =
            sqliteStore_->deleteRecords("raw_events", "typeof(metadata_fingerprint) != 'integer'", {}, error);
        if (!dropped) {
            return std::nullopt;
        }
        databaseMonitor().logWithLevel(
            1, 12057, "Data loss. Raw events whose metadata fingerprint is no integer were deleted. Count",
            plat::Value(*dropped));
        return nextMetadataFingerprintToProcess(error);
    }
    // An empty table gives a null fingerprint, and so none, as a failed query does; only the error
    // tells them apart.
    if (!fingerprint || !fingerprint->isInteger()) {
        return std::nullopt;
    }
    return fingerprint->integerValue();
}

std::optional<int64_t> DMSDatabase::deleteRawEventsWithMetadataFingerprint(int64_t fingerprint, plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return std::nullopt;
    }
    // Returns the number of deleted events.
    return sqliteStore_->deleteRecords("raw_events", "metadata_fingerprint == ?", {plat::Value(fingerprint)}, error);
}

bool DMSDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return false;
    }
    // The given row ID is deleted too: every row up to and including it goes.
    return sqliteStore_->deleteRecords("raw_events", "rowid <= ?", {plat::Value(rowID)}, error).has_value();
}

std::optional<int64_t> DMSDatabase::deleteRawEventsOverAbsoluteLimit(plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return std::nullopt;
    }
    // One less than the configured maximum stays: with a maximum of 1000 and rowids 1 to 1500, the
    // span is 1500 > 999 and the 501 oldest events are deleted.
    int64_t keep = int64_t{DMSMeasurement::remoteConfig().maxEventsStored()} - 1;
    // Row IDs are unique, so a span of row IDs within the limit holds no more rows than that: nothing to
    // delete, and the DELETE's walk over the newest rows is spared. (Each bound alone is one index lookup; both
    // in one aggregate would scan the table.)
    plat::Error spanError;
    auto span = sqliteStore_->numberForQuery("SELECT (SELECT max(rowid) FROM raw_events) - (SELECT min(rowid) FROM raw_events) + 1", {}, &spanError);
    if (!span) {
        // With no error set, an empty result comes from the NULL bounds of an empty table.
        if (spanError.code != 0) {
            if (error) {
                *error = spanError;
            }
            return std::nullopt;
        }
        return 0; // no raw events
    }
    if (span->integerValue() <= keep) {
        return 0;
    }
    return sqliteStore_->deleteRecords(
        "raw_events", "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {plat::Value(keep)}, error);
}

bool DMSDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, double now, plat::Error* error) {
    // A negative age is refused with code 1 before the store is opened.
    if (!DMSRequire(maxAge >= 0, error, 1, "Cannot delete stale raw events given negative time period") ||
        !openStore("Delete records with condition", error)) {
        return false;
    }
    // The first open is made once per install: lost, it is never made again (the first-open property stays).
    auto deleted =
        deleteRowsOlderThan("raw_events", "timestamp", maxAge, now, "raw event", "name = '_f'", {}, error);
    if (!deleted) {
        return false;
    }
    // Metadata is only swept when events were deleted, since otherwise no metadata can have lost
    // its last event.
    return *deleted == 0 || deleteUnusedRawEventsMetadata(error);
}
