// The database's conditional user properties and the main events of complex events kept for audience
// evaluation.

#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "platform/dispatch/Clock.hpp"

namespace {

// These are the table names used by every query below: properties are looked up by name and
// complex events by event_id.
constexpr const char* kConditionalStoreTable = "conditional_properties";
constexpr const char* kComplexEventStoreTable = "main_event_params";

// The blob of a stored event: the complete message, name included.
std::optional<plat::Data> conditionalStoreEventBlob(const std::optional<DMSEvent>& event) {
    // A missing event, an event without a message, or an empty encoding all give none, so the
    // caller leaves that column null.
    if (!event) {
        return std::nullopt;
    }
    auto message = event->protoEvent();
    auto encoding = message ? message->protoBuffer() : std::nullopt;
    if (!encoding || encoding->empty()) {
        return std::nullopt;
    }
    return encoding;
}

std::optional<DMSEvent> conditionalStoreEventFromBlob(const plat::Value& value, plat::Error* error) {
    // Each failure sets code 2 with its own message and returns none. Decoding goes through
    // DMSPBDecode, so a blob that would pass the decode budget is refused before anything is
    // allocated.
    if (!DMSRequire(value.isData(), error, 2, "Failed to convert data to an event. Data must be a NSData instance")) {
        return std::nullopt;
    }
    auto message = DMSPBDecode<DMSPBEvent>(value.asData());
    if (!DMSRequire(message != nullptr, error, 2, "Failed to parse event from data")) {
        return std::nullopt;
    }
    auto event = DMSEvent::initWithEventProto(message);
    // An event that fails to initialise comes back as none with the error set.
    DMSRequire(event.has_value(), error, 2, "Failed to initialize event from proto data");
    return event;
}

std::optional<DMSConditionalUserProperty> conditionalStorePropertyFromRow(const DMSRecord& row) {
    const plat::Value* name = row.find("name");
    const plat::Value* origin = row.find("origin");
    const plat::Value* stored = row.find("value");
    // Name and origin must be strings and a value column must exist. Any other column may be
    // missing: its numbers then read as 0 and the trigger event name stays unset.
    if (!name || !name->isString() || !origin || !origin->isString() || !stored) {
        return std::nullopt;
    }
    // A stored value that DMSValue cannot rebuild makes the whole row unreadable.
    auto value = DMSValue::valueFromObject(std::optional<plat::Value>(*stored));
    if (!value) {
        return std::nullopt;
    }
    auto number = [&row](const char* column) {
        const plat::Value* v = row.find(column);
        return v && v->isNumber() ? v->doubleValue() : 0.0;
    };
    DMSConditionalUserProperty property;
    property.setName(name->asString());
    property.setOrigin(origin->asString());
    property.setValue(std::move(value));
    property.setTriggerTimeout(number("trigger_timeout"));
    property.setTimeToLive(number("time_to_live"));
    if (const plat::Value* trigger = row.find("trigger_event_name"); trigger && trigger->isString()) {
        property.setTriggerEventName(trigger->asString());
    }
    // The three stored event columns share one decode-and-log path; each entry pairs a column with
    // its log code, message and the setter that receives the decoded event.
    struct EventColumn {
        const char* column;
        int64_t code;
        const char* message;
        void (DMSConditionalUserProperty::*set)(std::optional<DMSEvent>);
    };
    static const EventColumn kColumns[] = {
        {"triggered_event", 12036,
         "Cannot create conditional user property from database. Triggered event data is invalid. Name, error",
         &DMSConditionalUserProperty::setTriggeredEvent},
        {"timed_out_event", 12037,
         "Cannot create conditional user property from database. Timed out event data is invalid. Name, error",
         &DMSConditionalUserProperty::setTimedOutEvent},
        {"expired_event", 12038,
         "Cannot create conditional user property from database. Expired event data is invalid. Name, error",
         &DMSConditionalUserProperty::setExpiredEvent},
    };
    for (const EventColumn& column : kColumns) {
        const plat::Value* blob = row.find(column.column);
        // A null or missing blob just leaves that event unset; only a blob that is present but
        // cannot be decoded fails the row.
        if (!blob || blob->isNull()) {
            continue;
        }
        plat::Error error;
        auto event = conditionalStoreEventFromBlob(*blob, &error);
        if (!event) {
            // One bad event blob discards the whole property. The column's code is logged with the
            // property name and the decode error, and the none returned makes the callers delete
            // the row.
            DMSMeasurement::monitor().logWithLevel(1, column.code, column.message,
                                                   DMSReadableUserPropertyName(plat::Value(name->asString())), error);
            return std::nullopt;
        }
        (property.*column.set)(std::move(event));
    }
    const plat::Value* active = row.find("active");
    // A missing active column reads as inactive.
    property.setActive(active && active->boolValue());
    property.setCreationTimestamp(number("creation_timestamp"));
    property.setTriggeredTimestamp(number("triggered_timestamp"));
    return property;
}

std::optional<DMSRecord> conditionalStoreRowFromProperty(const DMSConditionalUserProperty* property) {
    auto& monitor = DMSMeasurement::monitor();
    // Each missing mandatory part (the property, its name, origin or value) is logged with its own
    // code and yields no row, so nothing is written.
    if (!property) {
        monitor.logWithLevel(1, 12039, "Received empty conditional user property for getting dictionary representation");
        return std::nullopt;
    }
    if (property->name().empty()) {
        monitor.logWithLevel(1, 12040,
                             "Received conditional user property with empty name for getting dictionary representation");
        return std::nullopt;
    }
    if (property->origin().empty()) {
        monitor.logWithLevel(
            1, 12041, "Received conditional user property with empty origin for getting dictionary representation");
        return std::nullopt;
    }
    if (!property->value()) {
        monitor.logWithLevel(
            1, 12042, "Received conditional user property with nil value for getting dictionary representation");
        return std::nullopt;
    }
    DMSRecord row{{"name", property->name()},
                  {"origin", property->origin()},
                  {"value", DMSDatabaseStoredValue(*property->value())},
                  {"creation_timestamp", property->creationTimestamp()},
                  {"active", int64_t{property->isActive() ? 1 : 0}},
                  {"trigger_timeout", property->triggerTimeout()},
                  {"triggered_timestamp", property->triggeredTimestamp()},
                  {"time_to_live", property->timeToLive()},
                  // An upsert replaces the whole row: a column left out would keep the replaced record's value.
                  {"trigger_event_name", plat::Value()},
                  {"triggered_event", plat::Value()},
                  {"timed_out_event", plat::Value()},
                  {"expired_event", plat::Value()}};
    // Optional columns are set only when present; otherwise the null placed above stays and clears
    // whatever the replaced row held.
    if (!property->triggerEventName().empty()) {
        row.set("trigger_event_name", property->triggerEventName());
    }
    if (auto blob = conditionalStoreEventBlob(property->triggeredEvent())) {
        row.set("triggered_event", *blob);
    }
    if (auto blob = conditionalStoreEventBlob(property->timedOutEvent())) {
        row.set("timed_out_event", *blob);
    }
    if (auto blob = conditionalStoreEventBlob(property->expiredEvent())) {
        row.set("expired_event", *blob);
    }
    return row;
}

// LIKE takes "%" and "_" for wildcards; "!" escapes them (and itself) so that the text matches as written.
std::string conditionalStoreEscapedLikeText(std::string_view text) {
    // For "a_b%" the result is "a!_b!%", and "!" becomes "!!", matching the ESCAPE '!' clause used
    // by conditionalUserPropertiesWithPrefix.
    std::string escaped;
    for (char c : text) {
        if (c == '!' || c == '%' || c == '_') {
            escaped += '!';
        }
        escaped += c;
    }
    return escaped;
}

} // namespace

