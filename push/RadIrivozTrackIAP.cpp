/*
 * Bridges the store's payment queue to the facade. Each update's purchased transactions are summed
 * per product, and one product request per update asks for their prices. The answer is matched
 * back to its quantities through pending_ and turned into purchase records that
 * RadIrivoz::sendPurchases receives. The tracker is made only through init, as a shared object, so
 * shared_from_this can hand it to each request as the delegate.
 */
#include "push/RadIrivozTrackIAP.hpp"

#include "push/RadIrivoz.hpp"
#include "platform/runtime/Runtime.hpp"

bool RadIrivozTrackIAP::canTrack() {
    return plat::rt::getClass("SKPaymentQueue") && plat::SKPaymentQueue::canMakePayments();
}

std::shared_ptr<RadIrivozTrackIAP> RadIrivozTrackIAP::init() {
    std::shared_ptr<RadIrivozTrackIAP> tracker(new RadIrivozTrackIAP());
    plat::SKPaymentQueue::defaultQueue().addTransactionObserver(tracker);
    return tracker;
}

// Each request not yet answered has its delegate cleared and is cancelled before the tracker goes,
// so no answer is delivered to it afterwards.
RadIrivozTrackIAP::~RadIrivozTrackIAP() {
    plat::SKPaymentQueue::defaultQueue().removeTransactionObserver(this);
    std::lock_guard lock(mutex_);
    for (auto& entry : pending_) {
        entry.request->setDelegate(nullptr);
        entry.request->cancel();
    }
}

void RadIrivozTrackIAP::paymentQueue_updatedTransactions(plat::SKPaymentQueue&,
                                                         const std::vector<plat::SKPaymentTransaction>& transactions) {
    // Only purchased transactions count, summed per product: two transactions of product a with
    // quantities 1 and 2 give {a: 3}. An update with no purchases asks the store for nothing.
    std::map<std::string, int64_t> quantities;
    for (const auto& transaction : transactions) {
        if (transaction.transactionState == plat::SKPaymentTransactionState::purchased) {
            quantities[transaction.payment.productIdentifier] += transaction.payment.quantity;
        }
    }
    if (!quantities.empty()) {
        getProductInfo(std::move(quantities));
    }
}

void RadIrivozTrackIAP::getProductInfo(std::map<std::string, int64_t> quantities) {
    if (!plat::rt::getClass("SKProductsRequest")) {
        return;
    }
    std::set<std::string> identifiers;
    for (const auto& [identifier, quantity] : quantities) {
        identifiers.insert(identifier);
    }
    auto request = plat::SKProductsRequest::initWithProductIdentifiers(std::move(identifiers));
    // The request is recorded under the lock before it is started, so an answer that comes at once
    // still finds its quantities.
    request->setDelegate(shared_from_this());
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({request, std::move(quantities)});
    }
    request->start();
}

void RadIrivozTrackIAP::productsRequest_didReceiveResponse(plat::SKProductsRequest& request,
                                                           const plat::SKProductsResponse& response) {
    std::map<std::string, int64_t> quantities;
    {
        std::lock_guard lock(mutex_);
        // Answers are matched to requests by identity. An answer for a request no longer listed,
        // such as one that already failed, is ignored.
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const PendingProducts& p) { return p.request.get() == &request; });
        if (it == pending_.end()) {
            return;
        }
        quantities = std::move(it->quantities);
        pending_.erase(it);
    }
    plat::Array purchases;
    for (const auto& product : response.products) {
        auto it = quantities.find(product.productIdentifier);
        // Without a price there is no amount to report.
        if (it == quantities.end() || !product.price) {
            continue;
        }
        plat::Dictionary record{{"sku", plat::Value(product.productIdentifier)},
                                {"amount", product.price->numberValue()},
                                {"iso", plat::Value(product.currencyCode.value_or(""))}};
        // A count is added only when the summed quantity is not 1: {a: 3} gives a record with
        // count 3. Products the store did not return are not reported.
        if (it->second != 1) {
            record.set("count", plat::Value(it->second));
        }
        purchases.push_back(plat::Value(std::move(record)));
    }
    if (!purchases.empty()) {
        RadIrivoz::sendPurchases(purchases);
    }
}

// A failed request only drops its entry. Its purchases are not asked for again.
void RadIrivozTrackIAP::request_didFailWithError(plat::SKProductsRequest& request, const plat::Error&) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const PendingProducts& p) { return p.request.get() == &request; });
}
