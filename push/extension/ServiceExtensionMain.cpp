// Entry of the `radirivoz-service-extension` program: the app's notification service extension as the device
// runs it, a process of its own booted with the ".appex" bundle that sits inside the app bundle. Its principal
// class hands each push to the push client's extension entry points; the badge count and the analytics state
// reach the app through the app group's preferences, which both processes change under a file lock.

#include "push/RadIrivoz.hpp"
#include "platform/device/Boot.hpp"
#include "platform/device/LaunchInputs.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/usernotifications/SimNotifications.hpp"
#include "platform/usernotifications/SimServiceExtension.hpp"
#include "platform/usernotifications/UNNotification.hpp"
#include "platform/usernotifications/UNNotificationAttachment.hpp"
#include "platform/usernotifications/UNNotificationContent.hpp"
#include "platform/usernotifications/UNNotificationServiceExtension.hpp"

#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr const char* kServiceUsage =
    "usage: radirivoz-service-extension --bundle APPEX --home DIR [--os-version X.Y[.Z]] [--repeat N] [--expire]\n"
    "                                   [PAYLOAD]\n"
    "       radirivoz-service-extension --help | --version\n"
    "Runs the app's notification service extension on a push: the device boots with the extension bundle APPEX\n"
    "(a folder ending in \".appex\" inside the app bundle, e.g. Portal.app/PlugIns/Service.appex) and hands the\n"
    "extension the push PAYLOAD (a JSON object; read from standard input when not given) N times. Each content the\n"
    "extension hands back is printed on standard output as one JSON line as soon as it comes. Options take their\n"
    "values as --home DIR or --home=DIR.\n"
    "  --home DIR         the app home of the app the extension belongs to (its app groups live beside it)\n"
    "  --os-version X.Y   the simulated OS version (default: 12.4)\n"
    "  --repeat N         hands the push over N times, one after the other (default: 1)\n"
    "  --expire           tells the extension that its time is up as soon as it has the push (otherwise the\n"
    "                     device tells it 3 s before the end of its 30 s)\n"
    "The network: PORTAL_APP_RESOLVE=host:port:address:port[,...], PORTAL_APP_CA_FILE=FILE (PEM).\n"
    "A payload is at most 65536 bytes.\n"
    "Exit status: 0 when the extension answered every push; 1 when it did not start or left a push unanswered,\n"
    "or an answer could not be written;\n"
    "2 for bad arguments or a payload that is no JSON object.\n";

// The device gives an extension about half a minute per push, and tells it a few seconds before the end that
// its time is up.
constexpr double kServiceTimeLimit = 30;
constexpr double kServiceExpiryNotice = 3;

struct ServiceOptions {
    std::string bundle;
    std::string home;
    std::string osVersion = "12.4";
    long repeat = 1;
    bool expire = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> payload;
};

enum ServiceOption : int { kBundle = 1, kHome, kOsVersion, kRepeat, kExpire, kHelp, kVersion };