std::optional<DMSConditionalUserProperty> DMSDatabase::conditionalUserPropertyWithName(std::string_view name,
                                                                                       plat::Error* error) {
    std::optional<DMSConditionalUserProperty> found;
    bool unreadable = false;
    // found and unreadable reflect the last row passed to the callback. An unreadable row leaves
    // found empty, and that row is deleted after the lookup, so the next lookup returns none
    // without logging again.
    dataTypesFromTable(kConditionalStoreTable, "name", plat::Value(std::string(name)), error,
                       [&](const DMSRecord& row) {
                           found = conditionalStorePropertyFromRow(row);
                           unreadable = !found;
                           return found.has_value();
                       });
    if (unreadable) {
        dropUnreadableConditionalUserProperty(name);
    }
    return found;
}

void DMSDatabase::dropUnreadableConditionalUserProperty(std::string_view name) {
    // A row that cannot be read would stay for ever, never trigger nor expire, and count toward the limit.
    if (sqliteStore_) {
        // The delete's result and error are ignored; the read has already failed and the caller
        // gets none either way.
        sqliteStore_->deleteRecord(kConditionalStoreTable, "name", plat::Value(std::string(name)), nullptr);
    }
}

bool DMSDatabase::updateConditionalUserProperty(const DMSConditionalUserProperty* property, plat::Error* error) {
    auto row = [property] { return conditionalStoreRowFromProperty(property); };
    // With a null property the builder still runs once so that its 12039 log is written.
    // upsertDataType is then told the input is invalid, with an empty key.
    if (!property) {
        row();
    }
    return upsertDataType(property != nullptr, kConditionalStoreTable, "name",
                          plat::Value(property ? property->name() : std::string()), 1000, error, row);
}

