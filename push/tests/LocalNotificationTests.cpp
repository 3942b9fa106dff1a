// The notifications the push client shows itself: button categories, requests, media attachments on the
// scripted network, and the service extension with the badge count shared through the app group.

#include "push/RINotificationPayload.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "push/tests/PushDeviceSupport.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PreferenceStore.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/URL.hpp"
#include "platform/usernotifications/UNNotificationContent.hpp"
#include "platform/usernotifications/UNNotificationTrigger.hpp"
#include "platform/usernotifications/UNUserNotificationCenter.hpp"

#include <filesystem>
#include <limits>
#include <regex>
#include <set>

namespace {

using namespace push::test;
using plat::Virtual;

const std::string kMediaRoot = "https://www.example.test/media/";

// Parses the JSON text and hands the dictionary to RINotificationPayload::parseWithApns. On bad
// JSON or a non-dictionary top level it records a test failure but still parses an empty
// dictionary, so the caller gets the parser's answer for empty input rather than stopping here.
std::shared_ptr<const RINotificationPayload> mediaPayload(const std::string& json) {
    auto value = plat::JSONSerialization::jsonObject(json);
    EXPECT_TRUE(value.ok() && value->isDictionary()) << json;
    return RINotificationPayload::parseWithApns(value.ok() && value->isDictionary() ? value->asDictionary()
                                                                                   : plat::Dictionary{});
}

// Reduces actions to their identifiers so whole action lists, order included, compare as plain
// vectors in EXPECT_EQ.
std::vector<std::string> actionIds(const std::vector<plat::UNNotificationAction>& actions) {
    std::vector<std::string> ids;
    for (const auto& action : actions) {
        ids.push_back(action.identifier);
    }
    return ids;
}

// Same reduction for the pre-10 action type, used on actionsForContext results.
std::vector<std::string> legacyActionIds(const std::vector<plat::UIMutableUserNotificationAction>& actions) {
    std::vector<std::string> ids;
    for (const auto& action : actions) {
        ids.push_back(action.identifier);
    }
    return ids;
}

// Fixture over PushDeviceTest that boots the simulated device and reads shared simulated state:
// registered categories, leftover download files, the caches directory and recorded media traffic.
// Queued work lands only when the virtual run loop is drained, so tests call runUntilIdle before
// reading where work may be pending.
class LocalNotificationTest : public PushDeviceTest {
protected:
    void launch(const std::string& os, plat::Dictionary info = {}) {
        // The two bundled resources are the files the attachment test expects to find inside the
        // bundle. Draining afterwards lets launch-time work finish before any case starts.
        boot(os, std::move(info), {{"logo.png", "png"}, {"chime.long.mp3", "mp3"}});
        Virtual::runUntilIdle();
    }

    // The center answers through a completion handler, so the lambda captures out by reference and
    // runUntilIdle delivers the answer. If no answer comes, the result is an empty vector and size
    // checks fail instead of hanging.
    static std::vector<plat::UNNotificationCategory> registeredCategories() {
        std::vector<plat::UNNotificationCategory> out;
        plat::UNUserNotificationCenter::currentNotificationCenter()->getNotificationCategoriesWithCompletionHandler(
            [&out](std::vector<plat::UNNotificationCategory> categories) { out = std::move(categories); });
        Virtual::runUntilIdle();
        return out;
    }

    // Files a download task wrote that nobody took: what a refused or moved download must not leave.
    static std::vector<std::string> leftDownloadFiles() {
        std::vector<std::string> out;
        // The error_code overload ends the walk quietly when tmp is missing or unreadable, instead
        // of throwing out of the test.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(plat::AppHome::tmp(), error)) {
            if (entry.is_regular_file() &&
                entry.path().filename().string().rfind("URLSessionDownload_", 0) == 0) {
                out.push_back(entry.path().string());
            }
        }
        return out;
    }

    static std::set<std::string> cachedFiles() {
        // A failed listing yields an empty set. Tests compare the set before and after a download
        // to see exactly which file, if any, was added.
        auto listed = plat::FileManager::defaultManager().contentsOfDirectory(RadIrivozHelper::cachesDirectory());
        std::set<std::string> out;
        if (listed.ok()) {
            for (const auto& name : *listed) {
                // Only media: the platform keeps its own caches there too.
                if (name.find('.') != std::string::npos || name.size() == 10) {
                    out.insert(name);
                }
            }
        }
        return out;
    }

