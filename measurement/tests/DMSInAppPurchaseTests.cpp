// In-app purchases from the payment queue through the duplicate filter to "_iap": exact millionths, the
// product requests and their cache, the receipt's classification, fingerprints, and bytes a receipt may hold.

#include "measurement/engine/DMSInAppPurchase.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "measurement/tests/MeasurementEngineFixture.hpp"
#include "platform/storekit/SKPaymentQueue.hpp"
#include "platform/storekit/SKProductsRequest.hpp"
#include "testing/MutatedInputs.hpp"
#include "testing/ReceiptFixture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using dms::test::EngineFixture;
using plat::test::ReceiptPurchase;

// Builds a catalogue product whose price is parsed from a decimal string, so test prices stay
// exact and never pass through a double. The title is derived from the identifier so tests can
// check product_name, and an introductory price is set only when one is passed.
plat::SKProduct purchaseTestProduct(const std::string& id, const char* price, const char* currency = "USD",
                                    std::optional<const char*> introductory = std::nullopt) {
    plat::SKProduct product;
    product.productIdentifier = id;
    product.price = plat::Decimal::fromString(price);
    product.currencyCode = currency;
    product.localizedTitle = "Title of " + id;
    if (introductory) {
        product.introductoryPrice = plat::SKProductDiscount{plat::Decimal::fromString(*introductory)};
    }
    return product;
}

// Builds a purchased transaction for the given product and quantity. When an original identifier
// is given, it attaches a separate original transaction that carries only that identifier, which
// is the shape a restore takes here. The default date of 1.7e9 seconds is kept unless a test needs
// two purchases to differ in date.
plat::SKPaymentTransaction purchaseTestTransaction(const std::string& productID, const std::string& id,
                                                   int64_t quantity = 1, std::optional<std::string> original = {},
                                                   double date = 1.7e9) {
    plat::SKPaymentTransaction transaction;
    transaction.transactionState = plat::SKPaymentTransactionState::purchased;
    transaction.transactionIdentifier = id;
    transaction.transactionDate = plat::Date(date);
    transaction.payment = {productID, quantity};
    if (original) {
        auto first = std::make_shared<plat::SKPaymentTransaction>();
        first->transactionIdentifier = *original;
        transaction.originalTransaction = first;
    }
    return transaction;
}

// Fixture that starts an engine, records its internal events and installs three products: "gems"
// at 0.99 USD, "pro" at 4.99 USD, and "monthly" at 9.99 EUR with a 1.99 introductory price.
class DMSInAppPurchaseTest : public EngineFixture {
protected:
    void SetUp() override {
        makeBundle();
        startEngine();
        recorder.emplace();
        plat::sim::ProductStore::setCatalogue({purchaseTestProduct("gems", "0.99"), purchaseTestProduct("pro", "4.99"),
                                               purchaseTestProduct("monthly", "9.99", "EUR", "1.99")});
    }
    // Hands the transactions to the simulated payment queue and then settles, so the events and
    // monitor codes of this delivery exist before the test reads them.
    void deliver(std::vector<plat::SKPaymentTransaction> transactions) {
        plat::sim::Store::updateTransactions(std::move(transactions));
        settle();
    }
    // Keeps both "_iap" and "_iapx" in recording order, so index checks follow the order of
    // delivery.
    std::vector<dms::test::InternalEvent> purchases() const {
        std::vector<dms::test::InternalEvent> found;
        for (const auto& event : recorder->events) {
            if (event.name == "_iap" || event.name == "_iapx") {
                found.push_back(event);
            }
        }
        return found;
    }
    // Returns -1 for an absent parameter, which lets the tables below write -1 for "not set".
    static int64_t integer(const dms::test::InternalEvent& event, const std::string& key) {
        const plat::Value* value = event.parameters.find(key);
        return value ? value->integerValue() : -1;
    }

    std::optional<dms::test::InternalEventRecorder> recorder;
};

