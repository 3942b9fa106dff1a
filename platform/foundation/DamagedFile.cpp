#include "platform/foundation/DamagedFile.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"

#include <algorithm>

namespace plat {

Result<std::string> setAsideDamagedFile(std::string_view path) {
    const auto& files = FileManager::defaultManager();
    const std::string base = std::string(path) + ".damaged";
    std::string target = base;
    for (int n = 2; files.fileExists(target); ++n) {
        target = base + "-" + std::to_string(n);
    }
    if (auto moved = files.moveItem(path, target); !moved) {
        return moved.error();
    }
    return target;
}

bool setAsideDamagedFileReporting(std::string_view owner, std::string_view path, std::string_view reason) {
    std::string line = std::string(owner) + ": " + std::string(path) + " " + std::string(reason);
    const auto moved = setAsideDamagedFile(path);
    if (moved) {
        line += "; set aside as " + *moved + ", starting empty";
    } else {
        line += "; could not set it aside (" + moved.error().description() + ")";
    }
    // One line, whatever the reason's text holds (error descriptions may run over several).
    std::replace(line.begin(), line.end(), '\n', ' ');
    printStandardError(line);
    return static_cast<bool>(moved);
}

} // namespace plat
