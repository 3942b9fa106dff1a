// Bundling: the raw events of one stored header become one queued bundle, in one exclusive transaction with
// the daily counts, the aggregates, "_lte", the sampling memory and the app metadata, so that a failure
// anywhere leaves every one of them as it was and the same raw events are tried again.

#include "measurement/audiences/DMSAudience.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Bundle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// Used only to build log arguments: wraps the stored event name and returns its readable form.
plat::Value bundlerReadableName(const std::string& name) {
    return plat::Value(DMSReadableEventName(DMSObject(plat::Value(name))));
}

// Also used only for logging: returns the readable description of the event's parameters.
plat::Value bundlerReadableParameters(const DMSEvent& event) {
    return plat::Value(DMSReadableParametersDescription(event.parameters()));
}

// An error counts as set only when its domain is non-empty. Callers use this to tell a failed
// query from one that simply found nothing, since both give back an empty optional.
bool bundlerFailed(const plat::Error& error) { return !error.domain.empty(); }

// A row without a numeric "rowid" yields -1. If that row comes first and does not decode, the
// empty-page check sees a row ID of 0 or below and treats the state as inconsistent instead of
// deleting anything.
int64_t bundlerRowID(const DMSRecord& row) {
    const plat::Value* rowID = row.find("rowid");
    return rowID && rowID->isNumber() ? rowID->integerValue() : -1;
}

// Wraps an encoded message as a value, so it can be placed into the arrays the bundle header
// holds.
plat::Value bundlerMessageValue(const std::shared_ptr<NANOMessage>& message) {
    return plat::Value(plat::rt::ObjectPtr(message));
}

// The milliseconds of engagement a user engagement event's "_et" holds: a whole number from 0 up, or a real
// taken whole (saturated past int64_t's range). None where it holds no engagement time: missing, a text, NaN
// or below 0 (the reporter stamps 0 for a period the clock says was negative; a lower one is damage).
std::optional<int64_t> bundlerEngagementMilliseconds(const DMSValue* time) {
    // A whole number from 0 up is taken unchanged, so an "_et" of 1200 gives 1200 ms.
    if (time && time->isInt64() && time->int64Value() >= 0) {
        return time->int64Value();
    }
    // A real from 0 up goes through plat::Value's integer conversion, which yields the
    // whole-number and saturating behaviour described above.
    if (time && time->isDouble() && time->doubleValue() >= 0) {
        return plat::Value(time->doubleValue()).integerValue();
    }
    // Negative values fall through to here as well, so they are reported as missing engagement
    // instead of being subtracted.
    return std::nullopt;
}

// Engagement (each part from 0 up) adds up to the top of the range instead of wrapping: a sum past it would
// go out, and be kept as the lifetime engagement, as a negative number.
void bundlerAddEngagement(int64_t& sum, int64_t more) {
    // __builtin_add_overflow stores the wrapped sum and reports the overflow. The sum is then
    // clamped, so INT64_MAX - 5 plus 10 yields INT64_MAX.
    if (__builtin_add_overflow(sum, more, &sum)) {
        sum = std::numeric_limits<int64_t>::max();
    }
}

// What the selection filter keeps while it reads one header's rows.
struct BundlerSelection {
    // Hour index (whole seconds divided by 3600) of the first taken row. Every later row must fall
    // in the same hour.
    int64_t hourBucket = 0;
    // Row ID of the last taken row. It drives the contiguity test and becomes the highest row
    // deleted once the header is consumed.
    int64_t lastRowID = 0;
    // Sum of the encoded sizes of the rows taken so far, checked against the upload size limit.
    int64_t runningSize = 0;
};

} // namespace

// Queued bundles are checked first. Raw events also count as data, since a later bundling pass
// turns them into bundles. A failed query reports no data, so upload is not attempted on an
// unknown state.
bool DMSMeasurement::hasDataToUpload() {
    if (!database_) {
        return false;
    }
    auto& log = monitor();
    plat::Error error;
    auto queueEmpty = database_->isQueuedBundleTableEmpty(&error);
    if (!queueEmpty) {
        log.logWithLevel(1, 23117, "Failed to check if queue table is empty. Error", error);
        return false;
    }
    if (!*queueEmpty) {
        return true;
    }
    auto rawEmpty = database_->isRawEventsTableEmpty(&error);
    if (!rawEmpty) {
        log.logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error", error);
        return false;
    }
    return !*rawEmpty;
}

