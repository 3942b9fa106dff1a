#include "measurement/audiences/DMSAudience.hpp"

#include "measurement/audiences/DMSAudienceConditions.hpp"
#include "measurement/audiences/DMSAudienceResultData.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/storage/DMSEvent.hpp"
#include "measurement/storage/DMSValue.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace {

// Every log call in this file goes through this one accessor.
DMSMonitor& audienceMonitor() {
    return DMSMeasurement::monitor();
}

// What differs between evaluating event filters and property filters: texts, codes and message fields.
struct AudienceEvaluationKind {
    // Each code is paired with the message text after it: load when stored records cannot be read,
    // static and dynamic decode when a filter row has no decoded message, save when the update
    // fails.
    int64_t loadFailureCode;
    const char* loadFailure;
    int64_t staticDecodeCode;
    const char* staticDecode;
    int64_t dynamicDecodeCode;
    const char* dynamicDecode;
    int64_t saveFailureCode;
    const char* saveFailure;
    // Field numbers of the dynamic and sequence flags in this kind's filter message.
    int32_t dynamicField;
    int32_t sequenceField;
    // An event filter that was once true stays true; a property filter follows the property's latest value.
    bool onceTrueStaysTrue;
};

// Event filters keep a true result even after a later evaluation turns false.
const AudienceEvaluationKind kAudienceEventKind{
    6001, "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
    6002, "Event filter contains no data. Event will not be evaluated. Event name, filter ID, audience ID",
    6035,
    "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, filter ID, audience ID, "
    "dynamic",
    6003, "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error",
    DMSPBEventFilter::kDynamicFilter, DMSPBEventFilter::kSequenceFilter, true};

// Property filters have onceTrueStaysTrue off, so a dynamic property filter that evaluates false
// records false.
const AudienceEvaluationKind kAudiencePropertyKind{
    6005, "Unable to query filter result for audience. Property will not be evaluated. Property name, error",
    6006,
    "User property filter contains no data. User property will not be evaluated. User property name, filter ID, "
    "audience ID",
    6036,
    "User property filter contains no data or corrupt data. User property will not be evaluated. User property "
    "name, filter ID, audience ID, dynamic",
    6007, "Unable to save updated Audience filter results. User property will not be evaluated. User property name, "
          "error",
    DMSPBPropertyFilter::kDynamicFilter, DMSPBPropertyFilter::kSequenceFilter, false};

using AudienceEvaluate = std::function<std::optional<bool>(const DMSAudienceCachedFilter&)>;
using AudienceAtomically = std::function<bool(const std::function<bool()>&)>;
using AudienceLoadResults = std::function<std::shared_ptr<const DMSAudienceStoredResults>(plat::Error*)>;

// One audience's record during one evaluation: decoded once when the audience is first met, changed in place
// filter by filter, encoded once at the end.
struct AudienceWorkingResult {
    // The record as read; it is kept so the rewrite carries over its previous results and can be
    // compared byte for byte.
    std::optional<DMSFilterResult> stored;
    // The stored record's bit lists, when it has both; a record without them counts as having no results.
    std::optional<DMSAudienceResultData> data;
    // Latest true-evaluation time per dynamic filter ID, in seconds; it is filled from the stored
    // record only when dynamic filters are enabled.
    std::map<int32_t, double> dynamicTimestamps;
    // Set once any filter of this audience has written its bits; only updated audiences are
    // considered for saving.
    bool updated = false;
    // The stored record as decoded (none when it does not decode).
    std::shared_ptr<const DMSAudienceDecodedResult> cached;
};

// Whether the record of the working state would encode to the stored bytes, told without encoding it: the
// same padded bit lists and the same dynamic times in whole seconds, no sequence times, and stored bytes that
// are themselves what the encoder writes for their content.
bool audienceWorkingResultUnchanged(const AudienceWorkingResult& working, bool dynamicFilters) {
    // Without a cached decode, with stored bytes the encoder would not reproduce, or with no bit
    // lists, the record counts as changed and is rewritten.
    if (!working.cached || !working.cached->reencodes || !working.data) {
        return false;
    }
    const DMSAudienceResultData& stored = working.cached->data;
    // The lists are padded the way filterResultWithWords pads them before encoding: a 1-word
    // status and a 3-word results both become 3 words, and two empty lists become one zero word
    // each.
    std::vector<uint64_t> status = working.data->status, results = working.data->results;
    const size_t words = std::max({status.size(), results.size(), size_t{1}});
    status.resize(words, 0);
    results.resize(words, 0);
    if (status != stored.status || results != stored.results) {
        return false;
    }
    // With dynamic filters off, the rewrite would be given no dynamic times, so it can only match
    // a stored record that has none.
    if (!dynamicFilters) {
        return stored.dynamicTimestamps.empty();
    }
    if (working.dynamicTimestamps.size() != stored.dynamicTimestamps.size()) {
        return false;
    }
    for (const auto& [filterID, time] : working.dynamicTimestamps) {
        auto other = stored.dynamicTimestamps.find(filterID);
        // Working times are truncated before comparing, so a working 12.7 matches a stored 12.
        if (other == stored.dynamicTimestamps.end() || std::trunc(time) != other->second) {
            return false;
        }
    }
    return true;
}

