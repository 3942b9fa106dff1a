// Lifetime value: totals per upper-case currency in millionths, eviction of the currency set longest ago, and
// amounts that cannot be represented refused instead of wrapped or converted out of range.

#include "measurement/engine/DMSLifetimeValueRecorder.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

// Each test gets its own TempAppHome, a MonitorRecorder whose codes the tests check, and a
// database opened in SetUp; the helpers below drive the recorder directly against that database.
class DMSLifetimeValueRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_TRUE in SetUp ends the test before any helper can dereference a null database.
        database = DMSDatabase::initWithDatabaseName(DMSDatabase::kDatabaseName, nullptr);
        ASSERT_TRUE(database);
    }

    bool record(const std::string& name, plat::Dictionary parameters) {
        // Only "_iap" gets the "auto" origin and every other name gets "app"; the second argument
        // is true exactly when the name does not start with an underscore.
        auto event = DMSEvent::initWithOrigin(name == "_iap" ? "auto" : "app", name[0] != '_', name,
                                              plat::Clock::now(), 0, parameters);
        EXPECT_TRUE(event) << name;
        // One second apart, so that "set longest ago" is well defined.
        plat::Virtual::advanceBy(1);
        // False when the event could not be built or the recorder refuses it; an event the
        // recorder ignores, such as a refund, still yields true.
        return event && DMSLifetimeValueRecorder::recordLifetimeValueToDatabase(database.get(), *event);
    }
    bool purchase(const std::string& currency, plat::Value value, const std::string& name = "ecommerce_purchase") {
        plat::Dictionary parameters;
        parameters.set("currency", plat::Value(currency));
        parameters.set("value", std::move(value));
        return record(name, parameters);
    }
    // Reads every stored user attribute, internal ones included, as a name-to-int64 map; a failed
    // query leaves the map empty after a failed expectation.
    std::map<std::string, int64_t> totals() {
        std::map<std::string, int64_t> found;
        plat::Error error;
        auto attributes = database->userAttributesIncludingInternal(true, &error);
        EXPECT_TRUE(attributes);
        for (const auto& attribute : attributes.value_or(std::vector<DMSUserAttribute>{})) {
            found[attribute.name()] = attribute.value().int64Value();
        }
        return found;
    }

    plat::test::TempAppHome home;
    dms::test::MonitorRecorder monitor;
    std::unique_ptr<DMSDatabase> database;
};

// Worked totals: USD is 9.99 units, or 9990000 millionths, plus 1 unit, or 1000000, giving
// 10990000, with "usd" folded into "USD"; EUR is 2970000 plus 10 from the truncated 10.9; JPY's
// 0.0000005 units is half a millionth, rounded up to 1.
TEST_F(DMSLifetimeValueRecorderTest, PurchasesAddUpPerUpperCaseCurrencyInMillionths) {
    EXPECT_TRUE(purchase("usd", plat::Value(9.99)));
    EXPECT_TRUE(purchase("USD", plat::Value(int64_t{1})));
    EXPECT_TRUE(purchase("EUR", plat::Value(int64_t{2970000}), "_iap"));
    // A double "value" of an automatic purchase is already millionths: truncated, not scaled.
    EXPECT_TRUE(purchase("EUR", plat::Value(10.9), "_iap"));
    // Not a purchase: nothing recorded, and nothing to fail.
    EXPECT_TRUE(purchase("GBP", plat::Value(int64_t{5}), "refund"));
    // Halves go away from zero.
    EXPECT_TRUE(purchase("JPY", plat::Value(0.0000005)));
    EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"_ltv_USD", 10990000}, {"_ltv_EUR", 2970010},
                                                        {"_ltv_JPY", 1}}));
}