// The row IDs are converted to plain values and deleted in a transaction of their own. The result
// is whatever performTransaction reports for the callback.
bool DMSMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
    if (!database_) {
        return false;
    }
    plat::Array rowIDs;
    for (int64_t id : bundleIDs) {
        rowIDs.push_back(plat::Value(id));
    }
    return database_->performTransaction([&] {
        plat::Error error;
        if (!database_->deleteBundlesWithRowIDs(rowIDs, &error)) {
            monitor().logWithLevel(1, 23122, "Failed to delete bundles from database. Error", error);
            return false;
        }
        return true;
    });
}

// At most one header is bundled per call, inside one transaction. The call returns true only when
// that transaction commits and the helper set done. That is false when nothing is left, and also
// when every event of the header was blacklisted.
bool DMSMeasurement::bundleRawEvents() {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
    if (!database_) {
        return false;
    }
    bool done = false;
    const bool committed = database_->performTransaction([&] { return bundleOneHeaderOnWorkerQueue(done); });
    if (done) {
        suspendedUploadTimestamp_ = 0;
    }
    return committed && done;
}

// Deletes the consumed raw events up to maxRowID. The header row is dropped only once no raw event
// refers to its fingerprint any more, so a header split over several bundles survives until its
// last piece.
bool DMSMeasurement::deleteConsumedRawEventsOnWorkerQueue(int64_t fingerprint, int64_t maxRowID) {
    auto& log = monitor();
    plat::Error error;
    if (!database_->deleteRawEventsWithMaxRowID(maxRowID, &error)) {
        log.logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", plat::Value(maxRowID), error);
        return false;
    }
    auto left = database_->containsRawEventWithMetadataFingerprint(fingerprint, &error);
    if (!left) {
        log.logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error", plat::Value(fingerprint),
                         error);
        return false;
    }
    if (!*left && !database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
        log.logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", plat::Value(fingerprint),
                         error);
        return false;
    }
    return true;
}

// Deletes every raw event of the header and then the header itself, logging how many events were
// lost. It sets done, so the caller counts the call as progress.
bool DMSMeasurement::discardEventsOfUnreadableHeaderOnWorkerQueue(int64_t fingerprint, bool& done) {
    auto& log = monitor();
    plat::Error error;
    auto deleted = database_->deleteRawEventsWithMetadataFingerprint(fingerprint, &error);
    if (!deleted) {
        log.logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", plat::Value(fingerprint), error);
        return false;
    }
    if (!database_->deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
        log.logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", plat::Value(fingerprint),
                         error);
        return false;
    }
    log.logWithLevel(1, 23180,
                     "Data loss. Raw events whose stored metadata cannot be read were deleted. Metadata, count",
                     plat::Value(fingerprint), plat::Value(*deleted));
    done = true;
    return true;
}