    std::vector<std::string> mediaRequests() const {
        std::vector<std::string> out;
        for (const auto& request : net->requests()) {
            // Only requests under kMediaRoot count, so other traffic the client sends on the
            // scripted network does not change the totals. clearRequests resets the record between
            // cases.
            if (request.url.rfind(kMediaRoot, 0) == 0) {
                out.push_back(request.url);
            }
        }
        return out;
    }
};

TEST_F(LocalNotificationTest, ButtonsMakeTheDynamicCategoryAndKeepTheAppsOwn) {
    launch("12.1");
    auto center = plat::UNUserNotificationCenter::currentNotificationCenter();
    // An app-owned category and a stale "__dynamic__" one are registered first. Each case then
    // checks that the stale one is replaced rather than appended, and that the app's category
    // keeps first place.
    center->setNotificationCategories({{"app.reply", {{"r", "Reply", 0, std::nullopt}}, {}, 0},
                                       {"__dynamic__", {{"old", "Old", 0, std::nullopt}}, {}, 0}});
    Virtual::runUntilIdle();
    struct Case {
        const char* buttons;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        // Two buttons are shown second first, so the first one sits where it is seen first.
        {R"([{"n":"A","i":"a"},{"n":"B","i":"b"}])", {"b", "a"}},
        {R"([{"n":"A","i":"a"},{"n":"B","i":"b"},{"n":"C","i":"c"}])", {"a", "b", "c"}},
        {R"([{"n":"A","i":"a"}])", {"a"}},
    };
    // All cases share one center, so each case's dynamic category replaces the previous case's,
    // and the count stays at 2 throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buttons);
        auto payload = mediaPayload(std::string(R"({"aps":{"alert":"x"},"custom":{"i":"b-1"},"buttons":)") +
                                    c.buttons + "}");
        auto content = plat::UNMutableNotificationContent::make();
        RadIrivozHelper::addActionButtons(*payload, *content);
        // The content is tagged with the dynamic category at once, even though the registration is
        // only read back afterwards.
        EXPECT_EQ(content->categoryIdentifier(), "__dynamic__");
        auto categories = registeredCategories();
        ASSERT_EQ(categories.size(), 2u);
        EXPECT_EQ(categories[0].identifier, "app.reply");
        EXPECT_EQ(categories[1].identifier, "__dynamic__");
        EXPECT_EQ(actionIds(categories[1].actions), c.ids);
        // Three buttons keep their order, and a single button is shown as it is. Only the
        // two-button case is reversed.
        EXPECT_EQ(categories[1].options, 1u) << "custom dismiss action";
        for (const auto& action : categories[1].actions) {
            EXPECT_EQ(action.options, 4u) << "foreground";
        }
    }

    // No buttons: the content and the registered categories stay as they are.
    auto content = plat::UNMutableNotificationContent::make();
    RadIrivozHelper::addActionButtons(*mediaPayload(R"({"aps":{"alert":"x"},"custom":{"i":"b-2"}})"), *content);
    // The last loop case registered the single "a" button, so finding "a" still there proves that
    // a payload without buttons touched neither the content nor the registry.
    EXPECT_EQ(content->categoryIdentifier(), "");
    EXPECT_EQ(actionIds(registeredCategories()[1].actions), std::vector<std::string>{"a"});
}

TEST_F(LocalNotificationTest, ACategoryReadThatTimesOutAddsTheButtonsOnceTheAnswerComes) {
    launch("12.1");
    auto center = plat::UNUserNotificationCenter::currentNotificationCenter();
    center->setNotificationCategories({{"app.reply", {{"r", "Reply", 0, std::nullopt}}, {}, 0},
                                       {"__dynamic__", {{"old", "Old", 0, std::nullopt}}, {}, 0}});
    Virtual::runUntilIdle();
    // The center's category read now answers 8 virtual time units late. The content must still be
    // tagged at once, and the buttons must be registered after the late answer arrives.
    plat::sim::Notifications::setCategoriesDelay(8);
    auto content = plat::UNMutableNotificationContent::make();
    RadIrivozHelper::addActionButtons(
        *mediaPayload(R"({"aps":{"alert":"x"},"custom":{"i":"b-1"},"buttons":[{"n":"A","i":"a"}]})"), *content);
    EXPECT_EQ(content->categoryIdentifier(), "__dynamic__");
    // The delay is reset before advancing, so the read inside registeredCategories is not itself
    // delayed. advanceBy(10) passes the earlier 8-unit delay so the pending answer is delivered.
    plat::sim::Notifications::setCategoriesDelay(0);
    Virtual::advanceBy(10);
    const auto categories = registeredCategories();
    ASSERT_EQ(categories.size(), 2u) << "the app's own category stays";
    EXPECT_EQ(categories[0].identifier, "app.reply");
    EXPECT_EQ(categories[1].identifier, "__dynamic__");
    EXPECT_EQ(actionIds(categories[1].actions), std::vector<std::string>{"a"});
}

