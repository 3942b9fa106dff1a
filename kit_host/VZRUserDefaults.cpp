#include "kit_host/VZRUserDefaults.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <algorithm>

VZRUserDefaults& VZRUserDefaults::standardUserDefaults() {
    static plat::NeverDestroyed<VZRUserDefaults> instance;
    return *instance;
}

VZRUserDefaults::VZRUserDefaults()
    : serialDictionaryQueue_(plat::DispatchQueue::makeSerial(kAccessQueueLabel)),
      synchronizationQueue_(plat::DispatchQueue::makeSerial(kIOQueueLabel)) {
    serialDictionaryQueue_->sync([this] {
        const auto support = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::ApplicationSupport);
        directoryURL_ = (support.empty() ? std::string() : support.back()) + "/com.vuzidorazav";
        fileURL_ = directoryURL_ + "/VZRUserDefaults.plist";
        persistedDataDictionary_ = synchronizationQueue_->sync([this] { return loadDefaults(); }).value_or(plat::Dictionary{});
        dataDictionary_ = persistedDataDictionary_;
    });
    // A write that failed (the install ID's at the first launch, say) is tried again before the app may be
    // stopped, not only at the next launch, which would otherwise make a new install ID. The store is never
    // destroyed, so neither observer is ever removed.
    auto& center = plat::NotificationCenter::defaultCenter();
    for (const char* name : {plat::UIApplicationDidEnterBackgroundNotification, plat::UIApplicationWillTerminateNotification})
        center.addObserver(this, std::string(name), nullptr, [this](const plat::Notification&) { (void)synchronize(); });
}

std::optional<plat::Dictionary> VZRUserDefaults::loadDefaults() {
    auto& fm = plat::FileManager::defaultManager();
    const plat::StateFileKind kind = plat::stateFileKind(fileURL_);
    if (kind == plat::StateFileKind::missing)
        return std::nullopt;
    if (kind == plat::StateFileKind::folder) {
        plat::NSLogText("[Zuvadu:UserDefaults] found directory where file expected. Removing conflicting directory");
        if (auto removed = fm.removeItem(fileURL_); !removed) {
            plat::NSLog("[Zuvadu:UserDefaults] error removing conflicting directory: {error = %@}",
                        removed.error().description());
            return std::nullopt;
        }
        // As for a file that does not read: the copy of the last good write keeps the install identifier.
        bool copyUnreadable = false;
        auto previous = readDictionary(previousFileURL(), &copyUnreadable);
        plat::NSLogText("[Zuvadu:UserDefaults] " + fileURL_ + " was a directory; " +
                        valuesFrom(previous.has_value(), copyUnreadable));
        if (copyUnreadable)
            unreadFile_ = previousFileURL();
        if (!previous)
            return std::nullopt;
        (void)writeSnapshot(*previous);
        return std::move(*previous);
    }
    // Whatever cannot be this file (a link, a pipe, a device, more than it ever holds) is set aside with one line
    // by the read itself; the values then come from the copy of the last good write, as for bytes that do not
    // read as a dictionary. The copy is small and read first, so that the line can say which it is.
    bool copyUnreadable = false;
    auto previous = readDictionary(previousFileURL(), &copyUnreadable);
    const std::string restored = valuesFrom(previous.has_value(), copyUnreadable);
    plat::StateFileRead read = plat::StateFileRead::missing;
    auto bytes = plat::readStateFile(kLogOwner, fileURL_, kMaxFileBytes, restored, &read);
    if (read == plat::StateFileRead::unreadable) {
        // It could not be opened or read now (too many open files, an I/O error): it still holds the install
        // identifier, so nothing is written over it until it has been read (synchronize tries again).
        unreadFile_ = fileURL_;
        return previous;
    }
    plat::Result<plat::Dictionary> dictionary =
        bytes ? plat::PropertyListSerialization::dictionary(*bytes) : plat::Result<plat::Dictionary>(plat::Dictionary{});
    if (!bytes || !dictionary) {
        if (!dictionary) {
            // Set aside rather than left to be overwritten by the next write, and the values taken from the copy
            // of the last good write: the install identifier survives, so a damaged file is no new install.
            std::string line = "[Zuvadu:UserDefaults] failed to read existing UserDefaults file " + fileURL_ + " (" +
                               dictionary.error().description() + ")";
            if (auto moved = plat::setAsideDamagedFile(fileURL_))
                line += "; set aside as " + *moved;
            else
                line += "; could not set it aside (" + moved.error().description() + ")";
            line += "; " + restored;
            std::replace(line.begin(), line.end(), '\n', ' '); // one line, whatever the error's text holds
            plat::NSLogText(line);
        }
        // The copy that cannot be read now holds the values the file lost: nothing is written over it until
        // it has been read, and the values come from it then.
        if (copyUnreadable)
            unreadFile_ = previousFileURL();
        if (!previous)
            return std::nullopt;
        // In place again at once: the next launch must find the file even when nothing changes here.
        (void)writeSnapshot(*previous);
        return std::move(*previous);
    }
    return std::move(*dictionary);
}