// Whether the filter is known true, as `isFilterResult:trueForFilterID:` would answer for the record as it
// stands now (a malformed stored record is announced each time it is asked about, until it is rewritten).
bool audienceWorkingFilterResult(const AudienceWorkingResult& working, int32_t filterID) {
    // Once this evaluation has set bits, or the stored record decoded with both lists, the working
    // lists answer. Otherwise the stored record is decoded again.
    if (working.updated || working.data) {
        return working.data && DMSAudienceResultData::bit(working.data->status, filterID) &&
               DMSAudienceResultData::bit(working.data->results, filterID);
    }
    // This fallback covers no stored record, a record with empty bytes, and one that decodes
    // without both lists, and it answers false for each.
    return DMSAudience::isFilterResult(working.stored, filterID);
}

// The evaluation proper, shared by events and properties. Saves nothing unless every step succeeded.
bool audienceEvaluateFilters(DMSDatabase& database, const DMSAudienceCachedFilters& filters,
                             const AudienceEvaluationKind& kind, const std::string& readableName, double timestamp,
                             DMSSequenceTimestampsCacheMap* caches, const AudienceLoadResults& loadResults,
                             const AudienceEvaluate& evaluate, const AudienceAtomically& atomically,
                             DMSAudienceDecodedResults& decodedResults) {
    auto& monitor = audienceMonitor();
    const bool dynamicFilters = DMSMeasurement::remoteConfig().isAudienceDynamicFiltersEnabled();
    // A std::map, so the save loop visits audiences in ascending ID order.
    std::map<int32_t, AudienceWorkingResult> working;
    // Every stored record in one query; a record missing from it (none stored, or one that does not convert)
    // is asked for alone, which tells the two apart.
    std::shared_ptr<const DMSAudienceStoredResults> storedResults;
    // Filters of one audience can appear anywhere in the list. Each audience's entry is built when
    // its first filter is met and reused after that.
    for (const DMSAudienceCachedFilter& filter : filters) {
        auto found = working.find(filter.audienceID);
        if (found == working.end()) {
            plat::Error error;
            // The whole table is loaded lazily, at most once per call.
            if (!storedResults) {
                storedResults = loadResults(&error);
                if (!storedResults) {
                    monitor.logWithLevel(1, kind.loadFailureCode, kind.loadFailure, readableName, error);
                    return false;
                }
            }
            std::optional<DMSFilterResult> current;
            // A null result from the single lookup with an empty error domain means no record
            // exists. Any other error ends evaluation before anything is saved.
            if (auto stored = storedResults->find(filter.audienceID); stored != storedResults->end()) {
                current = stored->second;
            } else {
                current = database.filterResultForAudienceID(filter.audienceID, &error);
                if (!current && !error.domain.empty()) {
                    monitor.logWithLevel(1, kind.loadFailureCode, kind.loadFailure, readableName, error);
                    return false;
                }
            }
            AudienceWorkingResult entry;
            // Equal bytes for the same audience return the earlier decode. Bytes that do not
            // decode give no cached entry and no data, so the audience starts as if it had no
            // record, but keeps its stored previous results.
            auto cached = current ? decodedResults.decoded(filter.audienceID, current->currentResults()) : nullptr;
            auto decoded = cached ? std::optional<DMSAudienceResultData>(cached->data) : std::nullopt;
            entry.cached = cached;
            // With dynamic filters off, no dynamic times are carried, so any rewrite drops them.
            if (decoded && dynamicFilters) {
                entry.dynamicTimestamps = decoded->dynamicTimestamps;
            }
            // A decoded record that lacks either list counts as having no results, as
            // isFilterResult also treats it.
            if (decoded && !decoded->status.empty() && !decoded->results.empty()) {
                entry.data = std::move(decoded);
            }
            entry.stored = std::move(current);
            found = working.emplace(filter.audienceID, std::move(entry)).first;
        }
        AudienceWorkingResult& result = found->second;
        const bool wasTrue = audienceWorkingFilterResult(result, filter.filterID);
        std::optional<bool> outcome;
        if (dynamicFilters) {
            const bool isDynamic = filter.isDynamic;
            const bool isSequence = filter.isSequence;
            // Under dynamic filters a plain filter that is already true is final. Dynamic and
            // sequence filters are evaluated again on every call.
            if (wasTrue && !isDynamic && !isSequence) {
                continue;
            }
            // A row whose data was empty or failed to decode is logged and skipped, and the
            // remaining filters still run.
            if (!filter.message) {
                monitor.logWithLevel(1, kind.dynamicDecodeCode, kind.dynamicDecode, readableName,
                                     int64_t{filter.filterID}, int64_t{filter.audienceID}, isDynamic);
                continue;
            }
            outcome = evaluate(filter);
            // When the evaluator gives no outcome, this filter's bits stay untouched.
            if (!outcome) {
                continue;
            }
            // Both callers pass a map, so caches is dereferenced without a check.
            // initWithAudienceID always returns a cache when it is given an ID.
            if (*outcome && isSequence) {
                auto cache = caches->find(filter.audienceID);
                if (cache == caches->end()) {
                    cache = caches->emplace(filter.audienceID, *DMSSequenceTimestampsCache::initWithAudienceID(
                                                                   filter.audienceID))
                                .first;
                }
                cache->second.addTimestamp(timestamp, filter.filterID);
            } else if (*outcome && isDynamic) {
                // The time is kept only if it is later than the one stored, and a filter with no
                // stored time compares against 0. For example, with 100 stored and an event at 90,
                // 6037 is logged and 100 stays, but the bits below are still set true.
                auto& times = result.dynamicTimestamps;
                auto stored = times.find(filter.filterID);
                if (timestamp > (stored == times.end() ? 0.0 : stored->second)) {
                    times[filter.filterID] = timestamp;
                } else {
                    monitor.logWithLevel(5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
                }
            } else if (!*outcome && wasTrue && kind.onceTrueStaysTrue) {
                outcome = true;
            }
        } else {
            // Without dynamic filters, any filter already true is final and is never evaluated
            // again.
            if (wasTrue) {
                continue;
            }
            if (!filter.message) {
                monitor.logWithLevel(1, kind.staticDecodeCode, kind.staticDecode, readableName,
                                     int64_t{filter.filterID}, int64_t{filter.audienceID});
                continue;
            }
            outcome = evaluate(filter);
            if (!outcome) {
                continue;
            }
        }
        // An audience with no usable record starts from empty lists, as
        // updatedFilterResultWithFilterID does.
        if (!result.data) {
            result.data.emplace();
        }
        // Status marks the filter as evaluated, and results holds its value.
        DMSAudienceResultData::setBit(result.data->status, filter.filterID, true);
        DMSAudienceResultData::setBit(result.data->results, filter.filterID, *outcome);
        result.updated = true;
    }
    // A record that encodes exactly as the stored one would be rewritten with the same bytes: left out.
    std::vector<DMSFilterResult> results;
    for (auto& [audienceID, result] : working) {
        if (!result.updated) {
            continue;
        }
        std::optional<plat::Array> dynamic, sequence;
        if (dynamicFilters) {
            dynamic = DMSAudienceResultData::dynamicTimestampMessages(result.dynamicTimestamps);
            // The sequence times are everything held in the caller's cache for this audience, not
            // only the times added in this call.
            if (caches) {
                if (auto cache = caches->find(audienceID); cache != caches->end()) {
                    sequence = cache->second.sequenceFilterResultTimestamps();
                }
            }
        }
        // This shortcut is taken only when no sequence times would be written, because
        // audienceWorkingResultUnchanged assumes there are none.
        if (!(sequence && !sequence->empty()) && audienceWorkingResultUnchanged(result, dynamicFilters)) {
            continue;
        }
        DMSFilterResult record = DMSAudience::filterResultWithWords(audienceID, result.stored, result.data->status,
                                                                    result.data->results, dynamic, sequence);
        // A second check compares the encoded bytes themselves, which catches records the shortcut
        // could not decide.
        if (!result.stored || result.stored->currentResults() != record.currentResults()) {
            results.push_back(std::move(record));
        }
    }
    // When nothing changed, the call succeeds without opening a transaction.
    if (results.empty()) {
        return true;
    }
    plat::Error error;
    // All changed records go in one update, run inside a transaction unless one is already open.
    if (!atomically([&] { return database.updateFilterResults(results, &error); })) {
        monitor.logWithLevel(1, kind.saveFailureCode, kind.saveFailure, readableName, error);
        return false;
    }
    return true;
}

// Reads an integer parameter stored either as int64 or as double. An absent parameter or any other
// type gives nothing.
std::optional<int64_t> audienceIntegerParameter(const DMSParameters& parameters, std::string_view name) {
    const DMSValue* value = parameters.find(name);
    if (!value) {
        return std::nullopt;
    }
    if (value->isInt64()) {
        return value->int64Value();
    }
    if (value->isDouble()) {
        // Through plat::Value, which saturates: a cast of a real past int64_t's range is undefined.
        return plat::Value(value->doubleValue()).integerValue();
    }
    return std::nullopt;
}

} // namespace