TEST_F(DMSInAppPurchaseTest, APurchaseIsReportedInMillionthsOnceAndAgainOnlyWhenItWasNeverReported) {
    // Quantity 3 at 0.99: the price is 990000 millionths and the value is 0.99 × 3 = 2.97, or
    // 2970000.
    deliver({purchaseTestTransaction("gems", "1000000001", 3)});
    auto events = purchases();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "_iap");
    EXPECT_EQ(events[0].origin, "auto");
    EXPECT_EQ(integer(events[0], "price"), 990000);
    EXPECT_EQ(integer(events[0], "value"), 2970000);
    EXPECT_EQ(integer(events[0], "quantity"), 3);
    EXPECT_EQ(events[0].parameters.find("currency")->asString(), "USD");
    EXPECT_EQ(events[0].parameters.find("product_id")->asString(), "gems");
    EXPECT_EQ(events[0].parameters.find("product_name")->asString(), "Title of gems");
    EXPECT_EQ(plat::sim::ProductStore::requestCount(), 1);

    // The same transaction identifier again adds no event, because its fingerprint was kept from
    // the first report.
    deliver({purchaseTestTransaction("gems", "1000000001", 3)});
    EXPECT_EQ(purchases().size(), 1u);
    EXPECT_EQ(countOf(23141), 1u);

    // The store cannot describe the product: nothing is logged, and the purchase is not lost for later.
    plat::sim::ProductStore::failNextRequests(1, plat::Error{"SKErrorDomain", 0, {}});
    // The failed product request leaves the transaction without a fingerprint, so the identical
    // redelivery at 104 is reported at 4.99, or 4990000. Code 23141 stays at one, so the earlier
    // failure was not counted with the duplicate above.
    deliver({purchaseTestTransaction("pro", "1000000002")});
    EXPECT_EQ(countOf(21027), 1u);
    EXPECT_EQ(purchases().size(), 1u);
    deliver({purchaseTestTransaction("pro", "1000000002")});
    events = purchases();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(integer(events[1], "price"), 4990000);
    EXPECT_EQ(countOf(23141), 1u);
}

TEST_F(DMSInAppPurchaseTest, TransactionsThatCannotBeReportedAreLeftOutAndKeepNoFingerprint) {
    // Each transaction breaks exactly one condition: a failed state, a product the store does not
    // know, a quantity of 0, and an empty product identifier.
    auto failed = purchaseTestTransaction("gems", "1000000003");
    failed.transactionState = plat::SKPaymentTransactionState::failed;
    auto unknown = purchaseTestTransaction("nothing-like-it", "1000000004");
    auto none = purchaseTestTransaction("gems", "1000000005", 0);
    auto empty = purchaseTestTransaction("", "1000000006");
    deliver({failed, unknown, none, empty});
    EXPECT_TRUE(purchases().empty());
    // A quantity of 0 has no value, so no event; once it is fixed by the store it is reported.
    none.payment.quantity = 2;
    deliver({none});
    ASSERT_EQ(purchases().size(), 1u);
    EXPECT_EQ(integer(purchases()[0], "value"), 1980000);
}

TEST(DMSPurchaseMoney, ExactDecimalMillionths) {
    struct Case {
        const char* price;
        int64_t quantity;
        std::optional<int64_t> micros;
    };
    // Price × quantity in millionths, where nullopt means no int64 result. The product is taken
    // before truncating toward zero: 0.0000019 × 1 is 1.9 millionths, which gives 1, but × 10 is
    // exactly 19. Negative prices pass through as -1500000. 9223372036854.775807 is exactly
    // INT64_MAX millionths, so one millionth more fails. 1 × 9223372036855 is 9.223372036855e18
    // millionths, which is past INT64_MAX.
    const Case cases[] = {
        {"0.99", 3, 2970000},
        {"0.1", 3, 300000},
        {"19.999999", 7, 139999993},
        {"0.0000019", 1, 1},
        {"0.0000019", 10, 19},
        {"1234567.891234", 1, 1234567891234},
        {"-0.5", 3, -1500000},
        {"9223372036854.775807", 1, 9223372036854775807},
        {"9223372036854.775808", 1, std::nullopt},
        {"92233720368547758", 1, std::nullopt},
        {"12345678901234567890123456789012345678", 1, std::nullopt},
        {"1", 9223372036855, std::nullopt},
    };
    for (const auto& c : cases) {
        auto price = plat::Decimal::fromString(c.price);
        ASSERT_TRUE(price) << c.price;
        EXPECT_EQ(DMSPurchaseValueInMicros(*price, c.quantity), c.micros) << c.price << " x " << c.quantity;
    }
    // A price that is not a number also gives no value.
    EXPECT_EQ(DMSPurchaseValueInMicros(plat::Decimal::notANumber(), 1), std::nullopt);
}