// The options, or the first problem with them (already reported on standard error). --help and --version are
// answered whatever else the command line holds.
std::optional<ServiceOptions> parseServiceOptions(int argc, char** argv) {
    static const option kLongOptions[] = {
        {"bundle", required_argument, nullptr, kBundle},
        {"home", required_argument, nullptr, kHome},
        {"os-version", required_argument, nullptr, kOsVersion},
        {"repeat", required_argument, nullptr, kRepeat},
        {"expire", no_argument, nullptr, kExpire},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    ServiceOptions options;
    std::optional<std::string> problem;
    auto note = [&problem](std::string text) {
        if (!problem) {
            problem = std::move(text);
        }
    };
    opterr = 0;
    optind = 1;
    for (;;) {
        const int opt = ::getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        case kBundle:
            options.bundle = optarg;
            break;
        case kHome:
            options.home = optarg;
            break;
        case kOsVersion:
            options.osVersion = optarg;
            break;
        case kRepeat: {
            const std::string given = optarg;
            char* end = nullptr;
            errno = 0;
            const long count = std::strtol(given.c_str(), &end, 10);
            if (given.empty() || *end != '\0' || errno != 0 || count < 1 || count > 100000) {
                note("--repeat needs a count from 1 to 100000");
            } else {
                options.repeat = count;
            }
            break;
        }
        case kExpire:
            options.expire = true;
            break;
        case 'h':
        case kHelp:
            options.help = true;
            break;
        case kVersion:
            options.version = true;
            break;
        // getopt_long leaves optind just past the element it refused.
        case ':':
            note(std::string(argv[optind - 1]) + " needs a value");
            break;
        default: {
            // getopt_long moves the payload behind the options as it goes, and stays within "-xh" while it
            // refuses its x, so argv[optind - 1] is the refused argument only for a long option. A letter
            // refused shows in optopt; the long options' values here are no letters.
            const bool letter = std::isgraph(optopt) != 0;
            note(plat::refusedOption(letter ? std::string{'-', static_cast<char>(optopt)} : argv[optind - 1], optopt));
            break;
        }
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (options.payload) {
            note("unknown argument " + std::string(argv[i]));
        } else {
            options.payload = argv[i];
        }
    }
    if (options.help || options.version) {
        return options;
    }
    if (!problem && (options.bundle.empty() || options.home.empty())) {
        note("--bundle and --home are needed");
    }
    if (problem) {
        std::fprintf(stderr, "radirivoz-service-extension: %s\n", problem->c_str());
        return std::nullopt;
    }
    return options;
}

// What the device would refuse to start: a bundle that is no extension, an Info.plist it cannot read as one
// (a pipe, a huge file, no property list, no bundle identifier), an extension that sits in no app bundle, and
// the same of the app bundle around it, whose identifier names the app group the extension shares with the
// app.
std::optional<std::string> serviceBundleProblem(const std::string& bundle) {
    std::filesystem::path path(bundle);
    if (!path.has_filename()) {
        path = path.parent_path();
    }
    // Left relative only when the current folder could not be read.
    if (!path.is_absolute()) {
        return "the extension bundle " + bundle + " cannot be found: the current folder cannot be read";
    }
    if (path.extension() != ".appex") {
        return "the extension bundle " + bundle + " does not end in \".appex\"";
    }
    const std::string info = (path / "Info.plist").string();
    std::error_code ec;
    if (!std::filesystem::exists(info, ec)) {
        return "the extension bundle " + bundle + " has no Info.plist";
    }
    if (auto problem = plat::bundleInfoProblem("the extension bundle's Info.plist " + info, info)) {
        return problem;
    }
    // <App>.app/PlugIns/<Extension>.appex: the device runs an extension only from within its app.
    const std::filesystem::path plugIns = path.parent_path();
    const std::filesystem::path app = plugIns.parent_path();
    const std::string appInfo = (app / "Info.plist").string();
    if (plugIns.filename() != "PlugIns" || !std::filesystem::exists(appInfo, ec)) {
        return "the extension bundle " + bundle +
               " sits in no app bundle: the device runs an extension from the PlugIns folder of its app "
               "(<App>/PlugIns/<Extension>.appex, beside the app's Info.plist)";
    }
    return plat::bundleInfoProblem("the app bundle's Info.plist " + appInfo, appInfo);
}

// The bundle path as the device gives it, whole from the root: the launch checks and the device's main bundle
// read this one path, and the app around the extension, whose identifier names the app group shared with the
// app, is two levels above it, which a relative path given from inside the app does not reach.
std::string resolvedBundlePath(const std::string& given) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
    return ec ? given : absolute.lexically_normal().string();
}

// What the device reads at the boot or at the first request, checked before: a version it takes, a clock it
// can start from, and an extra CA file it can read without waiting on a pipe.
std::optional<std::string> launchProblem(const ServiceOptions& options) {
    if (auto problem = plat::osVersionProblem(options.osVersion)) {
        return problem;
    }
    if (auto problem = serviceBundleProblem(options.bundle)) {
        return problem;
    }
    // Checked before the boot makes the home, which it would leave behind.
    if (auto problem = plat::appHomeProblem(options.home)) {
        return problem;
    }
    if (auto problem = plat::clockOffsetAtStart().problem) {
        return problem;
    }
    if (const char* ca = std::getenv("PORTAL_APP_CA_FILE"); ca && *ca) {
        return plat::launchFileProblem("PORTAL_APP_CA_FILE: " + std::string(ca), ca);
    }
    return std::nullopt;
}

// A push payload is a few KiB on the device; standard input that goes on past this is no payload.
constexpr size_t kLargestPayload = 64 * 1024;

std::optional<std::string> readStandardInput() {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n == 0) {
            return text;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kLargestPayload) {
            return std::nullopt;
        }
    }
}