// ---- sequence timestamps -------------------------------------------------------------------------------------

std::optional<DMSSequenceTimestampsCache> DMSSequenceTimestampsCache::initWithAudienceID(
    std::optional<int32_t> audienceID) {
    // With no audience ID there is no cache.
    if (!audienceID) {
        return std::nullopt;
    }
    return DMSSequenceTimestampsCache(*audienceID);
}

void DMSSequenceTimestampsCache::addTimestamp(double timestamp, std::optional<int32_t> filterID) {
    // A time with no filter ID is dropped. Times for a filter accumulate in arrival order,
    // duplicates included.
    if (filterID) {
        timestamps_[*filterID].push_back(timestamp);
    }
}

// Returns a copy of the filter's times, or nothing for a filter never seen.
std::optional<std::vector<double>> DMSSequenceTimestampsCache::sequenceTimestampsForFilterID(int32_t filterID) const {
    auto it = timestamps_.find(filterID);
    if (it == timestamps_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Each message's times are sorted and truncated to whole seconds: 5.9 and 3.2 become 3 and 5. The
// eval-timestamps field is set only when the list is non-empty.
plat::Array DMSSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
    plat::Array messages;
    for (const auto& [filterID, times] : timestamps_) {
        auto message = DMSPBSequenceFilterResultTimestamp::init();
        NANOSetInt32(message, DMSPBSequenceFilterResultTimestamp::kFilterID, filterID);
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        plat::Array seconds;
        for (double time : sorted) {
            seconds.push_back(plat::Value(static_cast<int64_t>(std::trunc(time))));
        }
        if (!seconds.empty()) {
            NANOSetArray(message, DMSPBSequenceFilterResultTimestamp::kEvalTimestamps, seconds);
        }
        messages.push_back(plat::Value(plat::rt::ObjectPtr(message)));
    }
    return messages;
}

// ---- the evaluator -------------------------------------------------------------------------------------------

std::unique_ptr<DMSAudience> DMSAudience::initWithDatabase(DMSDatabase* database) {
    // A null database gives no evaluator.
    if (!database) {
        return nullptr;
    }
    return std::make_unique<DMSAudience>(database);
}

// Decodes an audience's stored record, reusing the earlier decode while that audience's bytes are
// unchanged. Bytes that do not decode return null and leave the cache alone.
std::shared_ptr<const DMSAudienceDecodedResult> DMSAudienceDecodedResults::decoded(int32_t audienceID,
                                                                                   const plat::Data& bytes) {
    constexpr size_t kAudienceDecodedResultCacheSize = 256;
    if (auto found = entries_.find(audienceID); found != entries_.end() && found->second->bytes == bytes) {
        return found->second;
    }
    auto data = DMSAudienceResultData::decode(bytes);
    if (!data) {
        return nullptr;
    }
    auto entry = std::make_shared<DMSAudienceDecodedResult>();
    entry->bytes = bytes;
    // Records whether encoding the decoded lists and dynamic times, with no sequence times, gives
    // exactly the stored bytes. Only then may audienceWorkingResultUnchanged skip a rewrite.
    entry->reencodes = DMSAudienceResultData::encode(data->status, data->results,
                                                     DMSAudienceResultData::dynamicTimestampMessages(data->dynamicTimestamps),
                                                     std::nullopt) == bytes;
    entry->data = std::move(*data);
    // At 256 entries the whole cache is dropped instead of evicting one entry, and it refills as
    // audiences are met.
    if (entries_.size() >= kAudienceDecodedResultCacheSize) {
        entries_.clear();
    }
    entries_.insert_or_assign(audienceID, entry);
    return entry;
}

// Caches decoded filter messages by their raw bytes, separately for event and property filters.
// The lock is released while decoding, so two threads may decode the same bytes; emplace then
// keeps the first entry, and each thread returns its own message.
std::shared_ptr<NANOMessage> DMSAudience::decodedFilter(const plat::Data& data, bool eventFilter) {
    constexpr size_t kAudienceDecodedFilterCacheSize = 1024;
    auto& cache = eventFilter ? decodedEventFilters_ : decodedPropertyFilters_;
    {
        std::lock_guard lock(decodedMutex_);
        if (auto found = cache.find(data); found != cache.end()) {
            return found->second;
        }
    }
    std::shared_ptr<NANOMessage> message =
        eventFilter ? std::static_pointer_cast<NANOMessage>(DMSPBDecode<DMSPBEventFilter>(data))
                    : std::static_pointer_cast<NANOMessage>(DMSPBDecode<DMSPBPropertyFilter>(data));
    // Undecodable bytes are never cached, so they are decoded again on every call.
    if (!message) {
        return nullptr;
    }
    std::lock_guard lock(decodedMutex_);
    // At 1024 entries the cache is cleared whole.
    if (cache.size() >= kAudienceDecodedFilterCacheSize) {
        cache.clear();
    }
    cache.emplace(data, message);
    return message;
}

namespace {

// The store's change generation of a table; 0 (nothing kept) without a store.
uint64_t audienceTableGeneration(DMSDatabase* database, std::string_view table) {
    DMSSqliteStore* store = database ? database->sqliteStore() : nullptr;
    return store ? store->changeGenerationOfTable(table) : 0;
}

// Turns filter rows into cached filters in row order. A row with empty or undecodable data keeps a
// null message, which evaluation logs and skips. The flags are read only when the field is present
// and set.
template <class Filter>
std::shared_ptr<const DMSAudienceCachedFilters> audienceCachedFiltersFromRows(
    const std::vector<Filter>& rows, const std::function<std::shared_ptr<NANOMessage>(const plat::Data&)>& decode,
    int32_t dynamicField, int32_t sequenceField, bool prepare) {
    auto filters = std::make_shared<DMSAudienceCachedFilters>();
    filters->reserve(rows.size());
    for (const Filter& row : rows) {
        DMSAudienceCachedFilter filter;
        filter.audienceID = row.audienceID();
        filter.filterID = row.filterID();
        filter.message = row.data().empty() ? nullptr : decode(row.data());
        if (filter.message) {
            filter.isDynamic = NANOHasField(filter.message, dynamicField) && NANOGetBool(filter.message, dynamicField);
            filter.isSequence =
                NANOHasField(filter.message, sequenceField) && NANOGetBool(filter.message, sequenceField);
            if (prepare) {
                // Only event filters are prepared (prepare is true only for them), and the event
                // evaluator relies on this.
                filter.prepared = DMSPrepareEventFilter(filter.message);
            }
        }
        filters->push_back(std::move(filter));
    }
    return filters;
}

} // namespace

// Reuses the filter list for a name while the table's change generation is unchanged and non-zero;
// generation 0 means there is no store, and nothing is cached. A failed read returns nothing with
// the error set, and callers treat nothing with an empty error domain as having no filters.
std::optional<std::shared_ptr<const DMSAudienceCachedFilters>> DMSAudience::cachedFilters(std::string_view name,
                                                                                         bool eventFilters,
                                                                                         plat::Error* error) {
    constexpr size_t kAudienceCachedNamesLimit = 1024;
    FilterCache& cache = eventFilters ? eventFilterCache_ : propertyFilterCache_;
    // The generation is read before the rows, so a change made during the read leaves a stale
    // generation stored, and the next call misses and reloads.
    const uint64_t generation = audienceTableGeneration(database_, eventFilters ? "event_filters" : "property_filters");
    {
        std::lock_guard lock(cacheMutex_);
        if (generation != 0 && cache.generation == generation) {
            if (auto found = cache.byName.find(name); found != cache.byName.end()) {
                return found->second;
            }
        }
    }
    std::shared_ptr<const DMSAudienceCachedFilters> filters;
    auto decode = [&](const plat::Data& data) { return decodedFilter(data, eventFilters); };
    if (eventFilters) {
        auto rows = database_->eventFiltersForEventName(name, error);
        if (!rows) {
            return std::nullopt;
        }
        filters = audienceCachedFiltersFromRows(*rows, decode, DMSPBEventFilter::kDynamicFilter,
                                                DMSPBEventFilter::kSequenceFilter, true);
    } else {
        auto rows = database_->propertyFiltersForPropertyName(name, error);
        if (!rows) {
            return std::nullopt;
        }
        filters = audienceCachedFiltersFromRows(*rows, decode, DMSPBPropertyFilter::kDynamicFilter,
                                                DMSPBPropertyFilter::kSequenceFilter, false);
    }
    std::lock_guard lock(cacheMutex_);
    // A new generation, or 1024 names held, drops every name before this one is stored.
    if (cache.generation != generation || cache.byName.size() >= kAudienceCachedNamesLimit) {
        cache.byName.clear();
        cache.generation = generation;
    }
    if (generation != 0) {
        cache.byName.insert_or_assign(std::string(name), filters);
    }
    return filters;
}

// Every stored record, cached against the table's generation, so one query serves many evaluations
// while the table is unchanged.
std::shared_ptr<const DMSAudienceStoredResults> DMSAudience::cachedFilterResults(plat::Error* error) {
    const uint64_t generation = audienceTableGeneration(database_, "audience_filter_values");
    {
        std::lock_guard lock(cacheMutex_);
        if (generation != 0 && resultsGeneration_ == generation && cachedResults_) {
            return cachedResults_;
        }
    }
    auto results = database_->allFilterResults(error);
    if (!results) {
        return nullptr;
    }
    auto shared = std::make_shared<const DMSAudienceStoredResults>(std::move(*results));
    std::lock_guard lock(cacheMutex_);
    resultsGeneration_ = generation;
    // With no store (generation 0) nothing is kept, and each call reads the table again.
    cachedResults_ = generation != 0 ? shared : nullptr;
    return shared;
}

// Runs the block directly when the SQLite connection is already inside a transaction (autocommit
// off), because SQLite rejects a nested BEGIN. Otherwise the database wraps the block in its own
// transaction.
bool DMSAudience::performAtomically(const std::function<bool()>& block) {
    DMSSqliteStore* store = database_->sqliteStore();
    if (store && store->sqliteHandle() && sqlite3_get_autocommit(store->sqliteHandle()) == 0) {
        return block();
    }
    return database_->performTransaction(block);
}

// An event without an integer _eid goes straight to filter evaluation. An event with one takes the
// complex-event path inside one transaction.
bool DMSAudience::evaluateFiltersForEvent(const DMSEvent& event, const DMSEventAggregates* eventAggregates,
                                          DMSSequenceTimestampsCacheMap& cachedSequenceEvaluationTimestamps) {
    auto eventID = audienceIntegerParameter(event.parameters(), "_eid");
    if (!eventID) {
        return evaluateFiltersForEventName(event.name(), event.parameters(), eventAggregates, event.timestamp(),
                                           cachedSequenceEvaluationTimestamps);
    }
    // The caches change only when the whole call succeeds, like the database.
    DMSSequenceTimestampsCacheMap caches = cachedSequenceEvaluationTimestamps;
    bool ok = performAtomically(
        [&] { return evaluateComplexEvent(event, *eventID, eventAggregates, caches); });
    if (ok) {
        cachedSequenceEvaluationTimestamps = std::move(caches);
    }
    return ok;
}

// A main event (any name but _ep) is stored under its ID with its _epc child count and is
// evaluated now. Each _ep event brings extra parameters, counts down the stored children, and is
// evaluated under the main event's name with merged parameters.
bool DMSAudience::evaluateComplexEvent(const DMSEvent& event, int64_t eventID,
                                       const DMSEventAggregates* eventAggregates,
                                       DMSSequenceTimestampsCacheMap& caches) {
    auto& monitor = audienceMonitor();
    const plat::Value readableName(DMSReadableEventName(plat::Value(event.name())));
    plat::Error error;
    auto pair = database_->mainEventAndChildCountPairWithEventID(eventID, &error);
    // A null pair with an empty error domain means no main event is stored for this ID.
    if (!pair && !error.domain.empty()) {
        monitor.logWithLevel(1, 6026,
                             "Cannot query for the main event for complex event's audience evaluation. Event name, error",
                             readableName, error);
        return false;
    }
    if (event.name() != "_ep") {
        // An existing pair is only logged at level 4, and the update below is still made.
        if (pair) {
            monitor.logWithLevel(4, 6033, "Found complex events that share the same event ID. Event name, event ID",
                                 readableName, eventID);
        }
        // A missing or non-numeric _epc counts as 0 children.
        const int64_t children = audienceIntegerParameter(event.parameters(), "_epc").value_or(0);
        plat::Error storeError;
        if (!database_->updateComplexEventForAudienceEvaluationWithEventID(eventID, children, &event, &storeError)) {
            monitor.logWithLevel(1, 6024,
                                 "Cannot insert main event data for complex event's audience evaluation. Event name, "
                                 "error",
                                 readableName, storeError);
            return false;
        }
        return evaluateFiltersForEventName(event.name(), event.parameters(), eventAggregates, event.timestamp(),
                                           caches);
    }
    const DMSValue* mainName = event.parameters().find("_en");
    const std::string* mainNameText = mainName ? mainName->ifString() : nullptr;
    // _en must be a non-empty string.
    if (!mainNameText || mainNameText->empty()) {
        monitor.logWithLevel(1, 6025, "Extra parameter event doesn't have the main event name.");
        return false;
    }
    // The delete is still issued for the ID, and the call succeeds without evaluating anything.
    if (!pair) {
        monitor.logWithLevel(4, 6031,
                             "Cannot evaluate the audience for an extra parameter event. Complex event's main event "
                             "pair doesn't exist in the database.");
        plat::Error deleteError;
        if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &deleteError)) {
            monitor.logWithLevel(1, 6032, "Cannot delete complex event's main event from the database. Event name, error",
                                 readableName, deleteError);
            return false;
        }
        return true;
    }
    // The main event's parameters come first and the extra event's are set over them. For example,
    // main a=1 with extra a=2 and b=3 gives a=2 and b=3.
    DMSParameters merged = pair->mainEvent.parameters();
    for (const auto& [name, value] : event.parameters()) {
        merged.set(name, value);
    }
    plat::Error updateError;
    // With 3 children left, the main event is stored again with 2. With 1 or fewer left this is
    // the last child, so the main event is deleted.
    if (pair->childrenToProcess > 1) {
        if (!database_->updateComplexEventForAudienceEvaluationWithEventID(eventID, pair->childrenToProcess - 1,
                                                                           &pair->mainEvent, &updateError)) {
            monitor.logWithLevel(1, 6030,
                                 "Cannot update the remaining children to process of a complex event. Event name, error",
                                 readableName, updateError);
            return false;
        }
    } else if (!database_->deleteComplexEventForAudienceEvaluationWithEventID(eventID, &updateError)) {
        monitor.logWithLevel(1, 6029, "Cannot delete complex event's main event from the database. Event name, error",
                             readableName, updateError);
        return false;
    }
    plat::Error aggregatesError;
    // Aggregates are fetched for the main event's name, because evaluation runs under that name. A
    // null result with no error evaluates with no aggregates.
    auto aggregates = database_->eventAggregatesWithName(*mainNameText, &aggregatesError);
    if (!aggregates && !aggregatesError.domain.empty()) {
        monitor.logWithLevel(1, 6034, "Failed to query event aggregates. Name, error",
                             DMSReadableEventName(plat::Value(*mainNameText)), aggregatesError);
        return false;
    }
    // The time used is the extra-parameter event's own timestamp.
    return evaluateFiltersForEventName(*mainNameText, merged, aggregates ? &*aggregates : nullptr, event.timestamp(),
                                       caches);
}