TEST_F(LocalNotificationTest, BelowOS10TheLocalNotificationCarriesTheCategoryAndThePayload) {
    launch("9.3");
    auto application = plat::UIApplication::sharedApplication();
    // Settings are registered with the legacy API: an app category plus a stale dynamic one. Each
    // case expects the helper to re-register these settings with the same types and only the
    // dynamic category replaced.
    application->registerUserNotificationSettings(plat::UIUserNotificationSettings::settingsForTypes(
        7, {plat::UIMutableUserNotificationCategory{"app.own", {}},
            plat::UIMutableUserNotificationCategory{"__dynamic__", {}}}));
    Virtual::runUntilIdle();
    struct Case {
        const char* buttons;
        std::vector<std::string> defaults;
        std::vector<std::string> minimal;
    };
    const Case cases[] = {
        {R"([{"n":"A","i":"a"},{"n":"B","i":"b"}])", {"a", "b"}, {"b", "a"}},
        {R"([{"n":"A","i":"a"},{"n":"B","i":"b"},{"n":"C","i":"c"}])", {"a", "b", "c"}, {"b", "a"}},
        {R"([{"n":"A","i":"a"}])", {"a"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buttons);
        const auto payload = mediaPayload(
            std::string(R"({"aps":{"alert":{"title":"T","body":"B"},"badge":3},"custom":{"i":"l-1"},"buttons":)") +
            c.buttons + "}");
        ASSERT_TRUE(payload);
        // The local notification carries the alert title and body, the aps badge, the default
        // sound, and the whole payload in userInfo under its original keys.
        const plat::UILocalNotification local = RadIrivozHelper::prepareUILocalNotification(*payload);
        EXPECT_EQ(local.category, "__dynamic__");
        EXPECT_EQ(local.alertTitle, "T");
        EXPECT_EQ(local.alertBody, "B");
        EXPECT_EQ(local.applicationIconBadgeNumber, 3);
        EXPECT_EQ(local.soundName, plat::UILocalNotificationDefaultSoundName);
        EXPECT_EQ(local.userInfo["custom"]["i"], plat::Value("l-1"));
        // Re-registration is queued, so the loop is drained before the current settings are read.
        Virtual::runUntilIdle();
        const auto settings = application->currentUserNotificationSettings();
        EXPECT_EQ(settings.types, 7u);
        ASSERT_EQ(settings.categories.size(), 2u) << "the older dynamic category is replaced";
        EXPECT_EQ(settings.categories[0].identifier, "app.own");
        const auto& dynamic = settings.categories[1];
        EXPECT_EQ(legacyActionIds(dynamic.actionsForContext(plat::UIUserNotificationActionContext::defaultContext)),
                  c.defaults);
        EXPECT_EQ(legacyActionIds(dynamic.actionsForContext(plat::UIUserNotificationActionContext::minimal)),
                  c.minimal);
    }
}

// Each case scripts one reply for one URL and downloads it. A saved file must get a 10-character
// alphanumeric name plus an extension, be appended to CACHED_MEDIA, and hold the reply body byte
// for byte. A refused download must leave no file and no list entry.
TEST_F(LocalNotificationTest, MediaIsSavedUnderARandomNameWithTheRightExtensionOrNotAtAll) {
    launch("12.1");
    auto replyWith = [](int status, const char* contentType, std::string body) {
        plat::ScriptedReply reply;
        reply.status = status;
        // An empty contentType omits the header, so the extension must come from the path or the
        // filename query parameter.
        if (*contentType) {
            reply.headers.push_back({"Content-Type", contentType});
        }
        reply.chunks = {std::move(body)};
        return reply;
    };
    struct Case {
        std::string path;
        plat::ScriptedReply reply;
        const char* extension; // empty: nothing saved
        bool fetched;
    };
    plat::ScriptedReply dropped = plat::ScriptedReply::error(plat::WireFailure::connectionLost);
    plat::ScriptedReply slow = replyWith(200, "image/png", "late");
    // This reply is delayed by 60 on the virtual clock, and the case expects the download to give
    // up rather than save it.
    slow.after(60);
    // Here "photo" takes jpeg from the Content-Type header, and "anim" takes gif from its filename
    // query. The ".webp" path is refused before any request is sent. "picture" is fetched and then
    // refused for its image/webp type. "a.txt" gives no known extension.
    const Case cases[] = {
        {"img.png", replyWith(200, "image/png", "png-bytes"), "png", true},
        {"photo", replyWith(200, "image/jpeg", "jpeg-bytes"), "jpeg", true},
        {"anim?filename=a.gif", replyWith(200, "", "gif-bytes"), "gif", true},
        {"pic.webp", replyWith(200, "image/webp", "x"), "", false},
        {"picture", replyWith(200, "image/webp", "x"), "", true},
        {"nothing-known?filename=a.txt", replyWith(200, "", "x"), "", true},
        {"missing.png", replyWith(404, "text/html", "not here"), "", true},
        {"dropped.png", dropped, "", true},
        {"slow.png", slow, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        net->clearRequests();
        const std::string url = kMediaRoot + c.path;
        net->route("GET", url, c.reply);
        const auto before = cachedFiles();
        const auto listedBefore = defaults().array("CACHED_MEDIA").value_or(plat::Array{});
        const auto name = RadIrivozHelper::downloadMediaAndSaveInBundle(url);
        // The request count is checked before draining, so the request must be issued during the
        // call itself. The unfetched webp case sends none.
        EXPECT_EQ(mediaRequests().size(), c.fetched ? 1u : 0u);
        Virtual::runUntilIdle();
        // After draining, no URLSessionDownload_ temporary file may remain, whether the download
        // was saved or refused.
        EXPECT_EQ(leftDownloadFiles(), std::vector<std::string>{});
        const auto listed = defaults().array("CACHED_MEDIA").value_or(plat::Array{});
        if (!*c.extension) {
            // The streamed *name is evaluated only when the expectation fails, which is exactly
            // when name holds a value.
            EXPECT_FALSE(name) << *name;
            EXPECT_EQ(cachedFiles(), before) << "a refused download leaves no file";
            EXPECT_EQ(listed.size(), listedBefore.size());
            continue;
        }
        ASSERT_TRUE(name);
        EXPECT_TRUE(std::regex_match(*name, std::regex(std::string("^[A-Za-z0-9]{10}\\.") + c.extension + "$")))
            << *name;
        ASSERT_EQ(listed.size(), listedBefore.size() + 1);
        EXPECT_EQ(listed.back(), plat::Value(*name));
        // The appended CACHED_MEDIA entry must be flushed to the store, not just held in memory.
        EXPECT_FALSE(plat::PreferenceStore::standardDomain()->hasPendingChanges())
            << "the list is written out";
        auto bytes = plat::FileManager::defaultManager().contentsAtPath(RadIrivozHelper::cachesDirectory() + "/" + *name);
        ASSERT_TRUE(bytes.ok());
        // Each scripted body is a single chunk, so the saved bytes must equal chunks.front()
        // exactly.
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.reply.chunks.front());
    }
}

TEST_F(LocalNotificationTest, AttachmentsComeFromTheWebOrFromInsideTheBundleOnly) {
    launch("12.1");
    net->route("GET", kMediaRoot + "img.png", plat::ScriptedReply::text(200, "png", "image/png"));
    // Only "web" (its URL trimmed of surrounding spaces), "logo" and "chime" should become
    // attachments. A missing file, a name without extension, paths containing "..", "/" or "\\",
    // and a URL with no scripted route are all dropped.
    auto payload = mediaPayload(R"({"aps":{"alert":"x"},"custom":{"i":"a-1"},"att":{
        "web":" https://www.example.test/media/img.png ",
        "logo":"logo.png",
        "chime":"chime.long.mp3",
        "absent":"absent.png",
        "noext":"logo",
        "up":"../Portal.app/logo.png",
        "slash":"sub/logo.png",
        "back":"sub\\logo.png",
        "gone":"https://www.example.test/media/gone.png"}})");
    auto content = plat::UNMutableNotificationContent::make();
    RadIrivozHelper::addAttachments(*payload, *content);
    std::set<std::string> ids;
    for (const auto& attachment : content->attachments()) {
        ids.insert(attachment->identifier());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"web", "logo", "chime"}));
    for (const auto& attachment : content->attachments()) {
        if (attachment->identifier() == "chime") {
            // The multi-dot name must resolve to the bundled file whole, not be cut at its first
            // dot.
            EXPECT_TRUE(plat::String::hasSuffix(attachment->url().path(), "/chime.long.mp3"));
        }
    }
}

