// Entry of the `portal-app` program: boots the simulated device from the options, queues the console that
// plays the script (or standard input) as the user and the OS, and runs the app shell's entry point, whose
// main loop runs until `quit` or the end of the input.

#include "app/AppLoadHooks.hpp"
#include "app/AppMain.hpp"
#include "app/console/CommandSource.hpp"
#include "app/console/ConsoleCommand.hpp"
#include "app/console/DeviceConsole.hpp"
#include "app/console/LaunchChecks.hpp"
#include "app/console/UncaughtException.hpp"
#include "deployment/Deployment.hpp"
#include "platform/device/Boot.hpp"
#include "platform/device/LaunchInputs.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <getopt.h>
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: portal-app [--bundle DIR] [--home DIR] [--os-version X.Y[.Z]] [--script FILE] [-- ARG ...]\n"
    "       portal-app --help | --version\n"
    "Launches the app on the simulated device and plays the commands of FILE, or of standard input, as the\n"
    "user and the OS. Standard output: what the app prints; standard error: what the device shows.\n"
    "  --bundle DIR       the app bundle (default: the demo bundle)\n"
    "  --home DIR         the app home (default: $PORTAL_APP_HOME, else $XDG_DATA_HOME/portal-app/home, else\n"
    "                     ~/.local/share/portal-app/home)\n"
    "  --os-version X.Y   the simulated OS version (default: 12.4)\n"
    "  --script FILE      the commands, one a line ('#' starts a comment), checked before the launch\n"
    "  -- ARG ...         the app's launch arguments (e.g. -DAVDebugEnabled)\n"
    "The network: PORTAL_APP_RESOLVE=host:port:address:port[,...], PORTAL_APP_CA_FILE=FILE (PEM).\n"
    "Exit status: 0 after quit or the end of the commands; 2 for bad arguments, settings or commands.\n";

struct Options {
    std::string bundle = PORTAL_DEMO_BUNDLE_DIR;
    std::string home;
    std::string osVersion = "12.4";
    std::optional<std::string> script;
    bool version = false;
    // After "--": the app's own launch arguments, as the clients read them from the process.
    std::vector<std::string> launchArguments;
    bool help = false;
};

bool parseArguments(int argc, char** argv, Options& options) {
    enum : int { kBundle = 1000, kHome, kOsVersion, kScript, kVersion };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"bundle", required_argument, nullptr, kBundle},
        {"home", required_argument, nullptr, kHome},
        {"os-version", required_argument, nullptr, kOsVersion},
        {"script", required_argument, nullptr, kScript},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    const char* lastValue = nullptr;
    // '+': the first argument that is no option ends the options, so "--" and the app's own arguments after it
    // stay in their order.
    for (int at = optind, choice; (choice = getopt_long(argc, argv, "+:h", longOptions, nullptr)) != -1;
         at = optind) {
        const std::string value = optarg ? optarg : "";
        lastValue = optarg;
        switch (choice) {
        case 'h':
            options.help = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case kBundle:
            options.bundle = value;
            break;
        case kHome:
            if (value.empty()) {
                std::fprintf(stderr, "portal-app: --home needs a folder, not an empty text\n");
                return false;
            }
            options.home = value;
            break;
        case kOsVersion:
            options.osVersion = value;
            break;
        case kScript:
            options.script = value;
            break;
        case ':':
            std::fprintf(stderr, "portal-app: %s needs a value\n", argv[optind - 1]);
            return false;
        default:
            // argv[optind - 1] is no longer the refused argument when a letter in the middle of "-xh" is refused.
            std::fprintf(stderr, "portal-app: %s\n", plat::refusedOption(argv[at], optopt).c_str());
            return false;
        }
    }
    // The options end at "--" (which getopt takes) or at the first argument that is none, which is refused.
    const bool endedByDashes = optind > 1 && argv[optind - 1] != lastValue && std::string_view(argv[optind - 1]) == "--";
    if (optind < argc && !endedByDashes) {
        std::fprintf(stderr, "portal-app: unknown argument %s\n", argv[optind]);
        return false;
    }
    options.launchArguments.assign(argv + optind, argv + argc);
    return true;
}

// The whole script is checked before the device boots, so a typo on its last line costs no run.
std::unique_ptr<console::CommandSource> scriptSource(const std::string& path) {
    auto script = console::ScriptSource::readLines(path);
    if (!script) {
        std::fprintf(stderr, "portal-app: cannot read the script %s: %s\n", path.c_str(),
                     script.error().displayText().c_str());
        return nullptr;
    }
    if (script->problem) {
        std::fprintf(stderr, "portal-app: %s\n", script->problem->c_str());
        return nullptr;
    }
    const auto& lines = script->lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto parsed = console::parseCommand(lines[i]);
        if (parsed.error) {
            std::fprintf(stderr, "portal-app: %s:%zu: %s\n", path.c_str(), i + 1, parsed.error->c_str());
            return nullptr;
        }
    }
    return std::make_unique<console::ScriptSource>(std::move(script->lines));
}