bool DMSAudience::evaluateFiltersForEventName(const std::string& eventName, const DMSParameters& eventParameters,
                                              const DMSEventAggregates* eventAggregates, double eventTimestamp,
                                              DMSSequenceTimestampsCacheMap& cachedSequenceEvaluationTimestamps) {
    const std::string readableName = DMSReadableEventName(plat::Value(eventName));
    plat::Error error;
    auto filters = cachedFilters(eventName, true, &error);
    if (!filters) {
        // No filters and no error means there is nothing to evaluate, which counts as success.
        if (error.domain.empty()) {
            return true;
        }
        audienceMonitor().logWithLevel(1, 6000,
                                       "Unable to query event filters for event. Event will not be evaluated. Event "
                                       "name, error",
                                       readableName, error);
        return false;
    }
    if ((*filters)->empty()) {
        return true;
    }
    // Its own copy, so a failed evaluation leaves the caller's map as it was even when this method
    // is called directly.
    DMSSequenceTimestampsCacheMap caches = cachedSequenceEvaluationTimestamps;
    bool ok = audienceEvaluateFilters(
        *database_, **filters, kAudienceEventKind, readableName, eventTimestamp, &caches,
        [this](plat::Error* loadError) { return cachedFilterResults(loadError); },
        [&](const DMSAudienceCachedFilter& filter) {
            // filter.prepared is dereferenced without a check: only filters with a message are
            // evaluated, and every event filter with a message was prepared.
            return DMSEvaluatePreparedEventFilter(*filter.prepared, eventName, eventParameters, eventAggregates);
        },
        [this](const std::function<bool()>& block) { return performAtomically(block); }, decodedResults_);
    if (ok) {
        cachedSequenceEvaluationTimestamps = std::move(caches);
    }
    return ok;
}