// A content-available push carries its alert, buttons and media under os_data. The handler must be
// called exactly once with newData, and exactly one local request must be added.
TEST_F(LocalNotificationTest, ABackgroundPushWithButtonsAndMediaSchedulesOneRequest) {
    launch("12.1");
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized, 7);
    net->route("GET", kMediaRoot + "img.png", plat::ScriptedReply::text(200, "png", "image/png"));
    std::vector<plat::UIBackgroundFetchResult> results;
    auto handler = [&results](plat::UIBackgroundFetchResult result) { results.push_back(result); };
    const auto userInfo = plat::JSONSerialization::jsonObject(
        R"({"aps":{"content-available":1},"os_data":{"i":"s-1","buttons":{"m":"Hello","o":[{"n":"A","i":"a"},{"n":"B","i":"b"}],
            "at":{"img":"https://www.example.test/media/img.png"}}}})");
    ASSERT_TRUE(userInfo.ok());
    EXPECT_TRUE(RadIrivoz::remoteSilentNotification(plat::UIApplication::sharedApplication(),
                                                    userInfo->asDictionary(), handler));
    Virtual::runUntilIdle();
    EXPECT_EQ(results, std::vector<plat::UIBackgroundFetchResult>{plat::UIBackgroundFetchResult::newData});
    const auto requests = plat::sim::Notifications::addedRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = *requests.front();
    // The request gets a random 16-character alphanumeric identifier and a one-shot trigger 0.25
    // seconds out. The body comes from "m", the buttons from "o" and the attachment from "at".
    EXPECT_TRUE(std::regex_match(request.identifier(), std::regex("^[A-Za-z0-9]{16}$")));
    auto trigger = std::dynamic_pointer_cast<plat::UNTimeIntervalNotificationTrigger>(request.trigger());
    ASSERT_TRUE(trigger);
    EXPECT_DOUBLE_EQ(trigger->timeInterval(), 0.25);
    EXPECT_FALSE(trigger->repeats());
    const auto& content = *request.content();
    EXPECT_EQ(content.body(), "Hello");
    EXPECT_EQ(content.categoryIdentifier(), "__dynamic__");
    EXPECT_TRUE(content.sound() && content.sound()->isDefault());
    EXPECT_FALSE(content.badge()) << "a badge of 0 is left unset";
    ASSERT_EQ(content.attachments().size(), 1u);
    EXPECT_EQ(content.attachments().front()->identifier(), "img");
}

