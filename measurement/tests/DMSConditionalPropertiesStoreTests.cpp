// The database's conditional user properties (rows, the time queries with absolute differences, the literal
// prefix and exact origin query, corrupt event blobs) and the main events of complex events.

#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/dispatch/Backend.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

namespace {

// Fixed wall-clock time in seconds. SetUp pins the virtual wall clock to it, so every creation,
// trigger and expiry timestamp below is measured against the "now" the database sees.
constexpr double kStoreTestNow = 1700000000;

// Builds an event with origin "app" stamped at kStoreTestNow. The optional goes straight into the
// property setters, and only the complex-event test asserts it before dereferencing.
std::optional<DMSEvent> storeTestEvent(const std::string& name, plat::Dictionary parameters = {}) {
    return DMSEvent::initWithOrigin("app", false, name, kStoreTestNow, 0, parameters);
}

// Baseline row with a string value, a 60 s trigger timeout, 120 s to live, creation at now, no
// trigger event name and not active. Each test changes only the fields it exercises.
DMSConditionalUserProperty storeTestProperty(const std::string& name, const std::string& origin = "app") {
    DMSConditionalUserProperty property;
    property.setName(name);
    property.setOrigin(origin);
    property.setValue(DMSValue::initWithString("gold"));
    property.setTriggerTimeout(60);
    property.setTimeToLive(120);
    property.setCreationTimestamp(kStoreTestNow);
    return property;
}

// Reduces a query result to its sorted names, so expectations don't depend on row order. A failed
// query (nullopt) gives the same empty list as no matches, so tests that must tell them apart
// check the optional first.
std::vector<std::string> storeTestNames(const std::optional<std::vector<DMSConditionalUserProperty>>& properties) {
    std::vector<std::string> names;
    for (const auto& property : properties.value_or(std::vector<DMSConditionalUserProperty>())) {
        names.push_back(property.name());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh app home, a recorder that captures the monitor codes reported, and a
// database opened under the default name.
class DMSConditionalPropertiesStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is set before the database is opened, so any time the database reads while
        // opening already equals kStoreTestNow.
        plat::Virtual::setWall(kStoreTestNow);
        database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
    }
    // One statement on the database's own connection.
    void execute(const std::string& sql) {
        // The lambda's boolean tells performTransaction whether the statement succeeded. On
        // failure, the streamed SQL names the statement that broke the test.
        ASSERT_TRUE(database->sqliteStore()->performTransaction([&] {
            return sqlite3_exec(database->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr) ==
                   SQLITE_OK;
        })) << sql;
    }
    // Returns the first column of the first row as text, rendering SQL NULL as "NULL". A statement
    // that fails to prepare or returns no row gives the empty string, so an expected "0" or "NULL"
    // can't pass by accident.
    std::string columnText(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(database->sqliteStore()->sqliteHandle(), sql.c_str(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement, 0);
            text = value ? reinterpret_cast<const char*>(value) : "NULL";
        }
        // Finalizing runs on every path, including a failed prepare that left the statement null,
        // which SQLite accepts.
        sqlite3_finalize(statement);
        return text;
    }
    // Writes through the public update path and fails the test with the error's description when
    // the write is refused.
    void store(const DMSConditionalUserProperty& property) {
        plat::Error error;
        ASSERT_TRUE(database->updateConditionalUserProperty(&property, &error)) << error.localizedDescription();
    }

    plat::test::TempAppHome home;
    dms::test::MonitorRecorder monitor;
    std::unique_ptr<DMSDatabase> database;
};

TEST_F(DMSConditionalPropertiesStoreTest, RowsKeepEveryFieldAndTheStoredValueRule) {
    auto property = storeTestProperty("tier");
    property.setValue(DMSValue::initWithDouble(2.5));
    property.setTriggerEventName("buy");
    property.setTriggeredEvent(storeTestEvent("tier_set", plat::Dictionary{{"level", plat::Value(int64_t{3})}}));
    property.setExpiredEvent(storeTestEvent("tier_gone"));
    property.setActive(true);
    property.setTriggeredTimestamp(kStoreTestNow + 5);
    store(property);

    // The value column keeps the value's own type: a double is stored as SQLite REAL, not as text.
    EXPECT_EQ(columnText("SELECT typeof(value) FROM conditional_properties"), "real");
    // No timed-out event was set, so its column is SQL NULL rather than an empty blob.
    EXPECT_EQ(columnText("SELECT timed_out_event FROM conditional_properties"), "NULL");

    auto read = database->conditionalUserPropertyWithName("tier", nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->origin(), "app");
    ASSERT_TRUE(read->value());
    EXPECT_EQ(*read->value(), DMSValue::initWithDouble(2.5));
    EXPECT_EQ(read->triggerEventName(), "buy");
    EXPECT_EQ(read->triggerTimeout(), 60);
    EXPECT_EQ(read->timeToLive(), 120);
    EXPECT_TRUE(read->isActive());
    EXPECT_EQ(read->creationTimestamp(), kStoreTestNow);
    EXPECT_EQ(read->triggeredTimestamp(), kStoreTestNow + 5);
    ASSERT_TRUE(read->triggeredEvent());
    EXPECT_EQ(read->triggeredEvent()->name(), "tier_set");
    // Event parameters survive the blob round trip: the integer 3 is read back as int64.
    const DMSValue* level = read->triggeredEvent()->parameters().find("level");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->int64Value(), 3);
    EXPECT_FALSE(read->timedOutEvent());
    ASSERT_TRUE(read->expiredEvent());
    EXPECT_EQ(read->expiredEvent()->name(), "tier_gone");

