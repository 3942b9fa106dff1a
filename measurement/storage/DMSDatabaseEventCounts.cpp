// The per-day event counters and the per-name event aggregates.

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

// Daily counts.

namespace {

// Events over a limit still count (the limit's line is said at every thousandth), so a count read back at
// the top of its range stays there instead of wrapping to a negative one that lets every event through.
void dailyCountsIncrement(int32_t& count, bool counted = true) {
    // Passing counted as false leaves the count as it is, so callers can hand over an event's flag
    // directly; a count already at INT32_MAX stays at INT32_MAX.
    if (counted && count < std::numeric_limits<int32_t>::max()) {
        ++count;
    }
}

} // namespace

// Records one logged event in the counts of the given day, also counting it as public or as a
// conversion when the flags say so.
void DMSDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion) {
    // Any other day, earlier as well as later, drops every count of the kept day, including the
    // error and realtime counts, and this event becomes the day's first: for a public
    // non-conversion event the counts become conversions 0, all 1, public 1, errors 0, realtime 0.
    if (day != day_) {
        *this = DMSDailyCounts(day, isConversion ? 1 : 0, 1, isPublicEvent ? 1 : 0, 0, 0);
        return;
    }
    dailyCountsIncrement(allEventsCount_);
    dailyCountsIncrement(publicEventsCount_, isPublicEvent);
    dailyCountsIncrement(conversionsCount_, isConversion);
}

// An error event is counted twice: once among all events and once among the error events.
void DMSDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
    if (day != day_) {
        *this = DMSDailyCounts(day, 0, 1, 0, 1, 0);
        return;
    }
    dailyCountsIncrement(allEventsCount_);
    dailyCountsIncrement(errorEventsCount_);
}

// Realtime events are counted on their own: allEventsCount_ is not touched here, unlike in the two
// methods above.
void DMSDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
    if (day != day_) {
        *this = DMSDailyCounts(day, 0, 0, 0, 0, 1);
        return;
    }
    dailyCountsIncrement(realtimeCount_);
}

void DMSDailyCounts::decrementAllEventsCount() {
    // Floors at zero, so a decrement with no events counted leaves 0 instead of going negative.
    allEventsCount_ = allEventsCount_ > 0 ? allEventsCount_ - 1 : 0;
}

// Keeps the new day and sets all five counts to zero.
void DMSDailyCounts::resetWithNewDay(int32_t day) {
    *this = DMSDailyCounts(day, 0, 0, 0, 0, 0);
}

std::optional<DMSDailyCounts> DMSDatabase::dailyCounts(plat::Error* error) {
    // Without a persisted config the day boundary falls at midnight of the clock's own zero, with
    // no offset.
    double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
    // The day number counts whole 86400-second days since the clock's zero, shifted by the offset:
    // with an offset of 3600 and a clock of 90000, (90000 - 3600) / 86400 = 1, so the day is 1;
    // floor keeps times before the offset on day -1 instead of rounding them to 0.
    auto today = static_cast<int32_t>(std::floor((plat::Clock::now() - offset) / 86400));
    std::optional<DMSDailyCounts> counts;
    // Only the row with rowid 1 holds the counts; if the callback never runs, counts stays empty
    // and the caller gets no counts at all.
    dataTypesFromTable("app_metadata", "rowid", plat::Value("1"), error, [&](const DMSRecord& row) {
        // A count outside 0..2^31-1, or a day outside the 32 bits it is kept in, is none the client wrote: it
        // is read as damage and starts over, as a missing one does (a damaged day, with the day's counts).
        bool damagedDay = false;
        // Returns the fallback for a column that is missing or not a number, and for every column
        // read after a damaged day.
        auto read = [&](const char* column, int32_t otherwise) {
            const plat::Value* value = row.find(column);
            if (!value || !value->isNumber() || damagedDay) {
                return otherwise;
            }
            // The day may be negative, so it is checked against the full int32 range; counts are
            // checked from 0 up.
            const bool day = std::string_view(column) == "day";
            if (auto fault = plat::storedNumberFault(value->doubleValue(),
                                                     day ? std::numeric_limits<int32_t>::min() : 0,
                                                     std::numeric_limits<int32_t>::max())) {
                DMSReportDamagedValue(sqliteStore_ ? sqliteStore_->databasePath() : databasePath_,
                                      std::string("the daily count ") + column, *fault,
                                      day ? "the day's counts start over" : "it starts over");
                // Only a damaged day raises the flag: a damaged count falls back to 0 on its own,
                // while the other counts are still read.
                damagedDay = day;
                return otherwise;
            }
            return value->intValue();
        };
        // Read before the counts, so a damaged day has raised the flag before any count is read;
        // every count then falls back to 0 under today's day.
        const int32_t day = read("day", today);
        counts = DMSDailyCounts(day, read("daily_conversions_count", 0), read("daily_events_count", 0),
                                read("daily_public_events_count", 0), read("daily_error_events_count", 0),
                                read("daily_real_time_conversion_events_count", 0));
        return true;
    });
    return counts;
}