TEST_F(LocalNotificationTest, TheExtensionKeepsTheBadgeInStepWithinBounds) {
    launch("12.1");
    // The int32 maximum, held as int64 so that top - 1 and the sums below do not overflow in the
    // test itself.
    constexpr int64_t top = std::numeric_limits<int32_t>::max();
    struct Case {
        int64_t stored;
        const char* custom;     // the "custom" dictionary of the push
        std::optional<int64_t> apsBadge;
        std::optional<int64_t> contentBadge; // none: left as the push carried it
        int64_t storedAfter;
    };
    const Case cases[] = {
        {3, R"({"i":"x","badge_inc":2})", std::nullopt, 5, 5},
        {1, R"({"i":"x","badge_inc":-4})", std::nullopt, 0, 0},
        {0, R"({"i":"x"})", 7, 7, 7},
        {4, R"({"i":"x","badge_inc":1})", 9, 5, 5},
        {top - 1, R"({"i":"x","badge_inc":10})", std::nullopt, top, top},
        {top, R"({"i":"x","badge_inc":-9223372036854775807})", std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom);
        // The stored group count is seeded before every case, so cases do not depend on each
        // other's results.
        RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(c.stored);
        plat::Dictionary aps{{"alert", plat::Value("x")}};
        if (c.apsBadge) {
            aps.set("badge", plat::Value(*c.apsBadge));
        }
        auto custom = plat::JSONSerialization::jsonObject(std::string(c.custom));
        ASSERT_TRUE(custom.ok());
        auto notification = plat::sim::Notifications::makeRemoteNotification(
            plat::Value(plat::Dictionary{{"aps", plat::Value(aps)}, {"custom", *custom}}));
        // The content returned synchronously is read for the badge, and the stored count is read
        // straight afterwards to check the two agree.
        auto content = RadIrivoz::didReceiveNotificationExtensionRequest(notification->request(), nullptr);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->badge(), c.contentBadge);
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), c.storedAfter);
    }

    // The app's own badge goes to the group, where the extension adds to it.
    plat::UIApplication::sharedApplication()->setApplicationIconBadgeNumber(4);
    EXPECT_EQ(plat::UserDefaults(RadIrivozExtensionBadgeHandler::appGroupName()).integer("radirivozBadgeCount"), 4);
}