bool DMSDatabase::deleteConditionalUserPropertyWithName(std::string_view name, plat::Error* error) {
    if (!openStore("Delete record", error)) {
        return false;
    }
    return sqliteStore_->deleteRecord(kConditionalStoreTable, "name", plat::Value(std::string(name)), error);
}

std::optional<std::vector<DMSConditionalUserProperty>>
DMSDatabase::conditionalUserPropertiesWithCondition(std::string_view condition, const plat::Array& parameterValues,
                                                    plat::Error* error) {
    // An empty condition is refused with code 1 before the store is opened.
    if (!DMSRequire(!condition.empty(), error, 1, "Received empty condition for querying a conditional user property") ||
        !openStore("Query records", error)) {
        return std::nullopt;
    }
    // The condition is pasted into the SQL text, so callers pass only fixed strings from this
    // file. Values reach the query only through the ? placeholders in parameterValues.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + std::string(kConditionalStoreTable) + " WHERE " + std::string(condition),
        parameterValues, error);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<DMSConditionalUserProperty> properties;
    for (const DMSRecord& row : *rows) {
        // Readable rows are collected. An unreadable row with a string name is deleted on the spot
        // and the scan goes on, so one damaged row does not fail the query.
        if (auto property = conditionalStorePropertyFromRow(row)) {
            properties.push_back(std::move(*property));
        } else if (const plat::Value* name = row.find("name"); name && name->isString()) {
            dropUnreadableConditionalUserProperty(name->asString());
        }
    }
    return properties;
}

std::optional<std::vector<DMSConditionalUserProperty>>
DMSDatabase::timedOutConditionalUserPropertiesWithError(plat::Error* error) {
    // This matches untriggered rows whose creation is further from now than trigger_timeout, in
    // either direction because of abs. For example, a row created at 1,000 with a timeout of 600
    // matches once now passes 1,600 or falls below 400.
    return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                  {plat::Value(plat::Clock::now())}, error);
}

std::optional<std::vector<DMSConditionalUserProperty>>
DMSDatabase::expiredConditionalUserPropertiesWithError(plat::Error* error) {
    // This has the same shape for triggered rows, measured from triggered_timestamp against
    // time_to_live.
    return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                  {plat::Value(plat::Clock::now())}, error);
}