// Evaluates a user property's filters at the property's last-set time.
bool DMSAudience::evaluateFiltersForUserProperty(const DMSUserAttribute& attribute) {
    const std::string readableName = DMSReadableUserPropertyName(plat::Value(attribute.name()));
    plat::Error error;
    auto filters = cachedFilters(attribute.name(), false, &error);
    if (!filters) {
        if (error.domain.empty()) {
            return true;
        }
        audienceMonitor().logWithLevel(1, 6004,
                                       "Unable to query property filters for property. Property will not be "
                                       "evaluated. Property name, error",
                                       readableName, error);
        return false;
    }
    if ((*filters)->empty()) {
        return true;
    }
    // Sequence times of property filters live only for this call: they are written with the
    // record, but none are kept for the next call.
    DMSSequenceTimestampsCacheMap unusedCaches;
    return audienceEvaluateFilters(
        *database_, **filters, kAudiencePropertyKind, readableName, attribute.lastSetTimestamp(), &unusedCaches,
        [this](plat::Error* loadError) { return cachedFilterResults(loadError); },
        [&](const DMSAudienceCachedFilter& filter) { return DMSEvaluatePropertyFilter(filter.message, &attribute); },
        [this](const std::function<bool()>& block) { return performAtomically(block); }, decodedResults_);
}