    // Rewriting the record without its events and trigger leaves none of the old ones behind.
    auto plain = storeTestProperty("tier");
    store(plain);
    // Storing under the same name replaces the row instead of adding one, so the count stays 1.
    EXPECT_EQ(columnText("SELECT count(1) FROM conditional_properties"), "1");
    EXPECT_EQ(columnText("SELECT trigger_event_name FROM conditional_properties"), "NULL");
    read = database->conditionalUserPropertyWithName("tier", nullptr);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->triggeredEvent());
    EXPECT_FALSE(read->expiredEvent());
    // The column type follows the new value, so the string "gold" is now stored as text.
    EXPECT_EQ(columnText("SELECT typeof(value) FROM conditional_properties"), "text");
}

TEST_F(DMSConditionalPropertiesStoreTest, RefusedRowsAreNeverWritten) {
    auto noName = storeTestProperty("");
    auto noOrigin = storeTestProperty("a", "");
    auto noValue = storeTestProperty("b");
    noValue.setValue(std::nullopt);
    const struct {
        const DMSConditionalUserProperty* property;
        int64_t code;
    } cases[] = {{nullptr, 12039}, {&noName, 12040}, {&noOrigin, 12041}, {&noValue, 12042}};
    for (const auto& c : cases) {
        // Clearing before each call keeps one case's codes from satisfying the next case.
        monitor.clear();
        plat::Error error;
        EXPECT_FALSE(database->updateConditionalUserProperty(c.property, &error)) << c.code;
        auto codes = monitor.codes();
        EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << c.code;
    }
    // None of the refused writes left a row behind.
    EXPECT_EQ(columnText("SELECT count(1) FROM conditional_properties"), "0");
}

