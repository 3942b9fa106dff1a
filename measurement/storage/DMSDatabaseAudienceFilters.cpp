// The audience filters and their results.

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
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

// Audience filters and results.

namespace {

// Audience and filter IDs are 32-bit; anything else in the column is no ID.
std::optional<int32_t> databaseInt32Column(const DMSRecord& row, const char* column) {
    const plat::Value* value = row.find(column);
    if (!value || !value->isNumber()) {
        return std::nullopt;
    }
    int64_t number = value->integerValue();
    // The column holds a 64-bit integer, so a value outside the 32-bit range, such as 2147483648,
    // counts as no ID instead of being truncated into a different one.
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(number);
}

// What differs between the event and the property filters: their table, name column and texts.
struct DatabaseFilterKind {
    const char* table;
    const char* nameColumn;
    // Error text set with code 1 when a lookup is asked for an empty name.
    const char* emptyNameQuery;
    // Each code field is logged at level 4 together with the text field that follows it:
    // emptyRowCode with emptyRow, emptyNameCode with emptyName, emptyDataCode with emptyData.
    int64_t emptyRowCode;
    const char* emptyRow;
    // Error texts set with code 1 when an update or a delete receives an empty vector.
    const char* emptyUpdate;
    int64_t emptyNameCode;
    const char* emptyName;
    int64_t emptyDataCode;
    const char* emptyData;
    const char* emptyDelete;
};

// Initialized by position, so the strings and codes must stay in the order of the fields of
// DatabaseFilterKind. A new field needs a value at the same place here and in
// kDatabasePropertyFilters.
const DatabaseFilterKind kDatabaseEventFilters{
    "event_filters",
    "event_name",
    "Received empty event name for getting event filters",
    12025,
    "Received empty dictionary for getting event filter",
    "Received empty event filters to update",
    12027,
    "Received event filter with empty event name for getting dictionary representation",
    12028,
    "Received event filter with empty data for getting dictionary representation",
    "Received empty event filters to delete"};

const DatabaseFilterKind kDatabasePropertyFilters{
    "property_filters",
    "property_name",
    "Received empty property name for getting property filters",
    12029,
    "Received empty dictionary for getting property filter",
    "Received empty property filters to update",
    12031,
    "Received property filter with empty property name for getting dictionary representation",
    12032,
    "Received property filter with empty data for getting dictionary representation",
    "Received empty property filters to delete"};

// Chosen at compile time: DMSEventFilter yields its event name, and every other type must provide
// propertyName(). The returned reference points into the filter, so it is valid only while the
// filter lives.
template <class Filter> const std::string& databaseFilterName(const Filter& filter) {
    if constexpr (std::is_same_v<Filter, DMSEventFilter>) {
        return filter.eventName();
    } else {
        return filter.propertyName();
    }
}

// Rejects an empty name with error code 1 before touching the database, then reads every row whose
// name column equals name and builds one Filter per row. The callback's return value reports
// whether that row became a filter. The vector is returned only when dataTypesFromTable reports
// success; otherwise the result is nullopt with whatever error the read set.
template <class Filter>
std::optional<std::vector<Filter>> databaseFiltersForName(DMSDatabase& database, const DatabaseFilterKind& kind,
                                                          std::string_view name, plat::Error* error) {
    if (!DMSRequire(!name.empty(), error, 1, kind.emptyNameQuery)) {
        return std::nullopt;
    }
    std::vector<Filter> filters;
    bool read = database.dataTypesFromTable(kind.table, kind.nameColumn, plat::Value(std::string(name)), error,
                                            [&](const DMSRecord& row) {
                                                // An empty row is logged with the kind's own code
                                                // before it is refused. Rows with missing columns,
                                                // below, are refused without a log.
                                                if (row.empty()) {
                                                    databaseMonitor().logWithLevel(4, kind.emptyRowCode, kind.emptyRow);
                                                    return false;
                                                }
                                                auto audienceID = databaseInt32Column(row, "audience_id");
                                                auto filterID = databaseInt32Column(row, "filter_id");
                                                const plat::Value* filterName = row.find(kind.nameColumn);
                                                const plat::Value* data = row.find("data");
                                                // A row needs both IDs in 32-bit range, a text name
                                                // and a byte-blob data column. Any other shape
                                                // refuses the row.
                                                if (!audienceID || !filterID || !filterName || !filterName->isString() ||
                                                    !data || !data->isData()) {
                                                    return false;
                                                }
                                                filters.emplace_back(*audienceID, *filterID, filterName->asString(),
                                                                     data->asData());
                                                return true;
                                            });
    if (!read) {
        return std::nullopt;
    }
    return filters;
}

template <class Filter>
bool databaseUpdateFilters(const DMSDatabase& database, const DatabaseFilterKind& kind,
                           const std::vector<Filter>& filters, plat::Error* error) {
    // An empty vector is refused with error code 1 before any store is opened.
    if (!DMSRequire(!filters.empty(), error, 1, kind.emptyUpdate)) {
        return false;
    }
    DMSSqliteStore* store = database.openStore("Upsert record", error);
    if (!store) {
        return false;
    }
    // Each filter is checked just before its own upsert. When a later filter is refused, the
    // earlier ones have already been written and false is returned.
    for (const Filter& filter : filters) {
        const std::string& name = databaseFilterName(filter);
        // The log says which part is empty, checking the name first, so a filter with both parts
        // empty logs only the name code. The error always carries code 2 and the same generic
        // text.
        if (name.empty()) {
            databaseMonitor().logWithLevel(4, kind.emptyNameCode, kind.emptyName);
        } else if (filter.data().empty()) {
            databaseMonitor().logWithLevel(4, kind.emptyDataCode, kind.emptyData);
        }
        if (!DMSRequire(!name.empty() && !filter.data().empty(), error, 2, "Failed to insert/update unknown data type")) {
            return false;
        }
        // The 32-bit IDs are widened to int64_t for the record's integer values. The name goes
        // under the kind's own column, so one row layout serves both tables.
        DMSRecord row{{"audience_id", int64_t{filter.audienceID()}},
                      {"filter_id", int64_t{filter.filterID()}},
                      {kind.nameColumn, name},
                      {"data", filter.data()}};
        if (!store->upsertRecord(row, kind.table, error)) {
            return false;
        }
    }
    return true;
}

template <class Filter>
bool databaseDeleteFilters(const DMSDatabase& database, const DatabaseFilterKind& kind,
                           const std::vector<Filter>& filters, plat::Error* error) {
    if (!DMSRequire(!filters.empty(), error, 1, kind.emptyDelete)) {
        return false;
    }
    DMSSqliteStore* store = database.openStore("Delete records with condition", error);
    if (!store) {
        return false;
    }
    // The IDs are integers of ours, never text from outside, so they can stand in the statement.
    std::string condition;
    // Builds one OR term per filter. For example, filters (3,7) and (3,8) give "(audience_id=3 AND
    // filter_id=7) OR (audience_id=3 AND filter_id=8)"; a repeated filter just repeats its term.
    for (const Filter& filter : filters) {
        condition += (condition.empty() ? "" : " OR ") + std::string("(audience_id=") +
                     std::to_string(filter.audienceID()) + " AND filter_id=" + std::to_string(filter.filterID()) + ")";
    }
    // Success depends only on whether a count came back, so deleting filters that match no row
    // still returns true.
    return store->deleteRecords(kind.table, condition, {}, error).has_value();
}

// A row without a valid 32-bit audience_id is refused without a log; only a fully empty row is
// logged, with code 12033.
std::optional<DMSFilterResult> databaseFilterResultFromRow(const DMSRecord& row) {
    if (row.empty()) {
        databaseMonitor().logWithLevel(4, 12033, "Received empty dictionary for getting filter result");
        return std::nullopt;
    }
    auto audienceID = databaseInt32Column(row, "audience_id");
    if (!audienceID) {
        return std::nullopt;
    }
    // A missing current_results column becomes empty data, while previous_results stays optional
    // and is absent when the column is missing.
    return DMSFilterResult(*audienceID, databaseBytesColumn(row, "current_results").value_or(plat::Data()),
                           databaseBytesColumn(row, "previous_results"));
}

} // namespace

