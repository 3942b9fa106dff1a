// The APNs device token of the instance-ID client: kept on the facade when the app registers one, and bound
// to the cached tokens, whose records the token manager invalidates when the device token changes.

#include "instance_id/DAVInstanceID.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"

namespace {

// With the key pair loaded (on the main queue): fetches each invalidated record's token again under the new
// device token; the default token through the facade's own fetch.
void refetchWithKeyPair(const std::shared_ptr<DAVInstanceID>& self,
                        const std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>>& records, bool sandbox,
                        const std::shared_ptr<DAVInstanceIDKeyPair>& keyPair) {
    // A register form without the identity would be refused: the records are already gone from the cache,
    // so the next request for each of them fetches it anew.
    if (!self || !keyPair) {
        return;
    }
    plat::Dictionary options;
    options.set(kDAVInstanceIDTokenOptionsAPNSKey, plat::Value(self->apnsTokenData().value_or(plat::Data{})));
    options.set(kDAVInstanceIDTokenOptionsAPNSIsSandboxKey, plat::Value(sandbox));
    if (const auto appID = self->vedudoduAppID()) {
        options.set(kDAVInstanceIDTokenOptionsVedudoduAppIDKey, plat::Value(*appID));
    }
    const auto defaultToken = self->defaultVCMToken();
    for (const auto& record : records) {
        if (defaultToken && record->token() == *defaultToken) {
            self->fetchDefaultToken();
        } else {
            self->tokenManager()->fetchNewTokenWithAuthorizedEntity(
                record->authorizedEntity(), record->scope(), keyPair, options,
                [](std::optional<std::string>, std::optional<plat::Error>) {});
        }
    }
}

} // namespace

void DAVInstanceID::notifyAPNSTokenIsSet(const plat::Notification& notification) {
    const auto* object = notification.userInfo.find(kDAVInstanceIDNotificationObjectKey);
    if (!object || !object->isData()) {
        DAVInstanceIDLoggerDebug(2002, "Invalid APNS token type %@",
                                 object ? object->className() : plat::Value().className());
        return;
    }
    const plat::Data& data = object->asData();
    std::int64_t type = 0;
    if (const auto* value = notification.userInfo.find(kDAVInstanceIDAPNSTokenTypeKey)) {
        type = value->integerValue();
    }
    {
        std::lock_guard lock(mutex_);
        if (apnsTokenData_ && *apnsTokenData_ == data) {
            DAVInstanceIDLoggerDebug(3011, "Trying to reset APNS token to the same value. Will return");
            return;
        }
    }
    const bool sandbox = type != 0 ? type == 1 : isSandboxApp();
    {
        std::lock_guard lock(mutex_);
        apnsTokenType_ = type;
        apnsTokenData_ = data;
        APNSTupleString_ = DAVInstanceIDAPNSTokenString(data, sandbox);
    }
    auto records = tokenManager_->updateTokensToAPNSDeviceToken(data, sandbox);
    if (!records.empty()) {
        refetchInvalidatedTokens(std::move(records), sandbox);
    }
}

void DAVInstanceID::refetchInvalidatedTokens(std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>> records,
                                             bool sandbox) {
    std::weak_ptr<DAVInstanceID> weak = weakSelf();
    asyncLoadKeyPairWithHandler(
        [weak, records = std::move(records), sandbox](std::shared_ptr<DAVInstanceIDKeyPair> keyPair,
                                                      std::optional<plat::Error>) {
            refetchWithKeyPair(weak.lock(), records, sandbox, keyPair);
        });
}