std::string VZRUserDefaults::valuesFrom(bool copyRead, bool copyUnreadable) const {
    if (copyRead)
        return "values restored from " + previousFileURL();
    return copyUnreadable ? "values from " + previousFileURL() + " once it can be read"
                          : std::string("starting empty");
}

std::optional<plat::Dictionary> VZRUserDefaults::readDictionary(const std::string& path, bool* unreadable) {
    // The copy is read only to stand in for the file; damaged itself, it is set aside and written afresh with
    // the next change.
    plat::StateFileRead read = plat::StateFileRead::missing;
    auto bytes =
        plat::readStateFile(kLogOwner, path, kMaxFileBytes, "written afresh with the next change", &read);
    *unreadable = read == plat::StateFileRead::unreadable;
    if (!bytes)
        return std::nullopt;
    auto dictionary = plat::PropertyListSerialization::dictionary(*bytes);
    if (!dictionary)
        return std::nullopt;
    return std::move(*dictionary);
}

std::optional<plat::Value> VZRUserDefaults::lastGoodObjectForKey(std::string_view key, bool* unreadable) {
    return synchronizationQueue_->sync([&]() -> std::optional<plat::Value> {
        bool copyUnreadable = false;
        auto previous = readDictionary(previousFileURL(), &copyUnreadable);
        // A copy that cannot be read now may hold the value: it is no "none", and no write replaces it
        // until it has been read.
        if (copyUnreadable && !unreadFile_)
            unreadFile_ = previousFileURL();
        if (unreadable)
            *unreadable = copyUnreadable;
        const plat::Value* value = previous ? previous->find(key) : nullptr;
        return value ? std::optional<plat::Value>(*value) : std::nullopt;
    });
}

std::string VZRUserDefaults::previousFileURL() const {
    return fileURL_ + ".previous";
}

std::optional<plat::Value> VZRUserDefaults::objectForKey(std::string_view key) const {
    return serialDictionaryQueue_->sync([&]() -> std::optional<plat::Value> {
        const plat::Value* value = dataDictionary_.find(key);
        return value ? std::optional<plat::Value>(*value) : std::nullopt;
    });
}

std::optional<std::string> VZRUserDefaults::stringForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value || !value->isString())
        return std::nullopt;
    return *value->ifString();
}

bool VZRUserDefaults::boolForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value && value->isNumber() && value->boolValue();
}

void VZRUserDefaults::setObject(std::optional<plat::Value> value, std::string_view key) {
    serialDictionaryQueue_->sync([&] {
        if (value)
            dataDictionary_.set(key, std::move(*value));
        else
            dataDictionary_.erase(key);
    });
}

void VZRUserDefaults::setString(std::optional<std::string> value, std::string_view key) {
    setObject(value ? std::optional<plat::Value>(plat::Value(std::move(*value))) : std::nullopt, key);
}

void VZRUserDefaults::setBool(bool value, std::string_view key) {
    setObject(plat::Value(value), key);
}

void VZRUserDefaults::removeObjectForKey(std::string_view key) {
    setObject(std::nullopt, key);
}

void VZRUserDefaults::removeAllObjects() {
    serialDictionaryQueue_->sync([this] { dataDictionary_.clear(); });
}

plat::Dictionary VZRUserDefaults::dictionaryRepresentation() const {
    return serialDictionaryQueue_->sync([this] { return dataDictionary_; });
}

plat::Dictionary VZRUserDefaults::persistedDataDictionary() const {
    return serialDictionaryQueue_->sync([this] { return persistedDataDictionary_; });
}

bool VZRUserDefaults::synchronizeWroteToDisk() const {
    return serialDictionaryQueue_->sync([this] { return synchronizeWroteToDisk_; });
}

