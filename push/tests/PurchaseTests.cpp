// Purchases: the tracker made at start-up when the store allows payments sums purchased quantities per
// product, asks the store for the prices and reports each update's records against the request made for it.

#include "push/RadIrivozTrackIAP.hpp"
#include "push/tests/PushDeviceSupport.hpp"
#include "platform/storekit/SKPaymentQueue.hpp"

namespace {

using namespace push::test;
using plat::SKPaymentTransactionState;
using plat::Virtual;

// Builds a bare transaction for a test. Only the state and the payment's product identifier and
// quantity are set. The state defaults to purchased because, as the first test's last case shows,
// failed, restored and deferred transactions start no product request and send nothing.
plat::SKPaymentTransaction purchaseOf(const std::string& product, int64_t quantity,
                                      SKPaymentTransactionState state = SKPaymentTransactionState::purchased) {
    plat::SKPaymentTransaction transaction;
    transaction.transactionState = state;
    transaction.payment = {product, quantity};
    return transaction;
}

plat::SKProduct productOf(const std::string& id, const char* price) {
    // The price is parsed from decimal text, so "0.99" stays that exact decimal, and the parse
    // result is dereferenced without a check, so every price given here must parse.
    return {id, *plat::Decimal::fromString(price), "EUR", id, {}};
}

class PurchaseTest : public PushDeviceTest {
protected:
    // The store is installed before boot so that start-up can find it. The only route scripted is
    // a success naming player-1. Running until idle lets start-up's requests finish before
    // anything else happens.
    void launch(bool storeInstalled = true) {
        if (storeInstalled) {
            plat::sim::Store::install();
        }
        boot("12.4");
        setDelegate(makeDelegateClass("PurchaseAppDelegate", {}));
        net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true,"id":"player-1"})"));
        start();
        Virtual::runUntilIdle();
        // Purchase reports are posted under this id, which is the path that reported() reads.
        RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        // Cleared so that each test sees only the requests its own steps cause.
        net->clearRequests();
    }
    // Returns the "purchases" value of every POST to players/player-1/on_purchase, in send order;
    // an empty vector means nothing was reported.
    std::vector<plat::Value> reported() const {
        std::vector<plat::Value> out;
        for (const auto& request : sent("POST", "players/player-1/on_purchase")) {
            out.push_back(plat::Value(body(request))["purchases"]);
        }
        return out;
    }
    // Returns null unless exactly one product request is pending, so a caller's ASSERT_TRUE fails
    // both when a request is missing and when an extra one is left over.
    static std::shared_ptr<plat::SKProductsRequest> onlyProductRequest() {
        auto pending = plat::sim::Store::pendingProductRequests();
        return pending.size() == 1 ? pending.front() : nullptr;
    }
};

