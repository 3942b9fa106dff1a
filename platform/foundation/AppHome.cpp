/*
 * Works out where the app home lies and derives every sandbox folder from it, then creates those
 * folders at boot. `configure` stores an override in a process-wide, never-destroyed State under
 * its mutex, and `path()` reads it on every call, so each derived path is rebuilt from the current
 * value. `createFolders` makes the home and the device folder directly. It then hands each inner
 * folder to `makeStateFolder`, which sets aside whatever stands in the folder's place.
 */
#include "platform/foundation/AppHome.hpp"

#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <mutex>
#include <optional>

namespace plat {
namespace {

// An empty `configured` means no override: `path()` then falls back to the environment.
struct State {
    std::mutex mutex;
    std::optional<std::string> configured;
};

State& state() {
    static NeverDestroyed<State> s;
    return *s;
}

// The size check keeps a lone "/" as it is: "/a//" becomes "/a", while "/" stays "/".
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

} // namespace

void AppHome::configure(std::string path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.configured = withoutTrailingSlash(std::move(path));
}

// The lock covers only the override; the environment is read after it is released.
std::string AppHome::path() {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.configured)
            return *s.configured;
    }
    auto& info = ProcessInfo::processInfo();
    if (auto home = info.environmentValue("PORTAL_APP_HOME"); home && !home->empty())
        return withoutTrailingSlash(*home);
    std::string data;
    // A relative or empty XDG_DATA_HOME is ignored. Without HOME the result is
    // "/tmp/.local/share/portal-app/home".
    if (auto xdg = info.environmentValue("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        data = withoutTrailingSlash(*xdg);
    else
        data = withoutTrailingSlash(info.environmentValue("HOME").value_or("/tmp")) + "/.local/share";
    return data + "/portal-app/home";
}

std::string AppHome::deviceFolder() {
    // The device folder is a sibling of the home, not inside it: "/x/home" gives "/x/home.device".
    // This relies on `path()` having no trailing slash.
    return path() + ".device";
}

std::string AppHome::appGroupContainer(std::string_view group) {
    return deviceFolder() + "/AppGroups/" + std::string(group);
}

std::string AppHome::documents() {
    return path() + "/Documents";
}
std::string AppHome::library() {
    return path() + "/Library";
}
std::string AppHome::applicationSupport() {
    return path() + "/Library/Application Support";
}
std::string AppHome::caches() {
    return path() + "/Library/Caches";
}
std::string AppHome::preferences() {
    return path() + "/Library/Preferences";
}
std::string AppHome::cookies() {
    return path() + "/Library/Cookies";
}
std::string AppHome::tmp() {
    return path() + "/tmp";
}

Result<void> AppHome::createFolders() {
    auto& fm = FileManager::defaultManager();
    const Dictionary privateFolder{{NSFilePosixPermissions, Value(0700)}};
    // The home and the device folder are the user's to give; main checks them before the boot.
    for (const std::string& top : {path(), deviceFolder()}) {
        // The first failure is returned, and no later folder is made.
        if (auto made = fm.createDirectory(top, true, privateFolder); !made)
            return made;
    }
    // A file in the place of one of the home's own folders would fail every launch at its boot: it is set
    // aside with one line and the folder made, as the owners do one level lower.
    struct Folder {
        std::string path;
        bool isPrivate;
    };
    // Only tmp inside the home is made private (0700). The others are created with default
    // attributes.
    const Folder folders[] = {
        {documents(), false}, {library(), false},     {applicationSupport(), false},
        {caches(), false},    {preferences(), false}, {cookies(), false},
        {tmp(), true},
    };
    for (const auto& f : folders) {
        // Each path lies inside the home, so `makeStateFolder` may set aside a file, pipe or
        // dangling link found there before it makes the folder.
        if (auto made = makeStateFolder("[device] app home", f.path, "making the folder",
                                        f.isPrivate ? privateFolder : Dictionary{});
            !made)
            return made;
    }
    return {};
}

} // namespace plat