// A false return makes the surrounding transaction fail, so nothing written here is kept.
// Returning true with done still false means no header was consumed.
bool DMSMeasurement::bundleOneHeaderOnWorkerQueue(bool& done) {
    using B = DMSPBMeasurementBundle;
    auto& log = monitor();
    auto& config = remoteConfig();
    plat::Error error;

    // No fingerprint and no error means there is nothing left to bundle. That is a success with
    // done left false.
    auto fingerprint = database_->nextMetadataFingerprintToProcess(&error);
    if (!fingerprint) {
        if (bundlerFailed(error)) {
            log.logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", error);
            return false;
        }
        return true;
    }

    // The first row is always taken, whatever its size and even when it does not decode: refusing it would
    // leave every later call in front of the same row, and nothing behind it would ever be uploaded.
    const int64_t maxEvents = config.uploadMaxEventsPerBundle();
    const int64_t sizeLimit = config.uploadMaxSizeLimitBytes();
    BundlerSelection selection;
    // Called for each row of the header with its index; returning true takes the row. Because
    // lastRowID advances only on taken rows, any refused row makes every later row fail the
    // contiguity test. The selection is therefore one run of consecutive rows starting at the
    // first.
    auto filter = [&](uint32_t index, const DMSRecord& row) {
        const int64_t rowID = bundlerRowID(row);
        plat::Error rowError;
        auto raw = database_->rawEventDataFromDictionary(&row, &rowError);
        if (!raw) {
            log.logWithLevel(4, 23096, "Failed to bundle raw event. Error", rowError);
            if (index == 0) {
                selection.lastRowID = rowID;
                return true;
            }
            return false;
        }
        // Counts rows, not bytes. With maxEvents 3, indices 0 to 2 are taken and index 3 is
        // refused.
        if (index > 0 && static_cast<int64_t>(index) >= maxEvents) {
            return false;
        }
        // The timestamp is floored before dividing, so 7199.5 s falls in bucket 1 and 7200 s in
        // bucket 2. A row from the next hour is refused.
        const int64_t bucket = static_cast<int64_t>(std::floor(raw->rawEvent().timestamp())) / 3600;
        if (index == 0) {
            selection.hourBucket = bucket;
        } else if (bucket != selection.hourBucket || rowID != selection.lastRowID + 1) {
            return false;
        }
        auto encoded = raw->rawEvent().protoEvent();
        const auto bytes = encoded ? encoded->protoBuffer() : std::nullopt;
        // A row whose event has no encoded form adds nothing to the running size.
        const int64_t size = bytes ? static_cast<int64_t>(bytes->size()) : 0;
        // The limit is exclusive. With a 1000-byte limit and sizes 600, 300 and 200, the first two
        // are taken (900) and the third is refused, since 1100 >= 1000.
        if (index > 0 && selection.runningSize + size >= sizeLimit) {
            return false;
        }
        selection.runningSize += size;
        selection.lastRowID = rowID;
        return true;
    };
    auto page = database_->rawEventsWithMetadataFingerprint(*fingerprint, &error, filter);
    if (!page) {
        log.logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", error);
        return false;
    }
    // An empty page with unreadable rows means only the first row was taken and it did not decode.
    // That row alone is deleted so the queue moves past it.
    if (page->events.empty()) {
        if (page->unreadableRowIDs.empty() || selection.lastRowID <= 0) {
            log.logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", error);
            return false;
        }
        log.logWithLevel(1, 23109, "Data loss. A raw event that cannot be read was deleted. RowID",
                         plat::Value(selection.lastRowID));
        if (!deleteConsumedRawEventsOnWorkerQueue(*fingerprint, selection.lastRowID)) {
            return false;
        }
        done = true;
        return true;
    }
    auto bundle = database_->queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
    if (!bundle) {
        log.logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                         plat::Value(*fingerprint), error);
        // A header that is missing or does not decode never will: its events cannot be bundled, and left in
        // place they would stand in front of every later event. A failing read is tried again next time.
        if (error.code == 3) {
            return false;
        }
        return discardEventsOfUnreadableHeaderOnWorkerQueue(*fingerprint, done);
    }
    // Rows up to here are deleted once the header is consumed, including events later rejected by
    // the blacklist or by sampling.
    const int64_t maxRowID = selection.lastRowID;
    // Events measured while the persisted configuration could not be read have no app instance ID in their
    // header, and none was made in place of the install's own: they go under that one, known by now (nothing
    // is bundled while the file cannot be read).
    if (NANOGetString(bundle, B::kAppInstanceID).value_or("").empty()) {
        DMSIdentity* identity = identity_.load();
        if (auto instanceID = identity ? identity->appInstanceID() : std::nullopt) {
            NANOSetString(bundle, B::kAppInstanceID, plat::Value(*instanceID));
        }
    }

    std::vector<DMSEvent> events;
    for (const DMSRawEventData& raw : page->events) {
        // Blacklisted events are skipped here but are still deleted with the rest of the selected
        // rows.
        if (config.isEventBlacklisted(raw.rawEvent().name())) {
            log.logWithLevel(4, 23099, "Rejected event. Event name", bundlerReadableName(raw.rawEvent().name()));
            continue;
        }
        events.push_back(raw.rawEvent());
    }
    // Here the rows are deleted and the transaction commits, but done stays false.
    if (events.empty()) {
        if (!deleteConsumedRawEventsOnWorkerQueue(*fingerprint, maxRowID)) {
            return false;
        }
        log.logWithLevel(4, 23100, "Rejected all events.");
        return true;
    }

    // The bundle's start and end come from the smallest and largest timestamps of the kept events,
    // not from row order.
    double smallest = events.front().timestamp();
    double largest = smallest;
    for (const DMSEvent& event : events) {
        smallest = std::min(smallest, event.timestamp());
        largest = std::max(largest, event.timestamp());
    }
    NANOSetInt64(bundle, B::kStartTimestampMillis, DMSMillisecondsFromSeconds(smallest));
    NANOSetInt64(bundle, B::kEndTimestampMillis, DMSMillisecondsFromSeconds(largest));

    const bool debug = log.isDebugModeEnabled();
    const int32_t today = currentDayOnWorkerQueue();
    int64_t engagementSum = 0;
    bool bundleRealtime = false;
    std::vector<DMSEventFields> kept;
    // The sequence filters' times of this bundle only: each bundle starts with an empty cache.
    DMSSequenceTimestampsCacheMap sequenceTimestamps;
    // The daily counts are read again for each event, because an earlier event in this loop may
    // have updated them within the same transaction.
    for (DMSEvent event : events) {
        const std::string name = event.name();
        if (config.isEventCustomConversion(name)) {
            event.setConversion(true);
        }
        auto counts = database_->dailyCounts(&error);
        if (!counts) {
            log.logWithLevel(1, 23101, "Failed to query daily event counts. Error", error);
            return false;
        }
        bool dirty = false;
        if (DMSIsPublicName(DMSObject(plat::Value(name))) && event.isConversion()) {
            // Counts stored for another day do not limit today's events. With a limit of 10 and 10
            // conversions already counted today, the event is kept but stops being a conversion.
            if (counts->day() != today || counts->conversionsCount() < config.maxConversionsPerDay()) {
                counts->incrementCountsForCurrentDay(today, false, true);
                dirty = true;
            } else {
                event.setConversion(false);
                log.logWithLevel(4, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                                 bundlerReadableName(name), plat::Value(int64_t{config.maxConversionsPerDay()}));
            }
        }
        if (event.isRealtime() || event.isConversion()) {
            // In debug mode, and for "_iap" and "_f", no daily cap applies. Any other real-time or
            // conversion event uses one of today's real-time slots, and a stored count from
            // another day counts as 0.
            const bool limited = !debug && name != "_iap" && name != "_f";
            if (!limited) {
                event.setRealtime(true);
                log.logWithLevel(7, 23105,
                                 "Event is not subject to real-time event count daily limit. Marking an event as "
                                 "real-time. Event name, parameters",
                                 bundlerReadableName(name), bundlerReadableParameters(event));
            } else if ((counts->day() != today ? 0 : counts->realtimeCount()) < config.maxRealtimeEventCountPerDay()) {
                counts->incrementRealtimeCountsForCurrentDay(today);
                event.setRealtime(true);
                dirty = true;
                log.logWithLevel(7, 23103,
                                 "Event is under real-time event count daily limit. Marking the event as real-time. "
                                 "Event name, parameters",
                                 bundlerReadableName(name), bundlerReadableParameters(event));
            } else {
                event.setRealtime(false);
                log.logWithLevel(4, 23104,
                                 "Number of real-time events is over the real-time event count daily limit. Event is "
                                 "no longer real-time. Event name, parameters",
                                 bundlerReadableName(name), bundlerReadableParameters(event));
            }
        }
        // The counts are written back only when a counter changed, so events that are neither
        // conversions nor limited real-time cost no write.
        if (dirty && !database_->updateDailyCounts(*counts, &error)) {
            log.logWithLevel(1, 23106, "Failed to update daily event counts. Name, error", bundlerReadableName(name),
                             error);
            return false;
        }

        auto aggregates = database_->eventAggregatesWithName(name, &error);
        // Missing aggregates without an error mean the name is seen for the first time. It starts
        // with both counts at 1 and its own timestamp as the last fire time.
        if (!aggregates && bundlerFailed(error)) {
            log.logWithLevel(1, 23107, "Failed to query event aggregates. Name, error", bundlerReadableName(name),
                             error);
            return false;
        }
        if (aggregates) {
            // A copy keeps every parameter, the conversion and real-time flags among them; re-applying the
            // flags would mark each plain event with the conversion-limit error.
            if (auto withPrevious = event.copyWithPreviousTimestamp(aggregates->lastFireTimestamp())) {
                event = std::move(*withPrevious);
            }
            aggregates->incrementCurrentBundleCount();
            aggregates->incrementLifetimeCount();
            // The last fire time is moved only after the copy, so the bundled event carries the
            // time of the previous firing of this name.
            aggregates->setLastFireTimestamp(event.timestamp());
        } else {
            aggregates = DMSEventAggregates::initWithName(name, 1, 1, event.timestamp());
        }
        if (!aggregates || !database_->updateEventAggregates(&*aggregates, &error)) {
            log.logWithLevel(1, 23108, "Failed to update event aggregates. Error", error);
            return false;
        }

        if (name == "_iap" && config.parsePurchaseDataEnabled()) {
            DMSParameters parameters = event.parameters();
            if (DMSAEU::isASRS()) {
                parameters.set("sandbox", DMSValue::initWithInt64(1));
            }
            if (auto copy = event.copyWithParameters(parameters)) {
                event = std::move(*copy);
            }
        }
        // Engagement times of all "_e" events kept past the blacklist are summed for this bundle
        // before audience filters and sampling run.
        if (name == "_e") {
            if (auto time = bundlerEngagementMilliseconds(event.parameters().find("_et"))) {
                bundlerAddEngagement(engagementSum, *time);
            } else {
                log.logWithLevel(1, 23165, "User engagement event doesn't contain any user engagement time");
            }
        }
        // The same sequence-timestamp cache is passed for every event of the bundle. A missing
        // audience component or a failed evaluation fails the whole bundle.
        if (!audience_ || !audience_->evaluateFiltersForEvent(event, &*aggregates, sequenceTimestamps)) {
            return false;
        }
        // The bundle is marked real-time when any kept event is real-time.
        kept.push_back(event.protoEventFields());
        bundleRealtime = bundleRealtime || event.isRealtime();
    }

    const double now = plat::Clock::now();
    // The stored "_lte" grows by this bundle's sum: 5000 stored plus 1200 here gives 6200. A
    // stored value that is not an integer is ignored, so the sum starts over from this bundle
    // alone.
    if (engagementSum >= 1) {
        auto lifetime = database_->userAttributeWithName("_lte", &error);
        if (!lifetime && bundlerFailed(error)) {
            log.logWithLevel(1, 23164, "Failed to query for user engagement lifetime user property. Error", error);
            return false;
        }
        if (lifetime && lifetime->value().isInt64()) {
            bundlerAddEngagement(engagementSum, lifetime->value().int64Value());
        }
        auto attribute = DMSUserAttribute::initWithOrigin("auto", "_lte", DMSValue::initWithInt64(engagementSum), now);
        if (!attribute || !setUserPropertyInDatabaseOnWorkerQueue(*attribute)) {
            return false;
        }
        // The first "_lte" entry already in the header is updated in place with the new total and
        // time. Only when none exists is the new attribute appended.
        plat::Array attributes =
            NANOGetArray(bundle, B::kUserAttributes, &DMSPBUserAttribute::messageClass()).value_or(plat::Array{});
        bool replaced = false;
        for (plat::Value& value : attributes) {
            auto message = std::static_pointer_cast<NANOMessage>(value.asObject());
            if (!replaced && NANOGetString(message, DMSPBUserAttribute::kName) == std::optional<std::string>("_lte")) {
                NANOSetInt64(message, DMSPBUserAttribute::kIntValue, engagementSum);
                NANOSetInt64(message, DMSPBUserAttribute::kSetTimestampMillis, DMSMillisecondsFromSeconds(now));
                replaced = true;
            }
        }
        if (!replaced) {
            attributes.push_back(bundlerMessageValue(attribute->protoUserAttribute()));
        }
        NANOSetArray(bundle, B::kUserAttributes, attributes);
    }

    // Sampling is skipped in debug mode, and a failed sampling fails the whole bundle.
    if (config.isEventSamplingEnabled() && !debug) {
        auto sampled = sampleEvents(kept, &error);
        if (!sampled) {
            return false;
        }
        kept = std::move(*sampled);
    }
    // When sampling leaves nothing, the rows are deleted and the header counts as consumed. No
    // bundle is queued and the app metadata does not advance.
    if (kept.empty()) {
        log.logWithLevel(4, 23159, "Bundle was dropped because no events were left after sampling");
        if (!deleteConsumedRawEventsOnWorkerQueue(*fingerprint, maxRowID)) {
            return false;
        }
        done = true;
        return true;
    }
    plat::Array eventMessages;
    for (const DMSEventFields& fields : kept) {
        eventMessages.push_back(bundlerMessageValue(DMSPBEventFromFields(fields)));
    }
    NANOSetArray(bundle, B::kEvents, eventMessages);

    auto metadata = database_->soundAppMetadata(&error);
    if (!metadata) {
        log.logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error", error);
        return false;
    }
    if (metadata->lastBundleEndTimestamp() > 0) {
        NANOSetInt64(bundle, B::kPreviousBundleEndTimestampMillis,
                     DMSMillisecondsFromSeconds(metadata->lastBundleEndTimestamp()));
    }
    // When no previous start time is stored, the previous end time stands in for it, so a header
    // never has an end without a start.
    if (metadata->lastBundleStartTimestamp() > 0) {
        NANOSetInt64(bundle, B::kPreviousBundleStartTimestampMillis,
                     DMSMillisecondsFromSeconds(metadata->lastBundleStartTimestamp()));
    } else if (metadata->lastBundleEndTimestamp() > 0) {
        NANOSetInt64(bundle, B::kPreviousBundleStartTimestampMillis,
                     DMSMillisecondsFromSeconds(metadata->lastBundleEndTimestamp()));
    }
    // The bundle carries the index after the increment, and this bundle's time range becomes the
    // previous range for the next one.
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleStartTimestamp(smallest);
    metadata->setLastBundleEndTimestamp(largest);
    NANOSetInt32(bundle, B::kBundleSequentialIndex, metadata->lastBundleIndex());
    if (!database_->updateAppMetadata(*metadata, &error)) {
        log.logWithLevel(1, 23112, "Unable to update the app metadata. Error", error);
        return false;
    }

    plat::Array audienceResults;
    // A missing audience component counts as a failure here as well.
    if (!audience_ || !audience_->resultsForBundling(&audienceResults)) {
        log.logWithLevel(1, 23113, "Unable to read audience evaluation results");
        return false;
    }
    if (!audienceResults.empty()) {
        NANOSetArray(bundle, B::kAudienceEvaluationResults, audienceResults);
    }

    if (persistedConfig_) {
        auto sample = log.monitoringDataForDispatchWithSamplePeriod(config.monitoringSamplePeriod(),
                                                                    persistedConfig_->lastMonitorDataSampledTimestamp());
        // The sample time is moved only when a non-empty sample was actually put into the bundle.
        if (sample && !sample->empty()) {
            NANOSetString(bundle, B::kMonitoringSample, plat::Value(*sample));
            persistedConfig_->setLastMonitorDataSampledTimestamp(now);
        }
    }
    // Only a configuration version from 0 up is written to the bundle.
    if (config.version() >= 0) {
        NANOSetInt64(bundle, B::kConfigVersion, config.version());
    }
    // The app ID is taken from the identity first and then from the main bundle identifier. If
    // both are empty, an empty string is still written.
    if (NANOGetString(bundle, B::kAppID).value_or("").empty()) {
        DMSIdentity* identity = identity_.load();
        std::string appID = identity && identity->appID() ? *identity->appID() : std::string();
        if (appID.empty()) {
            auto main = plat::Bundle::main();
            appID = main ? main->bundleIdentifier().value_or("") : std::string();
        }
        NANOSetString(bundle, B::kAppID, plat::Value(appID));
        log.logWithLevel(4, 23114, "Added missing App ID to event metadata.");
    }
    if (!database_->insertBundle(bundle, bundleRealtime, &error)) {
        log.logWithLevel(1, 23115, "Unable to insert bundle. Error", error);
        return false;
    }
    log.logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                     plat::Value(int64_t{metadata->lastBundleIndex()}),
                     plat::Value(NANOGetInt64(bundle, B::kEndTimestampMillis)));
    // The raw events are deleted only after the bundle is inserted, in the same transaction. A
    // failed delete therefore also undoes the insert, and the same rows are bundled again.
    if (!deleteConsumedRawEventsOnWorkerQueue(*fingerprint, maxRowID)) {
        return false;
    }
    done = true;
    return true;
}