// One push the extension is working on. The device's handler may run once: the full answer and the one made
// when time runs out race, and the first wins.
struct ServiceWork {
    std::shared_ptr<plat::UNNotificationRequest> request;
    plat::UNContentHandler handler;
    std::atomic<bool> answered{false};
    plat::DispatchSemaphore finished{0};
};

struct ServiceProgramState {
    std::mutex mutex;
    std::shared_ptr<ServiceWork> current;
};

ServiceProgramState& serviceProgram() {
    static plat::NeverDestroyed<ServiceProgramState> state;
    return *state;
}

void answerServiceWork(ServiceWork& work, const std::shared_ptr<plat::UNMutableNotificationContent>& content) {
    if (work.answered.exchange(true)) {
        return;
    }
    work.handler(content);
}

// The extension's principal class, as the app's developers write it: everything goes to the push client.
// The work runs off the main thread, since media downloads wait for the network.
constexpr const char* kServiceClassName = "NotificationService";

void registerServiceClass() {
    plat::rt::Class* cls = plat::rt::registerClass(kServiceClassName, plat::UNNotificationServiceExtension::runtimeClass());
    plat::rt::addMethod(cls, plat::kDidReceiveNotificationRequestSelector,
                        [](plat::rt::Object&, plat::rt::ObjectPtr request, plat::UNContentHandler handler) {
                            auto work = std::make_shared<ServiceWork>();
                            work->request = std::dynamic_pointer_cast<plat::UNNotificationRequest>(request);
                            work->handler = std::move(handler);
                            {
                                std::lock_guard lock(serviceProgram().mutex);
                                serviceProgram().current = work;
                            }
                            plat::DispatchQueue::global()->async([work] {
                                answerServiceWork(*work,
                                                  RadIrivoz::didReceiveNotificationExtensionRequest(work->request, nullptr));
                                work->finished.signal();
                            });
                        });
    plat::rt::addMethod(cls, plat::kServiceExtensionTimeWillExpireSelector, [](plat::rt::Object&) {
        std::shared_ptr<ServiceWork> work;
        {
            std::lock_guard lock(serviceProgram().mutex);
            work = serviceProgram().current;
        }
        if (work && !work->answered.load()) {
            answerServiceWork(*work, RadIrivoz::serviceExtensionTimeWillExpireRequest(work->request, nullptr));
        }
    });
}

plat::Value describeContent(const plat::sim::ServiceDelivery& delivery) {
    plat::Dictionary line{{"identifier", plat::Value(delivery.identifier)}, {"handled", plat::Value(delivery.handled)}};
    if (!delivery.content) {
        line.set("content", plat::Value());
        return plat::Value(std::move(line));
    }
    const auto& content = *delivery.content;
    line.set("title", plat::Value(content.title()));
    line.set("subtitle", plat::Value(content.subtitle()));
    line.set("body", plat::Value(content.body()));
    line.set("badge", content.badge() ? plat::Value(*content.badge()) : plat::Value());
    line.set("category", plat::Value(content.categoryIdentifier()));
    plat::Array attachments;
    for (const auto& attachment : content.attachments()) {
        attachments.push_back(plat::Value(plat::Dictionary{{"identifier", plat::Value(attachment->identifier())},
                                                           {"file", plat::Value(attachment->url().path())}}));
    }
    line.set("attachments", plat::Value(std::move(attachments)));
    return plat::Value(std::move(line));
}

// What the device got back for one push: filled by the content handler it gave the extension.
struct DeviceAnswer {
    std::mutex mutex;
    plat::sim::ServiceDelivery delivery;
    plat::DispatchSemaphore answered{0};
};

// Hands one push to the extension as the device does, with a handler that may run once.
std::shared_ptr<DeviceAnswer> deliverPush(const plat::rt::ObjectPtr& extension, const plat::Value& payload) {
    auto request = plat::sim::Notifications::makeRemoteNotification(payload)->request();
    auto answer = std::make_shared<DeviceAnswer>();
    answer->delivery.identifier = request->identifier();
    plat::UNContentHandler record = [answer](plat::rt::ObjectPtr content) {
        {
            std::lock_guard lock(answer->mutex);
            answer->delivery.handled = true;
            answer->delivery.content = std::dynamic_pointer_cast<plat::UNNotificationContent>(content);
        }
        answer->answered.signal();
    };
    plat::rt::msgSend(extension, plat::kDidReceiveNotificationRequestSelector, plat::rt::ObjectPtr(request),
                      plat::sim::CompletionHandlers::wrap(plat::kDidReceiveNotificationRequestSelector,
                                                          std::move(record)));
    return answer;
}