std::optional<std::vector<int32_t>> DMSDatabase::allAudienceIDs(plat::Error* error) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    // UNION removes duplicates, so an audience with both event and property filters appears once.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<int32_t> audienceIDs;
    for (const DMSRecord& row : *rows) {
        auto audienceID = databaseInt32Column(row, "audience_id");
        // One row whose audience_id is missing or outside 32 bits fails the whole call with error
        // code 1 and discards the IDs gathered so far.
        if (!DMSRequire(audienceID.has_value(), error, 1, "Received nil audience ID for querying all audience IDs")) {
            return std::nullopt;
        }
        audienceIDs.push_back(*audienceID);
    }
    return audienceIDs;
}

std::optional<std::vector<DMSEventFilter>> DMSDatabase::eventFiltersForEventName(std::string_view eventName,
                                                                                 plat::Error* error) {
    return databaseFiltersForName<DMSEventFilter>(*this, kDatabaseEventFilters, eventName, error);
}

std::optional<std::vector<DMSPropertyFilter>> DMSDatabase::propertyFiltersForPropertyName(std::string_view propertyName,
                                                                                          plat::Error* error) {
    return databaseFiltersForName<DMSPropertyFilter>(*this, kDatabasePropertyFilters, propertyName, error);
}

bool DMSDatabase::updateEventFilters(const std::vector<DMSEventFilter>& filters, plat::Error* error) {
    return databaseUpdateFilters(*this, kDatabaseEventFilters, filters, error);
}