// --home, else the platform's default (PORTAL_APP_HOME, else the user's data folder, as checkDefaultHome says).
std::string homeOf(const Options& options) {
    return options.home.empty() ? plat::AppHome::path() : options.home;
}

// Everything the device would refuse or crash on later, said now with the path or entry at fault.
bool checkLaunch(const Options& options) {
    std::optional<std::string> problem = plat::osVersionProblem(options.osVersion);
    if (!problem) {
        problem = console::checkBundle(options.bundle);
    }
    if (!problem && options.home.empty()) {
        problem = console::checkDefaultHome(std::getenv("PORTAL_APP_HOME"), std::getenv("XDG_DATA_HOME"),
                                            std::getenv("HOME"));
    }
    if (!problem) {
        problem = plat::appHomeProblem(homeOf(options));
    }
    if (const char* resolve = std::getenv("PORTAL_APP_RESOLVE"); !problem && resolve) {
        problem = console::checkResolveMap(resolve);
    }
    if (const char* ca = std::getenv("PORTAL_APP_CA_FILE"); !problem && ca && *ca) {
        problem = console::checkCaFile(ca);
    }
    if (!problem) {
        problem = plat::clockOffsetAtStart().problem;
    }
    if (problem) {
        std::fprintf(stderr, "portal-app: %s\n", problem->c_str());
    }
    return !problem;
}

// What was printed reached standard output, or the exit says it did not (a full disk, a reader that left), as
// the standard tools do.
int withOutputChecked(int status) {
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    const int err = errno;
    if (flushFailed || std::ferror(stdout)) {
        // The reason is known when this last write failed; an earlier one's errno is long gone.
        std::fprintf(stderr, "portal-app: cannot write to standard output%s%s\n", flushFailed ? ": " : "",
                     flushFailed ? std::strerror(err) : " (a write failed earlier)");
        return status == 0 ? 1 : status;
    }
    return status;
}

// Prints the text whole on standard output: 0, or 1 with the reason of the write that failed, which the text's
// own line-buffered writes would leave behind for withOutputChecked to guess at.
int printedWhole(const char* text) {
    errno = 0;
    if (std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "portal-app: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // glibc gives each thread that allocates an arena of its own, each reserving 64 MiB of address space: the
    // app's thirty-odd threads would reserve some 2 GiB, and a launch under a limit on the address space would
    // fail at random. A few arenas shared by all threads serve as well.
    mallopt(M_ARENA_MAX, 2);
    // A reader that went away is a write error, said as one and ending with status 1, not a signal that ends
    // the process unannounced (the network stand-in ignores the signal too, once it starts).
    std::signal(SIGPIPE, SIG_IGN);
    // Someone typing commands sees each print as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.help || options.version) {
        return printedWhole(options.help ? kUsage : "portal-app 1.0\n");
    }
    if (!checkLaunch(options)) {
        return 2;
    }
    std::unique_ptr<console::CommandSource> source;
    if (options.script) {
        source = scriptSource(*options.script);
        if (!source) {
            return 2;
        }
    }

    // Last of the checks, so that a launch refused for another reason leaves no home behind; before the boot,
    // so that a second portal-app on the same home touches none of its files.
    if (auto problem = console::claimHome(homeOf(options))) {
        std::fprintf(stderr, "portal-app: %s\n", problem->c_str());
        return 2;
    }

    plat::DeviceConfig device;
    device.backend = plat::BackendKind::threaded;
    device.osVersion = options.osVersion;
    device.appHome = options.home;
    device.bundlePath = options.bundle;
    device.systemName = std::string(deployment::kDeviceSystemName);
    device.model = std::string(deployment::kDeviceModel);
    device.name = std::string(deployment::kDeviceName);
    std::vector<std::string> processArguments{argv[0]};
    processArguments.insert(processArguments.end(), options.launchArguments.begin(), options.launchArguments.end());
    plat::sim::Process::setArguments(std::move(processArguments));
    // Before the boot, so the platform's uncaught-exception slot, set up later, chains to it.
    console::installUncaughtExceptionEnd();
    // The device runs the app's load hooks as it boots, before the entry point, as the loader would.
    if (auto booted = plat::boot(device, appLoadHooks()); !booted) {
        std::fprintf(stderr, "portal-app: %s\n", booted.error().displayText().c_str());
        return 2;
    }
    if (!source) {
        source = std::make_unique<console::StreamSource>(0);
    }
    // The shell reads its configuration silently and shows a blank screen without one: the device says why.
    if (auto problem = console::configurationProblem(options.bundle)) {
        plat::printDevice(*problem + "; the app starts without a configuration");
    }
    auto console = console::DeviceConsole::make(std::move(source));
    console->start();
    const int status = appMain(argc, argv);
    const int exitStatus = withOutputChecked(console->finished() ? console->exitStatus() : status);
    // Preferences written in the last second are still waiting for their delayed write; an app that quits
    // keeps them, as it does on the device. Lost, they would make the next launch look like a new install.
    plat::sim::Process::end(exitStatus);
}