// A count in the group that this client never writes (text, a fraction, a negative or out-of-range number)
// is damage: it counts as 0, with one line naming the group's file, and the push's increment starts from there.
TEST_F(LocalNotificationTest, ADamagedStoredBadgeCountsAsZeroWithALine) {
    launch("12.1");
    plat::UserDefaults group(RadIrivozExtensionBadgeHandler::appGroupName());
    // A string, a negative, 2^31, the int64 maximum, the uint64 maximum, a fraction and a bool
    // each count as 0. The increment of 2 then gives a badge of 2 and a stored count of 2.
    for (const plat::Value& stored :
         {plat::Value("5"), plat::Value(-3), plat::Value(int64_t{2147483648}),
          plat::Value(std::numeric_limits<int64_t>::max()), plat::Value(std::numeric_limits<uint64_t>::max()),
          plat::Value(1.5), plat::Value(true)}) {
        SCOPED_TRACE(stored.description());
        group.set("radirivozBadgeCount", stored);
        // The damaged value is flushed to the group's file, so the extension reads it from storage
        // rather than from this object.
        group.synchronize();
        // The search for the log line starts at this offset, so a line left by an earlier case
        // cannot satisfy a later one.
        const size_t before = console.nslog().size();
        auto notification = plat::sim::Notifications::makeRemoteNotification(plat::Value(plat::Dictionary{
            {"aps", plat::Value(plat::Dictionary{{"alert", plat::Value("x")}})},
            {"custom", plat::Value(plat::Dictionary{{"i", plat::Value("x")}, {"badge_inc", plat::Value(2)}})}}));
        auto content = RadIrivoz::didReceiveNotificationExtensionRequest(notification->request(), nullptr);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->badge(), std::optional<int64_t>(2));
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 2);
        // The log line may be written asynchronously, so the loop is drained before searching for
        // it.
        Virtual::runUntilIdle();
        EXPECT_NE(console.nslog().find("set aside a damaged stored badge count (radirivozBadgeCount in " +
                                           group.filePath() + "): ",
                                       before),
                  std::string::npos)
            << console.nslog().substr(before);
    }
}

// The group's file there but not readable at first (no permission): the count in it is unknown, so an
// increment has nothing to add to. The push keeps the badge it came with, and the stored count stays as it is
// for the pushes after.
TEST_F(LocalNotificationTest, AnIncrementWhileTheGroupCannotBeReadLeavesTheBadgeAndTheStoredCount) {
    launch("12.1");
    plat::UserDefaults group(RadIrivozExtensionBadgeHandler::appGroupName());
    // The file holds a count of 3 but cannot be read until the faults are reset.
    keepUnreadablePreferences(group.filePath(), {{"radirivozBadgeCount", plat::Value(3)}});
    // The push without a badge must come back without one, and the push with 9 must keep 9. In
    // neither case is the increment applied.
    for (const std::optional<int64_t> apsBadge : {std::optional<int64_t>(), std::optional<int64_t>(9)}) {
        SCOPED_TRACE(apsBadge ? std::to_string(*apsBadge) : "no badge");
        plat::Dictionary aps{{"alert", plat::Value("x")}};
        if (apsBadge) {
            aps.set("badge", plat::Value(*apsBadge));
        }
        auto notification = plat::sim::Notifications::makeRemoteNotification(plat::Value(plat::Dictionary{
            {"aps", plat::Value(aps)},
            {"custom",
             plat::Value(plat::Dictionary{{"i", plat::Value("x")}, {"badge_inc", plat::Value(2)}})}}));
        auto content = RadIrivoz::didReceiveNotificationExtensionRequest(notification->request(), nullptr);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->badge(), apsBadge);
    }
    // Faults are reset before checking the file and the cache. Both must still show 3, so neither
    // push wrote a computed count.
    plat::sim::Faults::reset();
    EXPECT_EQ(preferencesOnDisk(group.filePath()),
              (plat::Dictionary{{"radirivozBadgeCount", plat::Value(3)}}));
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 3);
}

