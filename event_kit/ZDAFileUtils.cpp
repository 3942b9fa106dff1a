/*
 * Lists a folder's entries as file URLs and narrows them by extension. Reads a file's size and
 * creation date from the file manager's attributes, and derives a base name or a name with another
 * extension. Each look-up reports failure as an empty set, 0 or the caller's fallback, never as an
 * error.
 */
#include "event_kit/ZDAFileUtils.hpp"

#include "event_kit/ZDALogger.hpp"

#include "platform/foundation/FileManager.hpp"

std::set<plat::URL> ZDAFileUtils::allFilesInDirectory(const plat::URL& directory) {
    // A URL that is not a file URL is only logged; listing still goes ahead with its path.
    if (!directory.isFileURL()) {
        ZDALogger::sharedLogger().log("%@ is not a file URL, will attempt to enumerate files.",
                                      directory.absoluteString());
    }
    std::set<plat::URL> files;
    auto names = plat::FileManager::defaultManager().contentsOfDirectory(directory.path());
    if (!names) {
        ZDALogger::sharedLogger().log("Unable to read contents of %@: %@", directory.absoluteString(), names.error());
        return files;
    }
    for (const std::string& name : *names) {
        // Each entry becomes a file URL built from the folder's path and its name; the set keeps
        // them ordered.
        files.insert(plat::URL::file(directory.path() + "/" + name));
    }
    return files;
}

std::set<plat::URL> ZDAFileUtils::filesWithExtension(std::string_view extension, const plat::URL& directory) {
    std::set<plat::URL> matching;
    for (const plat::URL& url : allFilesInDirectory(directory)) {
        if (url.pathExtension() == extension) {
            matching.insert(url);
        }
    }
    return matching;
}

uint64_t ZDAFileUtils::fileSizeAtURL(const plat::URL& url) {
    auto attributes = plat::FileManager::defaultManager().attributesOfItem(url.path());
    if (!attributes) {
        return 0;
    }
    const plat::Value* size = attributes->find(plat::NSFileSize);
    // A missing size attribute also gives 0, so an empty file and an unreadable one look alike.
    return size ? size->unsignedLongLongValue() : 0;
}

plat::Date ZDAFileUtils::fileCreatedDateAtURL(const plat::URL& url, plat::Date fallback) {
    auto attributes = plat::FileManager::defaultManager().attributesOfItem(url.path());
    if (!attributes) {
        return fallback;
    }
    const plat::Value* created = attributes->find(plat::NSFileCreationDate);
    // A creation-date entry that is absent or not a date also yields the fallback.
    if (auto date = created ? created->ifDate() : std::nullopt) {
        return *date;
    }
    return fallback;
}

std::string ZDAFileUtils::baseName(const plat::URL& url) {
    std::string name = url.lastPathComponent();
    const auto dot = name.rfind('.');
    // Only the last dot is cut, so "a.b.log" gives "a.b", and a leading dot keeps the name whole,
    // so ".log" stays ".log".
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

plat::URL ZDAFileUtils::replacingExtension(const plat::URL& url, std::string_view extension) {
    // Example: "dir/A.log" with "gz" gives "dir/A.gz", while "dir/.log" gives "dir/.log.gz".
    return url.deletingLastPathComponent().appendingPathComponent(baseName(url) + "." + std::string(extension));
}