TEST_F(PurchaseTest, EachUpdateIsReportedWithPriceCurrencyAndCountWhenNotOne) {
    launch();
    struct Case {
        const char* name;
        std::vector<plat::SKPaymentTransaction> transactions;
        std::vector<plat::SKProduct> products;
        plat::Value expected; // null: no request to the store, nothing sent
    };
    // In the second case the three gold units (1 + 2) come out as one record with count 3, and
    // amount stays the unit price 2, not 6. "gone" is missing from the store's answer, so it is
    // left out. In the first case the sum is 1 and no count key appears.
    const Case cases[] = {
        {"one unit", {purchaseOf("gold", 1)}, {productOf("gold", "0.99")},
         plat::Value(plat::Array{plat::Value(plat::Dictionary{
             {"sku", plat::Value("gold")}, {"amount", plat::Value(0.99)}, {"iso", plat::Value("EUR")}})})},
        {"1 + 2 of one product, one unknown to the store",
         {purchaseOf("gold", 1), purchaseOf("gold", 2), purchaseOf("gone", 1)},
         {productOf("gold", "2")},
         plat::Value(plat::Array{plat::Value(plat::Dictionary{{"sku", plat::Value("gold")},
                                                              {"amount", plat::Value(2)},
                                                              {"iso", plat::Value("EUR")},
                                                              {"count", plat::Value(3)}})})},
        {"failed, restored and deferred",
         {purchaseOf("gold", 1, SKPaymentTransactionState::failed),
          purchaseOf("gold", 1, SKPaymentTransactionState::restored),
          purchaseOf("gold", 1, SKPaymentTransactionState::deferred)},
         {},
         plat::Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears requests and answers its own product request, so nothing from an
        // earlier case is still pending or counted.
        net->clearRequests();
        plat::sim::Store::updateTransactions(c.transactions);
        Virtual::runUntilIdle();
        // One update leads to one request, even when it names several products.
        auto request = onlyProductRequest();
        if (c.expected.isNull()) {
            EXPECT_FALSE(request);
            EXPECT_TRUE(reported().empty());
            continue;
        }
        ASSERT_TRUE(request);
        // Answering the request completes it, which is what triggers the report.
        plat::sim::Store::answerProducts(request, c.products);
        Virtual::runUntilIdle();
        ASSERT_EQ(reported().size(), 1u);
        EXPECT_EQ(reported().front(), c.expected);
    }
}

// Each update starts its own product request. Only the first is answered, and that is with gold
// alone. The single report therefore carries the first update's gold quantity of 2 and none of
// silver's records. The failed second request sends nothing.
TEST_F(PurchaseTest, ANewerUpdateDoesNotTakeTheRecordsOfAnEarlierRequest) {
    launch();
    plat::sim::Store::updateTransactions({purchaseOf("gold", 2)});
    Virtual::runUntilIdle();
    plat::sim::Store::updateTransactions({purchaseOf("silver", 1)});
    Virtual::runUntilIdle();
    auto pending = plat::sim::Store::pendingProductRequests();
    ASSERT_EQ(pending.size(), 2u);
    plat::sim::Store::answerProducts(pending[0], {productOf("gold", "1.5")});
    plat::sim::Store::failRequest(pending[1], plat::Error("SKErrorDomain", 0));
    Virtual::runUntilIdle();
    ASSERT_EQ(reported().size(), 1u) << "a failed request sends nothing";
    EXPECT_EQ(reported().front().at(0)["sku"], plat::Value("gold"));
    EXPECT_EQ(reported().front().at(0)["count"], plat::Value(2));
}

TEST_F(PurchaseTest, ReleasingTheTrackerCancelsItsRequestAndStopsObserving) {
    launch();
    // Counted first, because launch() may already have added an observer of its own.
    const size_t observers = plat::SKPaymentQueue::defaultQueue().observerCount();
    auto tracker = RadIrivozTrackIAP::init();
    EXPECT_EQ(plat::SKPaymentQueue::defaultQueue().observerCount(), observers + 1);
    // The update is delivered straight to this tracker rather than through the store, so the
    // pending request taken just below is this tracker's.
    tracker->paymentQueue_updatedTransactions(plat::SKPaymentQueue::defaultQueue(), {purchaseOf("gold", 1)});
    auto pending = plat::sim::Store::pendingProductRequests();
    ASSERT_FALSE(pending.empty());
    auto request = pending.back();
    // Releasing the last reference must cancel the request, clear its delegate and remove the
    // observer.
    tracker.reset();
    EXPECT_TRUE(request->isCancelled());
    EXPECT_FALSE(request->delegate());
    EXPECT_EQ(plat::SKPaymentQueue::defaultQueue().observerCount(), observers);
}

TEST_F(PurchaseTest, NoTrackerWithoutTheStoreOrWhenPaymentsAreNotAllowed) {
    // Checked before launch(): the fixture installs no store itself.
    EXPECT_FALSE(RadIrivozTrackIAP::canTrack()) << "the store is not installed";
    plat::sim::Store::setCanMakePayments(false);
    launch();
    EXPECT_FALSE(RadIrivozTrackIAP::canTrack());
    // No tracker was made, so the queue has no observer and a later update cannot start a product
    // request.
    EXPECT_EQ(plat::SKPaymentQueue::defaultQueue().observerCount(), 0u);
    plat::sim::Store::updateTransactions({purchaseOf("gold", 1)});
    Virtual::runUntilIdle();
    EXPECT_TRUE(plat::sim::Store::pendingProductRequests().empty());
}

} // namespace
