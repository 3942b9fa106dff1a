// The measurement database's twelve tables and their columns.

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

namespace {

// Builds a one-entry column list for a composite primary key. The entry's name is
// kDMSPrimaryKeyColumn and its definition is the two names in parentheses:
// databaseKeyPair("audience_id", "filter_id") gives {kDMSPrimaryKeyColumn, "(audience_id,
// filter_id)"}. The names are copied as given, and nothing checks that they are columns of the
// table.
DMSColumnInfo databaseKeyPair(const char* first, const char* second) {
    return {{kDMSPrimaryKeyColumn, "(" + std::string(first) + ", " + std::string(second) + ")"}};
}

// Takes the first list by value and appends the second after it. Order is kept, so the key entry
// from databaseKeyPair lands after the column definitions. Duplicate names are not merged.
DMSColumnInfo databaseJoined(DMSColumnInfo columns, const DMSColumnInfo& more) {
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

// Each entry gives a table name and three column lists. In every entry the second list holds only
// nullable columns. The first holds the NOT NULL columns along with a few nullable ones, such as
// current_results and trigger_event_name. The third list is non-empty only for raw_events, where
// it gives timestamp as REAL NOT NULL while the first list gives it as INTEGER NOT NULL.
std::vector<DMSTableSchema> databaseMakeSchema() {
    // Only event_filters and property_filters get a two-column key. The other keyed tables mark
    // one column PRIMARY KEY in its definition. app_metadata, raw_events and queue name no key, so
    // their rows are reached by rowid, as app_metadata's row is with rowid 1 when the config is
    // stored.
    return {
        {"app_metadata",
         {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
         {{"last_bundle_start_timestamp", "REAL"},
          {"day", "INTEGER"},
          {"daily_conversions_count", "INTEGER"},
          {"daily_events_count", "INTEGER"},
          {"daily_public_events_count", "INTEGER"},
          {"daily_error_events_count", "INTEGER"},
          {"remote_config_data", "BLOB"},
          {"remote_config_timestamp", "REAL"},
          {"daily_real_time_conversion_events_count", "INTEGER"}},
         {}},
        {"raw_events_metadata",
         {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
         {},
         {}},
        {"raw_events",
         {{"name", "TEXT NOT NULL"},
          {"timestamp", "INTEGER NOT NULL"},
          {"metadata_fingerprint", "INTEGER NOT NULL"},
          {"data", "BLOB NOT NULL"}},
         {{"is_realtime", "INTEGER"}},
         {{"timestamp", "REAL NOT NULL"}}},
        {"events",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"lifetime_count", "INTEGER NOT NULL"},
          {"current_bundle_count", "INTEGER NOT NULL"},
          {"last_fire_timestamp", "REAL NOT NULL"}},
         {{"last_bundled_timestamp", "REAL"},
          {"last_sampled_complex_event_id", "INTEGER"},
          {"last_sampling_rate", "INTEGER"},
          {"last_exempt_from_sampling", "INTEGER"},
          {"last_bundled_day", "INTEGER"}},
         {}},
        {"user_attributes",
         {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
         {{"origin", "TEXT"}},
         {}},
        {"queue",
         {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
         {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
         {}},
        {"event_filters",
         databaseJoined({{"audience_id", "INTEGER NOT NULL"},
                         {"filter_id", "INTEGER NOT NULL"},
                         {"event_name", "TEXT NOT NULL"},
                         {"data", "BLOB NOT NULL"}},
                        databaseKeyPair("audience_id", "filter_id")),
         {},
         {}},
        {"property_filters",
         databaseJoined({{"audience_id", "INTEGER NOT NULL"},
                         {"filter_id", "INTEGER NOT NULL"},
                         {"property_name", "TEXT NOT NULL"},
                         {"data", "BLOB NOT NULL"}},
                        databaseKeyPair("audience_id", "filter_id")),
         {},
         {}},
        {"audience_filter_values",
         {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
         {},
         {}},
        {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
        {"conditional_properties",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"origin", "TEXT NOT NULL"},
          {"value", "BLOB NOT NULL"},
          {"creation_timestamp", "REAL NOT NULL"},
          {"active", "INTEGER NOT NULL"},
          {"trigger_timeout", "REAL NOT NULL"},
          {"triggered_timestamp", "REAL NOT NULL"},
          {"time_to_live", "REAL NOT NULL"},
          {"trigger_event_name", "TEXT"},
          {"timed_out_event", "BLOB"},
          {"triggered_event", "BLOB"},
          {"expired_event", "BLOB"}},
         {},
         {}},
        {"main_event_params",
         {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"children_to_process", "INTEGER NOT NULL"},
          {"main_event", "BLOB NOT NULL"}},
         {},
         {}},
    };
}

} // namespace

// Returns the same vector on every call, so callers may keep the reference for the life of the
// program.
const std::vector<DMSTableSchema>& DMSDatabase::schema() {
    // The table is built once, on the first call. C++ makes concurrent first calls wait for that
    // one initialization, so databaseMakeSchema never runs twice.
    static const std::vector<DMSTableSchema> tables = databaseMakeSchema();
    return tables;
}