bool VZRUserDefaults::synchronize() {
    // Snapshot, write and bookkeeping are one step on the io queue: two callers can then never leave an
    // older snapshot in the file while memory counts a newer one as persisted. Values are only ever read
    // briefly on their own queue from inside it, never the other way round once the store exists.
    return synchronizationQueue_->sync([this] {
        if (unreadFile_ && !readFileAgain())
            return false;
        auto snapshot = serialDictionaryQueue_->sync([this]() -> std::optional<plat::Dictionary> {
            const bool changed = !(persistedDataDictionary_ == dataDictionary_);
            synchronizeWroteToDisk_ = changed;
            if (!changed)
                return std::nullopt;
            return dataDictionary_;
        });
        if (!snapshot)
            return true;
        if (!writeSnapshot(*snapshot))
            return false;
        serialDictionaryQueue_->sync([&] { persistedDataDictionary_ = std::move(*snapshot); });
        return true;
    });
}

std::optional<std::string> VZRUserDefaults::unreadFile() {
    return synchronizationQueue_->sync([this]() -> std::optional<std::string> {
        if (unreadFile_ && !readFileAgain())
            return unreadFile_;
        return std::nullopt;
    });
}

bool VZRUserDefaults::readFileAgain() {
    // That it cannot be read is said once, however often this tries again (the app synchronises at every
    // change and every trip to the background).
    const bool copy = *unreadFile_ != fileURL_;
    plat::StateFileRead read = plat::StateFileRead::missing;
    auto bytes = plat::readStateFile(kLogOwner, *unreadFile_, kMaxFileBytes,
                                     copy ? "written afresh with the next change" : "starting empty", &read);
    if (read == plat::StateFileRead::unreadable)
        return false;
    unreadFile_.reset();
    auto dictionary = bytes ? plat::PropertyListSerialization::dictionary(*bytes)
                            : plat::Result<plat::Dictionary>(plat::Dictionary{});
    if (!dictionary)
        return true; // the write replaces what does not read (the copy of the last good write stays)
    // What the file holds wins over what was set here while it could not be read: those values were made
    // without it, as a new install ID is made when none is found, and the file's are the ones this install
    // had. The copy stands in only for what the file did not hold (the next write puts that in the file);
    // what the file held is newer.
    serialDictionaryQueue_->sync([&] {
        for (const auto& [key, value] : *dictionary) {
            if (!copy) {
                dataDictionary_.set(key, value);
                persistedDataDictionary_.set(key, value);
            } else if (!persistedDataDictionary_.find(key)) {
                dataDictionary_.set(key, value);
            }
        }
    });
    return true;
}

bool VZRUserDefaults::writeSnapshot(const plat::Dictionary& snapshot) const {
    auto& fm = plat::FileManager::defaultManager();
    // What stands in the folder's place and is none would fail every write, and cost a new install ID at every
    // launch: out of the way with it, with one line.
    if (auto created = plat::makeStateFolder(kLogOwner, directoryURL_, "making the folder again"); !created)
        plat::NSLog("[Zuvadu:UserDefaults] failed to create directory with error:%@", created.error().description());
    auto bytes = plat::PropertyListSerialization::data(plat::Value(snapshot), plat::PropertyListSerialization::Format::XML);
    if (!bytes || !plat::writeData(fileURL_, *bytes, plat::WriteOptions().setAtomic())) {
        plat::NSLog("[Zuvadu:UserDefaults] Unable to open file for writing at path %@", fileURL_);
        return false;
    }
    if (auto protectedFile = fm.setFileProtection(fileURL_, plat::NSFileProtectionNone); !protectedFile)
        plat::NSLog("[Zuvadu:UserDefaults] Error setting NSFileProtection %@", protectedFile.error().description());
    // The copy a damaged file is restored from. Only a complete write replaces it; failing to write it costs
    // nothing but that fallback.
    if (plat::writeData(previousFileURL(), *bytes, plat::WriteOptions().setAtomic()))
        (void)fm.setFileProtection(previousFileURL(), plat::NSFileProtectionNone);
    return true;
}

void VZRUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
    auto& platform = plat::UserDefaults::standardUserDefaults();
    bool moved = false;
    for (const std::string& key : keys) {
        if (auto value = platform.object(key)) {
            setObject(std::move(*value), key);
            moved = true;
        }
    }
    // The platform's copies go only once the values are on disk here: a failed write would otherwise lose
    // them (a new install ID and a repeated first install at the next launch).
    if (!moved || !synchronize())
        return;
    for (const std::string& key : keys)
        platform.remove(key);
    platform.synchronize();
}

std::optional<plat::Value> VZRUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
    if (auto value = objectForKey(key))
        return value;
    auto& platform = plat::UserDefaults::standardUserDefaults();
    auto value = platform.object(key);
    if (!value)
        return std::nullopt;
    setObject(*value, key);
    if (!synchronize())
        return value;
    platform.remove(key);
    platform.synchronize();
    return value;
}