// Every badge number the app may set (-1 hides the badge) is stored as a count the read back takes: the icon
// shows none below 0, and no count is more than 2^31-1. No line calls it damage, at once or at the next read.
TEST_F(LocalNotificationTest, EveryBadgeTheAppSetsReadsBackAsTheCountItShows) {
    launch("12.1");
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        int64_t set;
        int64_t stored;
    } cases[] = {{-1, 0},          {std::numeric_limits<int64_t>::min(), 0},   {0, 0}, {1, 1}, {kMax, kMax},
                 {kMax + 1, kMax}, {std::numeric_limits<int64_t>::max(), kMax}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        const size_t before = console.nslog().size();
        plat::UIApplication::sharedApplication()->setApplicationIconBadgeNumber(c.set);
        // The write to the group is visible immediately, both through a fresh UserDefaults for the
        // group and through the cached value.
        EXPECT_EQ(
            plat::UserDefaults(RadIrivozExtensionBadgeHandler::appGroupName()).integer("radirivozBadgeCount"),
            c.stored);
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), c.stored);
        Virtual::runUntilIdle();
        // After draining, no line mentioning "badge count" may appear, so none of these stored
        // values is treated as damaged.
        EXPECT_EQ(console.nslog().find("badge count", before), std::string::npos)
            << console.nslog().substr(before);
    }
}

TEST_F(LocalNotificationTest, TheExtensionKeepsTheSendersCategoryAndOnExpiryOnlyAddsButtons) {
    launch("12.1");
    net->route("GET", kMediaRoot + "img.png", plat::ScriptedReply::text(200, "png", "image/png"));
    const char* const push =
        R"({"aps":{"alert":"x","category":"%s"},"custom":{"i":"e-1","badge_inc":3},"buttons":[{"n":"A","i":"a"}],"att":{"img":"https://www.example.test/media/img.png"}})";
    auto request = [&](const char* category) {
        std::string json(push);
        // The template holds the placeholder once, so one replace of its two characters is enough.
        json.replace(json.find("%s"), 2, category);
        return plat::sim::Notifications::makeRemoteNotification(
                   plat::Value(plat::JSONSerialization::jsonObject(json)->asDictionary()))
            ->request();
    };
    // The count starts at 0 so the 3 from the first push can be traced exactly.
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(0);

    // A sender category is kept instead of the dynamic one. The media is downloaded, and the count
    // goes from 0 to 3.
    auto own = RadIrivoz::didReceiveNotificationExtensionRequest(request("app.reply"), nullptr);
    EXPECT_EQ(own->categoryIdentifier(), "app.reply");
    EXPECT_EQ(own->attachments().size(), 1u);
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 3);

    net->clearRequests();
    // On expiry with no sender category, only the dynamic category is added. No download is
    // started, no badge is set, and the stored 3 is not incremented a second time.
    auto late = RadIrivoz::serviceExtensionTimeWillExpireRequest(request(""), nullptr);
    EXPECT_EQ(late->categoryIdentifier(), "__dynamic__");
    EXPECT_TRUE(late->attachments().empty());
    EXPECT_FALSE(late->badge());
    EXPECT_TRUE(mediaRequests().empty()) << "no download once time is up";
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 3);
}

// Slow media share one wait that ends before the extension's time: the push is answered in time with its
// buttons, its badge and the media that came; one that never answers is left out.
TEST_F(LocalNotificationTest, TheExtensionsMediaShareOneDeadlineBelowItsTime) {
    launch("12.1");
    // Two replies arrive after 20 virtual units. The third never answers, so only the shared
    // deadline can end the wait for it.
    net->route("GET", kMediaRoot + "slow-a.png", plat::ScriptedReply::text(200, "a", "image/png").after(20));
    net->route("GET", kMediaRoot + "slow-b.png", plat::ScriptedReply::text(200, "b", "image/png").after(20));
    net->route("GET", kMediaRoot + "never.png", plat::ScriptedReply::silence());
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(2);
    const auto push = plat::JSONSerialization::jsonObject(
        R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"d-1","badge_inc":1},"buttons":[{"n":"A","i":"a"}],)"
        R"("att":{"a":"https://www.example.test/media/slow-a.png","never":"https://www.example.test/media/never.png",)"
        R"("b":"https://www.example.test/media/slow-b.png"}})");
    ASSERT_TRUE(push.ok());
    // Time is measured on the virtual uptime clock, so the bounds below are exact virtual
    // durations.
    const double start = plat::Clock::uptime();
    auto content = RadIrivoz::didReceiveNotificationExtensionRequest(
        plat::sim::Notifications::makeRemoteNotification(*push)->request(), nullptr);
    const double took = plat::Clock::uptime() - start;
    ASSERT_TRUE(content);
    EXPECT_LE(took, RadIrivozHelper::kMediaDownloadWait + 0.01);
    EXPECT_LT(took, 30.0) << "the extension's time";
    std::set<std::string> ids;
    for (const auto& attachment : content->attachments()) {
        ids.insert(attachment->identifier());
    }
    // Only the two media that answered are attached; the silent one is left out. The badge is the
    // seeded 2 plus the increment of 1.
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(content->categoryIdentifier(), "__dynamic__");
    EXPECT_EQ(content->badge(), 3);
    // All three downloads were started. The empty leftover list shows the one cut off by the
    // deadline left no temporary file.
    EXPECT_EQ(mediaRequests().size(), 3u);
    EXPECT_TRUE(leftDownloadFiles().empty()) << "the abandoned download leaves no file";
}