// Writes one whole line to standard output; false, with the reason on standard error, when it cannot (a full
// disk, a reader that went away).
bool printLine(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0) {
        return true;
    }
    const int error = errno;
    std::fprintf(stderr, "radirivoz-service-extension: cannot write to standard output: %s\n", std::strerror(error));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // A reader that went away is a write error to report, not a signal that ends the process unannounced.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = parseServiceOptions(argc, argv);
    if (!options) {
        std::fputs(kServiceUsage, stderr);
        return 2;
    }
    if (options->help || options->version) {
        const std::string text = options->help ? std::string(kServiceUsage) : "radirivoz-service-extension 1.0\n";
        return printLine(text.substr(0, text.size() - 1)) ? 0 : 1;
    }
    options->bundle = resolvedBundlePath(options->bundle);
    if (auto problem = launchProblem(*options)) {
        std::fprintf(stderr, "radirivoz-service-extension: %s\n", problem->c_str());
        return 2;
    }
    if (options->payload && options->payload->size() > kLargestPayload) {
        std::fprintf(stderr, "radirivoz-service-extension: the push payload is larger than %zu bytes\n",
                     kLargestPayload);
        return 2;
    }
    const auto text = options->payload ? options->payload : readStandardInput();
    if (!text) {
        std::fprintf(stderr,
                     "radirivoz-service-extension: cannot read the push payload from standard input (it cannot be "
                     "read, or it is larger than %zu bytes)\n",
                     kLargestPayload);
        return 2;
    }
    auto parsed = plat::JSONSerialization::jsonObject(*text);
    if (!parsed || !parsed->isDictionary()) {
        const std::string why = parsed ? std::string() : ": " + parsed.error().description();
        std::fprintf(stderr, "radirivoz-service-extension: the push payload is no JSON object%s\n", why.c_str());
        return 2;
    }

    plat::DeviceConfig device;
    device.backend = plat::BackendKind::threaded;
    device.osVersion = options->osVersion;
    device.appHome = options->home;
    device.bundlePath = options->bundle;
    plat::sim::Process::setArguments({argv[0]});
    if (auto booted = plat::boot(device); !booted) {
        std::fprintf(stderr, "radirivoz-service-extension: %s\n", booted.error().displayText().c_str());
        return 2;
    }
    registerServiceClass();
    const plat::rt::ObjectPtr extension = plat::sim::ServiceExtension::start();
    if (!extension) {
        std::fprintf(stderr,
                     "radirivoz-service-extension: the bundle's NSExtension / NSExtensionPrincipalClass does not name "
                     "the notification service class %s\n",
                     kServiceClassName);
        plat::sim::Process::end(1);
    }

    // Each answer is printed as it comes and nothing of it is kept: a long run holds one push at a time.
    int status = 0;
    for (long n = 0; n < options->repeat; ++n) {
        auto answer = deliverPush(extension, *parsed);
        if (options->expire) {
            plat::sim::ServiceExtension::timeWillExpire();
        }
        std::shared_ptr<ServiceWork> work;
        {
            std::lock_guard lock(serviceProgram().mutex);
            work = serviceProgram().current;
        }
        // Shortly before the end of its time the device tells the extension, which then hands back what it has.
        bool answered = answer->answered.wait(kServiceTimeLimit - kServiceExpiryNotice);
        if (!answered && !options->expire) {
            plat::sim::ServiceExtension::timeWillExpire();
        }
        answered = answered || answer->answered.wait(kServiceExpiryNotice);
        plat::sim::ServiceDelivery delivery;
        {
            std::lock_guard lock(answer->mutex);
            delivery = std::move(answer->delivery);
        }
        auto line = plat::JSONSerialization::string(describeContent(delivery));
        if (!printLine(line ? *line : "{}")) {
            status = 1;
            break;
        }
        if (!answered) {
            std::fprintf(stderr, "radirivoz-service-extension: the extension did not answer in %g s\n",
                         kServiceTimeLimit);
            status = 1;
            break;
        }
        // The work started for the push goes on after an early answer; the next push waits for it, so its
        // badge change is not lost when the process ends.
        if (work && !work->finished.wait(kServiceTimeLimit)) {
            status = 1;
            break;
        }
    }
    plat::sim::Process::end(status);
}