// ---- result records ----------------------------------------------------------------------------------------------

bool DMSAudience::isFilterResult(const std::optional<DMSFilterResult>& result, int32_t filterID) {
    // Negative filter IDs, absent records and empty bytes answer false without decoding.
    if (!result || result->currentResults().empty() || filterID < 0) {
        return false;
    }
    auto data = DMSAudienceResultData::decode(result->currentResults());
    // Such a record is logged at level 2 and counts as false.
    if (!data || data->status.empty() || data->results.empty()) {
        audienceMonitor().logWithLevel(2, 6023,
                                       "Audience filter result is non-nil and is missing status or results array. "
                                       "Audience result will not be bundled. Audience ID, result data",
                                       int64_t{result->audienceID()}, result->currentResults());
        return false;
    }
    return DMSAudienceResultData::bit(data->status, filterID) && DMSAudienceResultData::bit(data->results, filterID);
}

// Sets one filter's bits on a record. A record that is absent, undecodable or missing a list
// starts over from empty lists, so any other bits it held are lost.
DMSFilterResult DMSAudience::updatedFilterResultWithFilterID(int32_t filterID, int32_t audienceID,
                                                             const std::optional<DMSFilterResult>& currentFilterResult,
                                                             bool newEvaluationResult,
                                                             const std::optional<plat::Array>& dynamicFilterTimestamps,
                                                             const std::optional<plat::Array>& sequenceFilterTimestamps) {
    std::vector<uint64_t> status, results;
    if (currentFilterResult) {
        auto data = DMSAudienceResultData::decode(currentFilterResult->currentResults());
        if (data && !data->status.empty() && !data->results.empty()) {
            status = data->status;
            results = data->results;
        }
    }
    DMSAudienceResultData::setBit(status, filterID, true);
    DMSAudienceResultData::setBit(results, filterID, newEvaluationResult);
    return filterResultWithWords(audienceID, currentFilterResult, std::move(status), std::move(results),
                                 dynamicFilterTimestamps, sequenceFilterTimestamps);
}