TEST_F(LocalNotificationTest, TheAppGroupNameIsTrimmedAndTheSameInTheAppAndItsExtension) {
    launch("12.1");
    // In the app, the group name is built from its bundle identifier with a "group." prefix and a
    // ".radirivoz" suffix.
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::appGroupName(), "group.test.example.portal.radirivoz");

    const std::string app = plat::Bundle::main()->bundlePath();
    // An extension bundle inside the app's PlugIns folder must resolve to the app's identifier,
    // and so to the same group name.
    plat::test::FixtureBundle extension(app + "/PlugIns/Service.appex",
                                        {{"CFBundleIdentifier", plat::Value("test.example.portal.service")}});
    plat::Bundle::setMain(extension.path());
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::primaryBundleIdentifier(), "test.example.portal");
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::appGroupName(), "group.test.example.portal.radirivoz");

    // A RadIrivoz_app_groups_key value in the bundle's info replaces the built name once
    // surrounding spaces and the newline are trimmed.
    plat::test::FixtureBundle configured(app + "/PlugIns/Named.appex",
                                         {{"CFBundleIdentifier", plat::Value("test.example.portal.named")},
                                          {"RadIrivoz_app_groups_key", plat::Value(" group.x \n")}});
    plat::Bundle::setMain(configured.path());
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::appGroupName(), "group.x");
    // Restores the app as the main bundle after the fixture bundles were swapped in.
    plat::Bundle::setMain(app);
}

TEST(RadIrivozMediaText, VersionsExtensionsAndQueryParameters) {
    // Six digits form three two-digit parts, each written without its leading zero, so "020809"
    // becomes "2.8.9".
    EXPECT_EQ(one_getSemanticVersion("020809"), "2.8.9");
    EXPECT_EQ(one_getSemanticVersion("101112"), "10.11.12");
    EXPECT_EQ(one_getSemanticVersion("000001"), "0.0.1");
    // one_substringAfter splits at the first separator, and returns the whole text when the
    // separator is absent.
    EXPECT_EQ(one_substringAfter("a=b=c", "="), "b=c");
    EXPECT_EQ(one_substringAfter("abc", "="), "abc");
    struct Case {
        const char* text;
        std::optional<std::string> extension;
    };
    // Only the last extension counts, it must match in lower case (so "M4V" is refused), webp is
    // not supported, and a name with no dot gives none.
    const Case names[] = {{"a.gif", "gif"}, {"a.b.M4V", std::nullopt}, {"a.webp", std::nullopt},
                          {"gif", std::nullopt}, {"x.tar.m4a", "m4a"}};
    for (const Case& c : names) {
        EXPECT_EQ(supportedFileExtension(c.text), c.extension) << c.text;
    }
    // MIME types match case-sensitively, and "image/jpeg" and "image/jpg" keep their own
    // spellings.
    const Case mimes[] = {{"image/jpeg", "jpeg"}, {"image/jpg", "jpg"}, {"sound/m4a", "m4a"},
                          {"IMAGE/PNG", std::nullopt}, {"image/webp", std::nullopt}};
    for (const Case& c : mimes) {
        EXPECT_EQ(fileExtensionForMimeType(c.text), c.extension) << c.text;
    }
    const auto url = plat::URL::parse("https://www.example.test/m?FileName=a.png&filename=b.gif&filename=c.png");
    ASSERT_TRUE(url);
    // The parameter name must match exactly, so "FileName" is skipped. The first exact match,
    // b.gif, wins over the later c.png.
    EXPECT_EQ(valueFromQueryParameter(*url, "filename"), "b.gif");
    EXPECT_EQ(valueFromQueryParameter(*url, "FILENAME"), std::nullopt);
    EXPECT_EQ(valueFromQueryParameter(*plat::URL::parse("https://www.example.test/m?FileName=a"), "filename"),
              std::nullopt);
}

} // namespace