bool DMSDatabase::updateDailyCounts(const DMSDailyCounts& counts, plat::Error* error) {
    // Writes all six values into the single row with rowid 1, widened to 64 bits for storage; the
    // column names are the ones dailyCounts reads back.
    return updateDataType(true, "app_metadata", "rowid", plat::Value("1"), error, [&] {
        return std::optional<DMSRecord>(
            DMSRecord{{"day", int64_t{counts.day()}},
                      {"daily_conversions_count", int64_t{counts.conversionsCount()}},
                      {"daily_events_count", int64_t{counts.allEventsCount()}},
                      {"daily_public_events_count", int64_t{counts.publicEventsCount()}},
                      {"daily_error_events_count", int64_t{counts.errorEventsCount()}},
                      {"daily_real_time_conversion_events_count", int64_t{counts.realtimeCount()}}});
    });
}

// Event aggregates.

namespace {

// Builds the aggregates of one event name from an events row; it yields none when name,
// lifetime_count, current_bundle_count or last_fire_timestamp is missing or of the wrong type.
std::optional<DMSEventAggregates> databaseEventAggregatesFromRow(const DMSRecord& row) {
    const plat::Value* name = row.find("name");
    const plat::Value* lifetime = row.find("lifetime_count");
    const plat::Value* current = row.find("current_bundle_count");
    const plat::Value* lastFire = row.find("last_fire_timestamp");
    if (!name || !name->isString() || !lifetime || !lifetime->isNumber() || !current || !current->isNumber() ||
        !lastFire || !lastFire->isNumber()) {
        return std::nullopt;
    }
    // Counts the client keeps in 32 bits and times it stamps (0 standing for none): anything else is a row it
    // never wrote, read as unreadable, and its counts start over.
    constexpr double kMaxCount = std::numeric_limits<int32_t>::max();
    // A missing or non-number column passes this check: the required columns were already
    // type-checked above, and the optional ones take their defaults further down.
    auto soundTime = [](const plat::Value* value) {
        return !value || !value->isNumber() || value->doubleValue() == 0 ||
               !plat::storedTimeFault(value->doubleValue(), DMSLatestStoredTime());
    };
    auto soundNumber = [](const plat::Value* value, double min, double max) {
        return !value || !value->isNumber() || !plat::storedNumberFault(value->doubleValue(), min, max);
    };
    // The sampling rate must be at least 1, while the bundled day may be negative, as the day in
    // the daily counts may be.
    if (!soundNumber(lifetime, 0, kMaxCount) || !soundNumber(current, 0, kMaxCount) || !soundTime(lastFire) ||
        !soundTime(row.find("last_bundled_timestamp")) ||
        !soundNumber(row.find("last_sampling_rate"), 1, kMaxCount) ||
        !soundNumber(row.find("last_bundled_day"), std::numeric_limits<int32_t>::min(), kMaxCount)) {
        return std::nullopt;
    }
    // The constructor can itself refuse the values, which also makes the row unreadable.
    auto aggregates = DMSEventAggregates::initWithName(name->asString(), lifetime->intValue(), current->intValue(),
                                                       lastFire->doubleValue());
    if (!aggregates) {
        return std::nullopt;
    }
    // An optional column holding something other than a number is treated as if it were missing.
    auto number = [&row](const char* column) -> const plat::Value* {
        const plat::Value* value = row.find(column);
        return value && value->isNumber() ? value : nullptr;
    };
    const plat::Value* value = nullptr;
    // Defaults for missing columns: bundled timestamp 0, sampling rate 1, exempt false and bundled
    // day 0; the complex event ID is only set when the column holds a number.
    aggregates->setLastBundledTimestamp((value = number("last_bundled_timestamp")) ? value->doubleValue() : 0);
    if ((value = number("last_sampled_complex_event_id"))) {
        aggregates->setLastSampledComplexEventID(value->integerValue());
    }
    aggregates->setLastSamplingRate((value = number("last_sampling_rate")) ? value->intValue() : 1);
    aggregates->setLastExemptFromSampling((value = number("last_exempt_from_sampling")) && value->boolValue());
    aggregates->setLastBundledDay((value = number("last_bundled_day")) ? value->intValue() : 0);
    return aggregates;
}

} // namespace

