#include "platform/device/DeviceFactsProvider.hpp"

#include "platform/device/DeviceProfile.hpp"
#include "platform/device/DeviceState.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/usernotifications/SimNotifications.hpp"

namespace plat::detail {

namespace {

// The installation the app home belongs to: a random identifier in the home, made when the home has none.
// Deleting the home (reinstalling the app) makes a new one, and the device asks the new installation afresh.
std::string installationPath() {
    return AppHome::library() + "/.installation";
}

// None while the home's copy cannot be read: no other is made over it.
std::optional<std::string> installationIdentifier() {
    std::lock_guard lock(deviceState().mutex);
    if (deviceState().installation)
        return *deviceState().installation;
    constexpr std::string_view kWhat = "installation";
    const std::string path = installationPath();
    StateFileRead read = StateFileRead::missing;
    auto stored = readDeviceFile(kWhat, path, kIdentifierFileLength, &read);
    if (read == StateFileRead::unreadable)
        return std::nullopt;
    if (stored) {
        if (auto id = UUID::parse(std::string(stored->begin(), stored->end())))
            return *(deviceState().installation = id->uuidString());
        setAsideDeviceFile(kWhat, path, "holds no identifier");
    }
    const std::string made = UUID::random().uuidString();
    (void)keepDeviceFile("app's installation", path, Data(made.begin(), made.end()));
    return *(deviceState().installation = made);
}

constexpr std::string_view kPermission = "notification permission";

// Not over a stored answer that could not be read at boot, nor without the installation it belongs to: the
// answer then holds for this launch, and the next one reads the stored answer again.
void keepNotificationPermission(Dictionary permission) {
    {
        std::lock_guard lock(deviceState().mutex);
        if (deviceState().permissionUnreadable)
            return;
    }
    const auto installation = installationIdentifier();
    if (!installation)
        return;
    permission.set("installation", Value(*installation));
    auto data = JSONSerialization::data(Value(permission));
    if (!data) {
        printDevice("cannot keep the notification permission: " + data.error().description());
        return;
    }
    (void)keepDeviceFile(kPermission, notificationPermissionPath(), *data);
}

std::optional<int64_t> storedNumber(const Dictionary& stored, std::string_view key, int64_t max) {
    const Value* value = stored.find(key);
    if (!value || !value->isNumber() || value->integerValue() < 0 || value->integerValue() > max)
        return std::nullopt;
    return value->integerValue();
}

// The answer of an earlier launch; a missing file is a device that was never asked, and so is one that cannot
// be read as an answer (set aside with one line: the user is asked again). One that cannot be opened or read
// now is kept for the next launch, and this launch does not know the answer: it asks the user nothing (the
// user answered already, as far as the device can tell), and the app hears that the status is not known.
void restoreNotificationPermission() {
    constexpr uint64_t kLargestPermission = 4096; // a few numbers and an identifier
    const std::string path = notificationPermissionPath();
    StateFileRead read = StateFileRead::missing;
    auto stored = readDeviceFile(kPermission, path, kLargestPermission, &read);
    {
        std::lock_guard lock(deviceState().mutex);
        deviceState().permissionUnreadable = read == StateFileRead::unreadable;
    }
    if (read == StateFileRead::unreadable) {
        sim::Notifications::setAuthorizationStatusNotKnown();
        sim::App::setRegisteredNotificationTypesNotKnown();
    }
    if (!stored)
        return;
    auto parsed = JSONSerialization::jsonObject(std::span<const uint8_t>(*stored));
    const Dictionary* dict = parsed.ok() ? parsed->ifDictionary() : nullptr;
    if (!dict) {
        setAsideDeviceFile(kPermission, path, "is not a JSON object");
        return;
    }
    // A reinstall takes the home, and the installation with it: one that cannot be read now is still there,
    // and so the answer is this installation's.
    const Value* installation = dict->find("installation");
    const auto current = installationIdentifier();
    if (!installation || !installation->isString() || (current && installation->asString() != *current))
        return; // given to an earlier installation of the app
    const auto status = storedNumber(*dict, "status", static_cast<int64_t>(UNAuthorizationStatus::provisional));
    const auto options = storedNumber(*dict, "options", INT64_MAX);
    const auto legacyTypes = storedNumber(*dict, "legacyTypes", INT64_MAX);
    if ((dict->find("status") && !status) || (dict->find("options") && !options) ||
        (dict->find("legacyTypes") && !legacyTypes)) {
        setAsideDeviceFile(kPermission, path, "holds a number out of range");
        return;
    }
    if (status && options) {
        sim::Notifications::setAuthorizationStatus(static_cast<UNAuthorizationStatus>(*status),
                                                   static_cast<uint64_t>(*options));
    }
    // OS 8-9: the types allowed at the first prompt; the app's settings start with them and asking again
    // gets the same answer without a prompt.
    if (legacyTypes) {
        {
            std::lock_guard lock(deviceState().mutex);
            deviceState().legacyPromptShown = true;
            deviceState().answers.legacyTypes = static_cast<uint64_t>(*legacyTypes);
        }
        sim::App::setRegisteredNotificationTypes(static_cast<uint64_t>(*legacyTypes));
    }
}

class ProfileFacts final : public DeviceFacts {
public:
    std::string systemName() const override { return DeviceProfile::systemName(); }
    std::string systemVersion() const override { return DeviceProfile::systemVersion(); }
    std::string model() const override { return DeviceProfile::model(); }
    std::string name() const override { return DeviceProfile::name(); }
    std::optional<UUID> identifierForVendor() const override { return DeviceProfile::identifierForVendor(); }
    // The two orientation kinds share their numbers (a device turned to landscape-left shows the interface
    // landscape-right), so the value carries over unchanged.
    UIDeviceOrientation orientation() const override {
        return static_cast<UIDeviceOrientation>(static_cast<int64_t>(DeviceProfile::orientation()));
    }
    int64_t userInterfaceIdiom() const override { return static_cast<int64_t>(DeviceProfile::idiom()); }
    CGRect screenBounds() const override {
        const ScreenInfo s = DeviceProfile::screen();
        return CGRect{{0, 0}, {s.width, s.height}};
    }
    double screenScale() const override { return DeviceProfile::screen().scale; }
};

} // namespace

std::shared_ptr<const DeviceFacts> deviceFacts() {
    return std::make_shared<ProfileFacts>();
}

void installNotificationPrompts() {
    sim::App::setLegacyNotificationPrompt([](uint64_t requested) {
        bool first = false;
        {
            std::lock_guard lock(deviceState().mutex);
            first = !deviceState().legacyPromptShown;
            deviceState().legacyPromptShown = true;
        }
        const uint64_t allowed = sim::Device::answers().legacyTypes & requested;
        if (first) {
            printDevice("notification permission prompt shown (types " + std::to_string(requested) + ")");
            sim::Device::recordPrompt(PromptKind::legacyNotifications, requested);
            keepNotificationPermission(Dictionary{{"legacyTypes", Value(static_cast<int64_t>(allowed))}});
        }
        return allowed;
    });
    // The user answers the notification prompt when the main queue reaches the work queued after the prompt
    // showed (after the answer's delay): the answer then runs on the centre's queue while the main thread
    // waits for it, so the app's own hand-over of the answer to the main queue lands at the same place in
    // every run instead of racing the main queue's launch work.
    sim::Notifications::setPromptDelivery([](double delay, std::function<void()> answerNow) {
        if (delay > 0) {
            (void)DispatchQueue::main()->asyncAfter(delay, std::move(answerNow));
        } else {
            DispatchQueue::main()->async(std::move(answerNow));
        }
    });
    restoreNotificationPermission();
    sim::Notifications::setAuthorizationObserver([](UNAuthorizationStatus status, uint64_t options) {
        keepNotificationPermission(Dictionary{{"status", Value(static_cast<int64_t>(status))},
                                              {"options", Value(static_cast<int64_t>(options))}});
    });
    sim::Notifications::setPromptSource([](uint64_t options) {
        sim::Device::recordPrompt(PromptKind::notifications, options);
        const NotificationPromptAnswer a = sim::Device::answers().notifications;
        return sim::AuthorizationAnswer{a.granted, a.error, a.delay};
    });
}

} // namespace plat::detail