// Previous results carry over from the current record, and a new record has none.
DMSFilterResult DMSAudience::filterResultWithWords(int32_t audienceID,
                                                   const std::optional<DMSFilterResult>& currentFilterResult,
                                                   std::vector<uint64_t> status, std::vector<uint64_t> results,
                                                   const std::optional<plat::Array>& dynamicFilterTimestamps,
                                                   const std::optional<plat::Array>& sequenceFilterTimestamps) {
    // Both lists always carry a first word, and as many words as either needs.
    const size_t words = std::max({status.size(), results.size(), size_t{1}});
    status.resize(words, 0);
    results.resize(words, 0);
    auto message = DMSAudienceResultData::encode(status, results, dynamicFilterTimestamps, sequenceFilterTimestamps);
    return DMSFilterResult(audienceID, message,
                           currentFilterResult ? currentFilterResult->previousResults() : std::nullopt);
}

// Each record with decodable current results and a non-zero first status word becomes a leaf. A
// record with no previous results is marked new, and previous results are attached only when their
// encoding differs from the current one. Each bundled record's previous results are then set to
// its current ones, so the next bundle compares against what was sent.
bool DMSAudience::resultsForBundling(plat::Array* results) {
    auto& monitor = audienceMonitor();
    plat::Error error;
    auto stored = database_->allFilterResults(&error);
    if (!stored) {
        monitor.logWithLevel(1, 6019, "Unable to query Audience filter results. Audience results will not be bundled. Error",
                             error);
        return false;
    }
    plat::Array out;
    std::vector<DMSFilterResult> updates;
    for (const auto& [audienceID, record] : *stored) {
        auto current = record.currentResults().empty() ? nullptr
                                                       : DMSPBDecode<DMSPBResultData>(record.currentResults());
        if (!current) {
            monitor.logWithLevel(1, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
                                 int64_t{audienceID});
            continue;
        }
        auto status = DMSAudienceResultData::words(current, DMSPBResultData::kStatus);
        // Only the first status word is checked, so a record whose set status bits all lie past it
        // is skipped.
        if (status.empty() || status.front() == 0) {
            monitor.logWithLevel(1, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
                                 int64_t{audienceID});
            continue;
        }
        auto leaf = DMSPBAudienceLeafFilterResult::init();
        NANOSetInt32(leaf, DMSPBAudienceLeafFilterResult::kAudienceID, audienceID);
        NANOSetMessage(leaf, DMSPBAudienceLeafFilterResult::kCurrentResults, current);
        if (record.previousResults()) {
            NANOSetBool(leaf, DMSPBAudienceLeafFilterResult::kNewAudience, false);
            auto previous = DMSPBDecode<DMSPBResultData>(*record.previousResults());
            auto currentEncoding = current->protoBuffer();
            auto previousEncoding = previous ? previous->protoBuffer() : std::nullopt;
            // Previous results that fail to decode are left out, while new-audience stays false.
            if (previous && previousEncoding != currentEncoding) {
                NANOSetMessage(leaf, DMSPBAudienceLeafFilterResult::kPreviousResults, previous);
            }
        } else {
            NANOSetBool(leaf, DMSPBAudienceLeafFilterResult::kNewAudience, true);
        }
        out.push_back(plat::Value(plat::rt::ObjectPtr(leaf)));
        // Current bytes are passed as both current and previous.
        updates.emplace_back(audienceID, record.currentResults(), record.currentResults());
    }
    // No bundled records means no transaction.
    if (!updates.empty() &&
        !performAtomically([&] { return database_->updateFilterResults(updates, &error); })) {
        monitor.logWithLevel(1, 6022,
                             "Unable to save updated Audience filter results. Audience results will not be bundled. "
                             "Error",
                             error);
        return false;
    }
    // A null results pointer still saves the updates, but returns nothing.
    if (results) {
        *results = std::move(out);
    }
    return true;
}