TEST_F(DMSLifetimeValueRecorderTest, UnusableCurrencyOrValueRecordsNothingButDoesNotFailTheEvent) {
    struct Case {
        plat::Value currency;
        plat::Value value;
        int64_t code;
    };
    // Two- and four-letter codes and a numeric currency report 22000; a string amount reports
    // 22001.
    const Case cases[] = {
        {plat::Value("US"), plat::Value(1.0), 22000},
        {plat::Value("USDX"), plat::Value(1.0), 22000},
        {plat::Value(int64_t{840}), plat::Value(1.0), 22000},
        {plat::Value("USD"), plat::Value("1.00"), 22001},
    };
    for (const auto& c : cases) {
        monitor.clear();
        plat::Dictionary parameters;
        parameters.set("currency", c.currency);
        parameters.set("value", c.value);
        EXPECT_TRUE(record("ecommerce_purchase", parameters)) << c.currency.description();
        EXPECT_EQ(monitor.codes(), std::vector<int64_t>{c.code}) << c.currency.description();
    }
    // Each case's event was accepted, yet none of them left a total.
    EXPECT_TRUE(totals().empty());
}

TEST_F(DMSLifetimeValueRecorderTest, AFifthCurrencyEvictsTheOneSetLongestAgoAndOthersAreNeverTouched) {
    // A public attribute whose name contains "ltv" but lacks the "_ltv_" prefix must survive
    // eviction.
    auto other = DMSUserAttribute::initWithOrigin("app", "Altv_score", DMSValue::initWithInt64(7), 1.0);
    plat::Error error;
    ASSERT_TRUE(database->updateUserAttribute(&*other, &error));
    for (const char* currency : {"AUD", "BRL", "CAD", "DKK"}) {
        ASSERT_TRUE(purchase(currency, plat::Value(1.0)));
    }
    // Updating the oldest makes it the newest; a known currency never evicts.
    ASSERT_TRUE(purchase("AUD", plat::Value(1.0)));
    // Four currency totals plus "Altv_score"; AUD's repeat purchase did not add a fifth currency.
    EXPECT_EQ(totals().size(), 5u);
    ASSERT_TRUE(purchase("EUR", plat::Value(1.0)));
    // BRL, the oldest once AUD was updated, is the one EUR evicts.
    EXPECT_EQ(totals(), (std::map<std::string, int64_t>{{"Altv_score", 7}, {"_ltv_AUD", 2000000},
                                                        {"_ltv_CAD", 1000000}, {"_ltv_DKK", 1000000},
                                                        {"_ltv_EUR", 1000000}}));
}

TEST_F(DMSLifetimeValueRecorderTest, AmountsOutsideTheSixtyFourBitRangeAreRefusedWithoutChangingTheTotal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // In millionths, 1e13 units is 1e19 and 9223372036854.775808 units is about 2^63, both past
    // the int64 maximum of 2^63 - 1; NaN and the infinities have no integer value at all.
    for (double units : {1e13, -1e13, 9223372036854.775808, nan, infinity, -infinity}) {
        monitor.clear();
        EXPECT_FALSE(purchase("USD", plat::Value(units))) << units;
        EXPECT_EQ(monitor.codes(), std::vector<int64_t>{22002}) << units;
    }
    for (double micros : {9.3e18, nan, -infinity}) {
        // Automatic purchases already carry millionths, so 9.3e18 is over the maximum without any
        // scaling.
        EXPECT_FALSE(purchase("USD", plat::Value(micros), "_iap")) << micros;
    }
    EXPECT_TRUE(totals().empty());

    // Two amounts that each fit but together pass 2^63: the second is refused and the first total stays.
    ASSERT_TRUE(purchase("USD", plat::Value(std::numeric_limits<int64_t>::max() - 5), "_iap"));
    monitor.clear();
    // (max - 5) + 6 would be max + 1, so this sum is refused with 22002 and the stored total is
    // kept.
    EXPECT_FALSE(purchase("USD", plat::Value(int64_t{6}), "_iap"));
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{22002});
    // (max - 5) + 5 lands exactly on the maximum, which is still accepted.
    EXPECT_TRUE(purchase("USD", plat::Value(int64_t{5}), "_iap"));
    EXPECT_EQ(totals()["_ltv_USD"], std::numeric_limits<int64_t>::max());
}

} // namespace