bool DMSDatabase::updatePropertyFilters(const std::vector<DMSPropertyFilter>& filters, plat::Error* error) {
    return databaseUpdateFilters(*this, kDatabasePropertyFilters, filters, error);
}

bool DMSDatabase::deleteEventFilters(const std::vector<DMSEventFilter>& filters, plat::Error* error) {
    return databaseDeleteFilters(*this, kDatabaseEventFilters, filters, error);
}

bool DMSDatabase::deletePropertyFilters(const std::vector<DMSPropertyFilter>& filters, plat::Error* error) {
    return databaseDeleteFilters(*this, kDatabasePropertyFilters, filters, error);
}

bool DMSDatabase::deleteAllEventFilters(plat::Error* error) {
    // Because of short-circuit order, the delete runs only after the store has opened.
    return openStore("Delete all records", error) &&
           sqliteStore_->deleteAllRecords("event_filters", error);
}

bool DMSDatabase::deleteAllPropertyFilters(plat::Error* error) {
    return openStore("Delete all records", error) &&
           sqliteStore_->deleteAllRecords("property_filters", error);
}

std::optional<std::map<int32_t, DMSFilterResult>> DMSDatabase::allFilterResults(plat::Error* error) {
    std::map<int32_t, DMSFilterResult> results;
    // Each readable row is stored under its audience ID. With insert_or_assign, a second row for
    // the same ID replaces the first. A row that yields no result makes the callback return false.
    bool read = allDataTypesFromTable("audience_filter_values", -1, error, [&](const DMSRecord& row) {
        auto result = databaseFilterResultFromRow(row);
        if (result) {
            results.insert_or_assign(result->audienceID(), std::move(*result));
        }
        return result.has_value();
    });
    if (!read) {
        return std::nullopt;
    }
    return results;
}

std::optional<DMSFilterResult> DMSDatabase::filterResultForAudienceID(int32_t audienceID, plat::Error* error) {
    std::optional<DMSFilterResult> found;
    // The read's own success flag is ignored, so found is nullopt both when no row matches and
    // when the read fails. Each handled row overwrites found, so it reflects the last row seen.
    dataTypesFromTable("audience_filter_values", "audience_id", plat::Value(int64_t{audienceID}), error,
                       [&](const DMSRecord& row) {
                           found = databaseFilterResultFromRow(row);
                           return found.has_value();
                       });
    return found;
}

bool DMSDatabase::updateFilterResults(const std::vector<DMSFilterResult>& results, plat::Error* error) {
    // The empty check runs first, so openStore is never called for an empty vector; both failures
    // return false.
    if (!DMSRequire(!results.empty(), error, 1, "Received empty filter results to update") ||
        !openStore("Upsert record", error)) {
        return false;
    }
    for (const DMSFilterResult& result : results) {
        // Empty current results are refused with code 2. Results ahead of this one in the vector
        // have already been upserted by then.
        if (result.currentResults().empty()) {
            databaseMonitor().logWithLevel(4, 12035,
                                           "Received filter result with empty data for getting dictionary representation");
            DMSSetError(error, 2, "Failed to insert/update unknown data type");
            return false;
        }
        const auto& previous = result.previousResults();
        DMSRecord row{{"audience_id", int64_t{result.audienceID()}},
                      {"current_results", result.currentResults()},
                      {"previous_results", previous && !previous->empty() ? plat::Value(*previous) : plat::Value()}};
        if (!sqliteStore_->upsertRecord(row, "audience_filter_values", error)) {
            return false;
        }
    }
    return true;
}

bool DMSDatabase::deleteFilterResults(const std::vector<DMSFilterResult>& results, plat::Error* error) {
    if (!DMSRequire(!results.empty(), error, 1, "Received empty filter results to delete") ||
        !openStore("Delete records with condition", error)) {
        return false;
    }
    // The set keeps each audience ID once, so IDs 5, 9, 5 give the list "5,9" and the condition
    // "audience_id IN (5,9)". The IDs are integers written by to_string, so no quoting is needed.
    std::set<int32_t> audienceIDs;
    std::string list;
    for (const DMSFilterResult& result : results) {
        if (audienceIDs.insert(result.audienceID()).second) {
            list += (list.empty() ? "" : ",") + std::to_string(result.audienceID());
        }
    }
    // As with the filters, a delete that matches no row still counts as success.
    return sqliteStore_->deleteRecords("audience_filter_values", "audience_id IN (" + list + ")", {}, error)
        .has_value();
}