TEST_F(DMSConditionalPropertiesStoreTest, TimeQueriesTakeTheAbsoluteDistanceFromNow) {
    auto timedOut = storeTestProperty("timed_out"); // pending, created 10 s ago, 5 s to wait
    timedOut.setTriggerEventName("buy");
    timedOut.setTriggerTimeout(5);
    timedOut.setCreationTimestamp(kStoreTestNow - 10);
    auto waiting = storeTestProperty("waiting"); // pending, created 10 s ago, 60 s to wait
    waiting.setTriggerEventName("buy");
    waiting.setCreationTimestamp(kStoreTestNow - 10);
    auto future = storeTestProperty("future"); // created 100 s in the future: as late as 100 s ago
    future.setTriggerEventName("buy");
    future.setCreationTimestamp(kStoreTestNow + 100);
    auto noTrigger = storeTestProperty("no_trigger"); // pending without a trigger name: never triggered
    auto living = storeTestProperty("living"); // active, triggered 100 s ago, 100 s to live
    living.setActive(true);
    living.setTimeToLive(100);
    living.setTriggeredTimestamp(kStoreTestNow - 100);
    auto expired = storeTestProperty("expired"); // active, triggered 101 s ago, 100 s to live
    expired.setActive(true);
    expired.setTimeToLive(100);
    expired.setTriggeredTimestamp(kStoreTestNow - 101);
    for (const auto* property : {&timedOut, &waiting, &future, &noTrigger, &living, &expired}) {
        store(*property);
    }

    // The timeout test is |now - creation| > timeout for pending rows. timed_out gives 10 > 5.
    // future gives |-100| = 100 > 60, so a creation time ahead of now also counts. waiting (10 <
    // 60) and no_trigger (0 < 60) stay pending, and the active rows are left out.
    EXPECT_EQ(storeTestNames(database->timedOutConditionalUserPropertiesWithError(nullptr)),
              (std::vector<std::string>{"future", "timed_out"}));
    // Only pending rows still within their timeout that wait for "buy" are returned. timed_out and
    // future are past their timeouts, while no_trigger, living and expired have no trigger name.
    EXPECT_EQ(storeTestNames(database->triggeredConditionalUserPropertiesWithEventName("buy", nullptr)),
              (std::vector<std::string>{"waiting"}));
    // The expiry test is |now - triggered| against time to live. living is exactly 100 against 100
    // and is kept, so the boundary itself is not yet expired. expired is 101 > 100.
    EXPECT_EQ(storeTestNames(database->expiredConditionalUserPropertiesWithError(nullptr)),
              (std::vector<std::string>{"expired"}));

    plat::Error error;
    // An empty event name is refused with error code 1, not answered with an empty list.
    EXPECT_FALSE(database->triggeredConditionalUserPropertiesWithEventName("", &error));
    EXPECT_EQ(error.code, 1);
}

TEST_F(DMSConditionalPropertiesStoreTest, PrefixMatchesLiterallyAndOriginExactly) {
    // "_" and "%" are SQL LIKE wildcards. abXc tells a literal "_" from any character, Ab_d tests
    // case, and ab_e and ab%f differ from ab_c only in origin, by one letter or by case.
    for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
             {"ab_c", "app"}, {"abXc", "app"}, {"Ab_d", "app"}, {"ab_e", "apq"}, {"ab%f", "App"}}) {
        store(storeTestProperty(name, origin));
    }
    // An empty prefix or origin means no filter. "ab_" matches neither abXc nor Ab_d, so the
    // prefix is literal and case-sensitive. "%" matches nothing, and "ap_" matches no origin
    // because origin is compared exactly. Expected lists are sorted byte-wise: uppercase first,
    // then "%" < "X" < "_".
    const struct {
        const char* prefix;
        const char* origin;
        std::vector<std::string> expected;
    } cases[] = {
        {"ab_", "", {"ab_c", "ab_e"}},
        {"ab_", "app", {"ab_c"}},
        {"ab%", "", {"ab%f"}},
        {"%", "", {}},
        {"", "ap_", {}},
        {"", "app", {"Ab_d", "abXc", "ab_c"}},
        {"", "", {"Ab_d", "ab%f", "abXc", "ab_c", "ab_e"}},
    };
    for (const auto& c : cases) {
        plat::Error error;
        auto found = database->conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error);
        // Even a query with no matches must succeed, so an empty list means no rows rather than a
        // failure.
        ASSERT_TRUE(found) << c.prefix << " " << c.origin;
        EXPECT_EQ(storeTestNames(found), c.expected) << "prefix '" << c.prefix << "' origin '" << c.origin << "'";
    }
}