std::optional<std::vector<DMSEventAggregates>> DMSDatabase::allEventAggregates(plat::Error* error) {
    std::vector<DMSEventAggregates> all;
    // An unreadable row is left out of the list, and the callback reports false for it; if the
    // read as a whole fails, the caller gets none rather than a partial list.
    bool read = allDataTypesFromTable("events", 1000, error, [&](const DMSRecord& row) {
        auto aggregates = databaseEventAggregatesFromRow(row);
        if (aggregates) {
            all.push_back(std::move(*aggregates));
        }
        return aggregates.has_value();
    });
    if (!read) {
        return std::nullopt;
    }
    return all;
}

std::optional<DMSEventAggregates> DMSDatabase::eventAggregatesWithName(std::string_view name, plat::Error* error) {
    // A row that cannot be read: the caller starts the counts over and its write replaces the row, instead of
    // every event of the name failing on it.
    std::optional<DMSEventAggregates> found;
    namedDataTypeReadingDamageAsNone("events", name, 12056,
                                     "Data loss. Unreadable event aggregates are replaced. Name", error,
                                     [&](const DMSRecord& row) {
                                         // Empty both when no row has the name and when its row is
                                         // unreadable, so callers cannot tell the two apart from
                                         // the result.
                                         found = databaseEventAggregatesFromRow(row);
                                         return found.has_value();
                                     });
    return found;
}

bool DMSDatabase::updateEventAggregates(const DMSEventAggregates* aggregates, plat::Error* error) {
    // Builds the record to store; a null object or an empty name logs a warning (12019 or 12020)
    // and yields no record.
    auto row = [aggregates]() -> std::optional<DMSRecord> {
        if (!aggregates) {
            databaseMonitor().logWithLevel(
                4, 12019, "Received empty event aggregates object for getting dictionary representation");
            return std::nullopt;
        }
        if (aggregates->name().empty()) {
            databaseMonitor().logWithLevel(
                4, 12020, "Received event aggregates object with empty name for getting dictionary representation");
            return std::nullopt;
        }
        DMSRecord record{{"name", aggregates->name()},
                         {"lifetime_count", int64_t{aggregates->lifetimeCount()}},
                         {"current_bundle_count", int64_t{aggregates->currentBundleCount()}},
                         {"last_fire_timestamp", aggregates->lastFireTimestamp()},
                         {"last_bundled_timestamp", aggregates->lastBundledTimestamp()},
                         {"last_sampling_rate", int64_t{aggregates->lastSamplingRate()}},
                         {"last_exempt_from_sampling", int64_t{aggregates->lastExemptFromSampling() ? 1 : 0}},
                         {"last_bundled_day", int64_t{aggregates->lastBundledDay()}}};
        // The complex event ID column is only written when the ID is set; otherwise it is left out
        // of the record.
        if (aggregates->lastSampledComplexEventID()) {
            record.set("last_sampled_complex_event_id", *aggregates->lastSampledComplexEventID());
        }
        return record;
    };
    if (!aggregates) {
        // Called directly for a null object so that its 12019 warning is logged; upsertDataType is
        // then given false and an empty name as the key.
        row();
    }
    return upsertDataType(aggregates != nullptr, "events", "name",
                          plat::Value(aggregates ? aggregates->name() : std::string()), 1000, error, row);
}

std::optional<int64_t> DMSDatabase::publicEventCount(plat::Error* error) {
    // Counts names that do not start with an underscore: '!' escapes '_', which LIKE would
    // otherwise read as any single character, so "_f" is left out and "purchase" is counted.
    return integerForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
}