std::optional<std::vector<DMSConditionalUserProperty>>
DMSDatabase::triggeredConditionalUserPropertiesWithEventName(std::string_view eventName, plat::Error* error) {
    if (!DMSRequire(!eventName.empty(), error, 1,
                    "Received nil/empty event name for querying triggered conditional user properties")) {
        return std::nullopt;
    }
    // This matches inactive rows that name this event and are still within their timeout, which is
    // the complement of the timed-out query for those rows.
    return conditionalUserPropertiesWithCondition(
        "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
        {plat::Value(std::string(eventName)), plat::Value(plat::Clock::now())}, error);
}

std::optional<std::vector<DMSConditionalUserProperty>>
DMSDatabase::conditionalUserPropertiesWithPrefix(std::string_view prefix, std::string_view origin,
                                                 plat::Error* error) {
    std::string condition;
    plat::Array values;
    if (!origin.empty()) {
        // A given origin must match exactly; its parameter goes first because its ? comes first.
        condition = "origin = ?";
        values.push_back(plat::Value(std::string(origin)));
    }
    if (!prefix.empty()) {
        // LIKE narrows the rows; the comparison of the leading characters keeps letter case as written.
        condition += std::string(condition.empty() ? "" : " AND ") +
                     "name LIKE ? || '%' ESCAPE '!' AND substr(name, 1, length(?)) = ?";
        // The parameters follow the order of the ? marks: the escaped prefix for LIKE, then the
        // raw prefix twice, for length() and for the comparison.
        values.push_back(plat::Value(conditionalStoreEscapedLikeText(prefix)));
        values.push_back(plat::Value(std::string(prefix)));
        values.push_back(plat::Value(std::string(prefix)));
    }
    if (condition.empty()) {
        // With neither filter, the condition matches every row, since an empty condition would be
        // refused.
        condition = "1 == 1";
    }
    return conditionalUserPropertiesWithCondition(condition, values, error);
}

// Complex events.

std::optional<DMSComplexEventPair> DMSDatabase::mainEventAndChildCountPairWithEventID(int64_t eventID,
                                                                                    plat::Error* error) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT * FROM " + std::string(kComplexEventStoreTable) + " WHERE event_id=? LIMIT 1",
        {plat::Value(eventID)}, error);
    // A failed query or a missing row gives none; only a found row with bad contents sets code 3.
    if (!rows || rows->empty()) {
        return std::nullopt;
    }
    const DMSRecord& row = rows->front();
    const plat::Value* blob = row.find("main_event");
    std::optional<DMSEvent> event;
    if (blob && !blob->isNull()) {
        // The blob is decoded without an error out-parameter, so a damaged blob and a missing one
        // report the same message.
        event = conditionalStoreEventFromBlob(*blob, nullptr);
    }
    if (!DMSRequire(event.has_value(), error, 3, "Main event blob is nil in database")) {
        return std::nullopt;
    }
    const plat::Value* count = row.find("children_to_process");
    // children_to_process must be numeric; its integer value is returned with the event.
    if (!DMSRequire(count && count->isNumber(), error, 3, "Complex event does not have children count in database")) {
        return std::nullopt;
    }
    return DMSComplexEventPair{std::move(*event), count->integerValue()};
}

bool DMSDatabase::updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                                     const DMSEvent* mainEvent, plat::Error* error) {
    if (!DMSRequire(mainEvent != nullptr, error, 1, "Received nil main event")) {
        return false;
    }
    auto blob = conditionalStoreEventBlob(*mainEvent);
    // An event with no message or an empty encoding fails with code 1 before the store is opened.
    if (!DMSRequire(blob.has_value(), error, 1, "Cannot create the main event blob") ||
        !openStore("Upsert record", error)) {
        return false;
    }
    DMSRecord row{{"main_event", *blob}, {"event_id", eventID}, {"children_to_process", childEventCount}};
    return sqliteStore_->upsertRecord(row, kComplexEventStoreTable, error);
}

bool DMSDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, plat::Error* error) {
    if (!openStore("Delete records with condition", error)) {
        return false;
    }
    // Any value deleteRecords returns counts as success, whatever it holds; only its absence is a
    // failure.
    return sqliteStore_->deleteRecords(kComplexEventStoreTable, "event_id=?", {plat::Value(eventID)}, error)
        .has_value();
}