TEST(DMSPurchaseFingerprint, OnlyPurchasedTransactionsWithARealIdentifier) {
    dms::test::MonitorRecorder monitor;
    struct Case {
        plat::SKPaymentTransactionState state;
        std::optional<std::string> id;
        bool fingerprint;
        std::optional<int64_t> code;
    };
    // Only a purchased transaction with a non-empty identifier that is not the all-zero one gets a
    // fingerprint. A restored transaction is refused silently, while each refused purchased one
    // logs exactly one monitor code.
    const Case cases[] = {
        {plat::SKPaymentTransactionState::purchased, "1000000007", true, std::nullopt},
        {plat::SKPaymentTransactionState::restored, "1000000007", false, std::nullopt},
        {plat::SKPaymentTransactionState::purchased, std::nullopt, false, 21015},
        {plat::SKPaymentTransactionState::purchased, "", false, 21016},
        {plat::SKPaymentTransactionState::purchased, "0000-0000", false, 21017},
        {plat::SKPaymentTransactionState::purchased, "0000-0001", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The monitor is cleared for each case, so the codes compared belong to that case alone.
        monitor.clear();
        plat::SKPaymentTransaction transaction;
        transaction.transactionState = c.state;
        transaction.transactionIdentifier = c.id;
        auto fingerprint = DMSInAppPurchaseTransactionReporter::transactionFingerprint(&transaction);
        EXPECT_EQ(fingerprint.has_value(), c.fingerprint) << c.id.value_or("<nil>");
        if (fingerprint) {
            // A fingerprint is always 32 bytes, whatever the identifier's length.
            EXPECT_EQ(fingerprint->size(), 32u);
        }
        EXPECT_EQ(monitor.codes(), c.code ? std::vector<int64_t>{*c.code} : std::vector<int64_t>{});
    }
    // A null transaction gives no fingerprint.
    EXPECT_FALSE(DMSInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
}

// Adds a receipt, built from records, that the engine reads when it classifies a delivery.
class DMSPurchaseReceiptTest : public DMSInAppPurchaseTest {
protected:
    void receipt(const std::vector<ReceiptPurchase>& records) {
        plat::sim::ProductStore::installReceipt(plat::test::receiptBytes(records));
    }
};

TEST_F(DMSPurchaseReceiptTest, TheReceiptClassifiesTrialsOffersRenewalsAndRepurchases) {
    const std::string expires = "2027-01-11T08:00:00Z";
    // In these records, trial's 1 in the sixth field matches the free-trial event, and monthly's 1
    // in the seventh matches the discounted one. "renewing" has two records that share an original
    // identifier.
    receipt({{"gems", "1000000010", "1000000010", std::nullopt, 1, std::nullopt, std::nullopt},
             {"trial", "1000000011", "1000000011", expires, 2, 1, 0},
             {"monthly", "1000000012", "1000000012", expires, 2, 0, 1},
             {"renewing", "1000000013", "1000000013", expires, 2, 0, 1},
             {"renewing", "1000000014", "1000000013", expires, 2, 0, 0},
             {"pro", "1000000015", "1000000015", std::nullopt, 2, std::nullopt, std::nullopt}});
    // The catalogue is replaced so that "trial" and "renewing" have prices.
    plat::sim::ProductStore::setCatalogue({purchaseTestProduct("gems", "0.99"), purchaseTestProduct("trial", "2.99"),
                                           purchaseTestProduct("monthly", "9.99", "EUR", "1.99"),
                                           purchaseTestProduct("renewing", "5.00"), purchaseTestProduct("pro", "4.99")});
    deliver({purchaseTestTransaction("gems", "1000000010"), purchaseTestTransaction("trial", "1000000011"),
             purchaseTestTransaction("monthly", "1000000012"), purchaseTestTransaction("renewing", "1000000013"),
             purchaseTestTransaction("pro", "1000000015"),
             purchaseTestTransaction("pro", "1000000016", 1, std::string("1000000015"))});
    const auto events = purchases();
    ASSERT_EQ(events.size(), 6u);
    struct Expected {
        const char* name;
        int64_t price, value, subscription, freeTrial, discounted, original;
    };
    const Expected expected[] = {
        {"_iap", 990000, 990000, -1, -1, -1, -1},       // consumable
        {"_iap", 0, 0, 1, 1, 1, 2990000},               // free trial
        {"_iap", 1990000, 1990000, 1, -1, 1, 9990000},  // introductory offer
        {"_iap", 5000000, 5000000, 1, -1, -1, -1},      // a later full-price record: renewing subscription
        {"_iap", 4990000, 4990000, 1, -1, -1, -1},      // first purchase of purchase type 2
        {"_iapx", 4990000, 4990000, 1, -1, -1, -1},     // restore of a non-consumable
    };
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(events[i].name, e.name) << i;
        EXPECT_EQ(integer(events[i], "price"), e.price) << i;
        EXPECT_EQ(integer(events[i], "value"), e.value) << i;
        EXPECT_EQ(integer(events[i], "subscription"), e.subscription) << i;
        EXPECT_EQ(integer(events[i], "free_trial"), e.freeTrial) << i;
        EXPECT_EQ(integer(events[i], "price_is_discounted"), e.discounted) << i;
        EXPECT_EQ(integer(events[i], "original_price"), e.original) << i;
        // No classification in this receipt marks an event invalid.
        EXPECT_FALSE(events[i].parameters.find("invalid")) << i;
    }
}

TEST_F(DMSPurchaseReceiptTest, ASubscriptionRenewalOfTheSameDateIsARepurchase) {
    receipt({{"monthly", "1000000020", "1000000020", std::string("2027-01-11T08:00:00Z"), 2, 0, 0}});
    // The first purchase of "monthly" is stored with the date 1.8e9.
    deliver({purchaseTestTransaction("monthly", "1000000020", 1, std::nullopt, 1.8e9)});
    // 1000000021 has the stored date of 1.8e9, so it is "_iapx". 1000000022 is later, so it is
    // "_iap", and its 1.9e9 replaces the stored date.
    deliver({purchaseTestTransaction("monthly", "1000000021", 1, std::nullopt, 1.8e9),
             purchaseTestTransaction("monthly", "1000000022", 1, std::nullopt, 1.9e9)});
    const auto events = purchases();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "_iap");
    EXPECT_EQ(events[1].name, "_iapx");
    EXPECT_EQ(events[2].name, "_iap");
    for (const auto& event : events) {
        EXPECT_EQ(integer(event, "subscription"), 1);
    }
    // Purchase dates are kept per product identifier, in seconds.
    auto stored = DMSPurchaseDatesStore().objectForKey(plat::Value("monthly"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->doubleValue(), 1.9e9);
}

// A stored purchase date no store gave (not finite, at 1970, past 2100) classed every later purchase of the
// product as a renewal and was never replaced: it is damage, said in one line naming the file, and the product
// counts as unseen, so the receipt classifies the purchase and its date is stored.
TEST_F(DMSPurchaseReceiptTest, AnImpossibleStoredPurchaseDateCountsAsUnseenWithALine) {
    receipt({{"monthly", "1000000030", "1000000030", std::string("2027-01-11T08:00:00Z"), 2, 0, 0}});
    // Each round uses a new transaction identifier, so no delivery is dropped as a duplicate of
    // the previous round.
    int transaction = 1000000031;
    // These cover a non-finite value, a value far past 2100 and one before 1970.
    for (const double stored : {std::nan(""), 9.2e18, -1.0}) {
        SCOPED_TRACE(stored);
        DMSPurchaseDatesStore().setObject(plat::Value(stored), plat::Value("monthly"));
        ::testing::internal::CaptureStderr();
        deliver({purchaseTestTransaction("monthly", std::to_string(transaction++), 1, std::nullopt, 1.8e9)});
        const std::string said = ::testing::internal::GetCapturedStderr();
        // Only the start of the line is matched; the file it names follows "in ".
        EXPECT_NE(said.find("[measurement] the purchase date of monthly in "), std::string::npos) << said;
        auto now = DMSPurchaseDatesStore().objectForKey(plat::Value("monthly"));
        ASSERT_TRUE(now);
        // The delivery's own date replaces the damaged value.
        EXPECT_EQ(now->doubleValue(), 1.8e9);
    }
}

TEST(DMSPurchaseProductCache, AResponseThatTakesTheCacheOverAHundredEntriesReplacesIt) {
    plat::test::TempAppHome home;
    std::vector<plat::SKProduct> catalogue;
    // 101 products, so two requests together can pass the hundred-entry limit.
    for (int i = 0; i < 101; ++i) {
        catalogue.push_back(purchaseTestProduct("p" + std::to_string(i), "1"));
    }
    plat::sim::ProductStore::setCatalogue(catalogue);
    auto& cache = DMSInAppPurchaseProductCache::sharedInstance();
    auto ask = [&](std::set<std::string> identifiers) {
        bool answered = false;
        cache.requestProductsWithProductIdentifiers(identifiers, plat::DispatchQueue::main(),
                                                    [&](auto, auto, auto) { answered = true; });
        // Runs the virtual queues until idle so the reply has arrived before answered is checked.
        plat::Virtual::runUntilIdle();
        EXPECT_TRUE(answered);
    };
    std::set<std::string> first;
    for (int i = 0; i < 95; ++i) {
        first.insert("p" + std::to_string(i));
    }
    ask(first);
    ask({"p95", "p96", "p97", "p98", "unknown"});
    // 95 + 4 found products plus the one unknown identifier make exactly 100 entries, which is
    // still kept.
    EXPECT_EQ(cache.sizes(), std::make_pair(size_t{99}, size_t{1}));
    ask({"p99", "p100"});
    // Two more would make 102, so the cache holds only the latest response: p99 and p100, with
    // nothing unknown.
    EXPECT_EQ(cache.sizes(), std::make_pair(size_t{2}, size_t{0}));
    EXPECT_TRUE(cache.cachedProductForProductIdentifier("p100"));
    // Earlier entries such as p0 are gone after the replacement.
    EXPECT_FALSE(cache.cachedProductForProductIdentifier("p0"));
}

TEST(DMSPurchaseReceiptBytes, PatternsStayWithinTheBytesWhateverTheyHold) {
    dms::test::MonitorRecorder monitor;
    // A captured length of 0x80 or more is a count too, and a count past the end gives nothing.
    const plat::Data longForm = {0x02, 0x02, 0x06, 0xA6, 0x02, 0x01, 0x01, 0x04, 0x83, 0x0C, 0x81, 'x'};
    EXPECT_FALSE(DMSBytesAfterPattern({0x02, 0x02, 0x06, 0xA6, 0x02, 0x01, 0xFF, 0x04, 0xFF, 0x0C, 0xFF}, longForm, 0));
    // The long-form failure logs exactly one monitor code.
    EXPECT_EQ(monitor.codes(), std::vector<int64_t>{39027});
    // A zero length, or an offset before the start or past the end, gives nothing. Only the last
    // call has a byte after its match, and it returns exactly that byte.
    EXPECT_FALSE(DMSBytesAfterPattern({0x02, 0xFF}, plat::Data{0x02, 0x00}, 0));
    EXPECT_FALSE(DMSBytesAfterPattern({0x02, 0xFF}, plat::Data{0x02, 0x01}, -1));
    EXPECT_FALSE(DMSBytesAfterPattern({0x02, 0xFF}, plat::Data{0x02, 0x01}, 5));
    EXPECT_EQ(DMSBytesAfterPattern({0x02, 0xFF}, plat::Data{0x02, 0x01, 0x07}, 0), plat::Data{0x07});

    // Random and mutated receipts: every read stays in range (the sanitizers watch) and nothing crashes.
    const std::vector<plat::Data> seeds = {
        plat::test::receiptBytes({{"gems", "1", "1", std::nullopt, 1, std::nullopt, std::nullopt},
                                  {"gems", "2", "1", std::string("2027"), 2, 1, 1}}),
        plat::test::receiptRecord({"gems", "3", "3", std::string("x"), 7, 3, 9})};
    // A fixed seed makes every run mutate the same inputs, so a failure can be reproduced.
    std::mt19937 random(2811);
    for (int round = 0; round < 3000; ++round) {
        const plat::Data input = plat::test::mutatedInput(random, seeds, round);
        // Every offset is tried, including ones inside a record, so reads that start anywhere are
        // exercised.
        for (size_t offset = 0; offset < input.size(); ++offset) {
            if (auto item = DMSInAppPurchaseRecordAtOffset(input, offset, "gems")) {
                // Any record that is found must belong to the product asked for.
                EXPECT_EQ(item->productID, "gems");
            }
        }
    }
}

} // namespace