TEST_F(DMSConditionalPropertiesStoreTest, CorruptEventBlobHidesItsRowFromEveryQuery) {
    auto property = storeTestProperty("broken");
    property.setTriggerEventName("buy");
    property.setTriggeredEvent(storeTestEvent("set"));
    store(property);
    store(storeTestProperty("fine"));
    // Overwrites the triggered-event blob directly in SQL with bytes that don't decode as an
    // event, bypassing the store's own writer.
    execute("UPDATE conditional_properties SET triggered_event = x'ffffffff' WHERE name = 'broken'");

    // The lookup by name returns nothing for a row whose event can't be decoded.
    EXPECT_FALSE(database->conditionalUserPropertyWithName("broken", nullptr));
    // The prefix query skips the broken row but still returns the good one.
    EXPECT_EQ(storeTestNames(database->conditionalUserPropertiesWithPrefix("", "", nullptr)),
              (std::vector<std::string>{"fine"}));
    // The triggered query succeeds (the arrow dereference needs a value) but is empty, because
    // broken was the only row waiting for "buy".
    EXPECT_TRUE(database->triggeredConditionalUserPropertiesWithEventName("buy", nullptr)->empty());
    auto codes = monitor.codes();
    // The undecodable row is reported with 12036 at least once.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 12036), codes.end());
    // The unreadable row is dropped once met, so it no longer counts toward the limit.
    EXPECT_EQ(columnText("SELECT count(1) FROM conditional_properties"), "1");
    // Deleting a name whose row is already gone still reports success and leaves the count
    // unchanged.
    EXPECT_TRUE(database->deleteConditionalUserPropertyWithName("broken", nullptr));
    EXPECT_EQ(columnText("SELECT count(1) FROM conditional_properties"), "1");
}

TEST_F(DMSConditionalPropertiesStoreTest, TableHoldsAtMostOneThousandNames) {
    // The recursive CTE counts i from 1 to 1000 and inserts rows p1 through p1000 directly,
    // filling the table to its limit without going through the update path.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
            "triggered_timestamp, time_to_live) SELECT 'p' || i, 'app', 1, 0, 0, 1, 0, 1 FROM n");
    plat::Error error;
    auto oneMore = storeTestProperty("one_more");
    // A new name on a full table is refused with the "Table is full" message.
    EXPECT_FALSE(database->updateConditionalUserProperty(&oneMore, &error));
    EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
    auto existing = storeTestProperty("p1");
    // Rewriting an existing name doesn't grow the table, so it is still accepted at the limit.
    EXPECT_TRUE(database->updateConditionalUserProperty(&existing, nullptr));
}

TEST_F(DMSConditionalPropertiesStoreTest, ComplexEventsKeepOneRowPerEventID) {
    plat::Error error;
    // With no row for ID 7, the lookup returns nothing and leaves the error domain empty, so an
    // absent event is not reported as an error.
    EXPECT_FALSE(database->mainEventAndChildCountPairWithEventID(7, &error));
    EXPECT_TRUE(error.domain.empty());

    auto main = storeTestEvent("purchase", plat::Dictionary{{"_eid", plat::Value(int64_t{7})}});
    ASSERT_TRUE(main);
    EXPECT_TRUE(database->updateComplexEventForAudienceEvaluationWithEventID(7, 3, &*main, nullptr));
    // A second write for the same event ID replaces the row, so the count stays 1 and the later
    // child count, 2, is read back.
    EXPECT_TRUE(database->updateComplexEventForAudienceEvaluationWithEventID(7, 2, &*main, nullptr));
    EXPECT_EQ(columnText("SELECT count(1) FROM main_event_params"), "1");
    auto pair = database->mainEventAndChildCountPairWithEventID(7, nullptr);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->childrenToProcess, 2);
    EXPECT_EQ(pair->mainEvent.name(), "purchase");

    // A null main event is refused with its own message, and nothing is written for ID 8.
    EXPECT_FALSE(database->updateComplexEventForAudienceEvaluationWithEventID(8, 1, nullptr, &error));
    EXPECT_EQ(error.localizedDescription(), "Received nil main event");

    // A corrupt main-event blob makes the lookup fail with error code 3, unlike the plain absence
    // checked at the start.
    execute("UPDATE main_event_params SET main_event = x'ff' WHERE event_id = 7");
    EXPECT_FALSE(database->mainEventAndChildCountPairWithEventID(7, &error));
    EXPECT_EQ(error.code, 3);
    // Deletion works by ID even when the row's blob can't be decoded, and leaves the table empty.
    EXPECT_TRUE(database->deleteComplexEventForAudienceEvaluationWithEventID(7, nullptr));
    EXPECT_EQ(columnText("SELECT count(1) FROM main_event_params"), "0");
}

} // namespace
