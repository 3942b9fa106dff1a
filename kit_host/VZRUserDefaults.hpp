#pragma once
// The kit host's own small key-value store: property-list values in memory, written as one property-list
// file under Application Support when asked to synchronise and read back at the next launch. It can take
// over values that earlier versions kept in the platform's user defaults. Every accessor may be called from
// any thread: the values live on one serial queue, the file on another.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {
template <class> class NeverDestroyed;
}

class VZRUserDefaults {
public:
    static constexpr const char* kAccessQueueLabel = "com.vuzidorazav.VZRUserDefaults.access";
    static constexpr const char* kIOQueueLabel = "com.vuzidorazav.VZRUserDefaults.io";
    static constexpr const char* kLogOwner = "[Zuvadu:UserDefaults]";
    // The store holds a few identifiers; a file past this is damage, never read whole.
    static constexpr std::uint64_t kMaxFileBytes = 1 << 20;

    // Made on first use, never destroyed.
    static VZRUserDefaults& standardUserDefaults();

    // `<Application Support>/com.vuzidorazav` and the file `VZRUserDefaults.plist` in it.
    const std::string& directoryURL() const { return directoryURL_; }
    const std::string& fileURL() const { return fileURL_; }

    std::optional<plat::Value> objectForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const; // strings only
    bool boolForKey(std::string_view key) const;                         // numbers only, else false
    // None removes the key.
    void setObject(std::optional<plat::Value> value, std::string_view key);
    void setString(std::optional<std::string> value, std::string_view key);
    void setBool(bool value, std::string_view key);
    void removeObjectForKey(std::string_view key);
    void removeAllObjects();
    plat::Dictionary dictionaryRepresentation() const;
    // What the store last read from or wrote to its file.
    plat::Dictionary persistedDataDictionary() const;

    // Writes the values when they differ from those last persisted. A failed write leaves them counted as
    // unwritten, so the next call tries again; the app's going to the background and its termination call it
    // too. Answers whether the file now holds the values.
    bool synchronize();
    // Whether the last synchronize found changes to write.
    bool synchronizeWroteToDisk() const;

    // The file whose values are not in yet: the defaults file, or the copy of their last good write standing
    // in for a file that lost them, that could not be opened or read (no access, an I/O error) and still
    // cannot be; it is tried again now, without another line. None once its values are in. Such a file may
    // hold values none of the others do, the install ID among them, and nothing is written until it reads.
    std::optional<std::string> unreadFile();

    // Beside the file: the same content, written after each successful write of the file.
    std::string previousFileURL() const;
    // The key's value in the copy of the last complete write (beside the file), read now; none when that copy
    // or the key is missing. For a value damaged in a file that is otherwise sound. A copy that cannot be
    // opened or read now sets `*unreadable` and becomes the unreadFile() until it reads.
    std::optional<plat::Value> lastGoodObjectForKey(std::string_view key, bool* unreadable = nullptr);

    // Moves the keys' values out of the platform's standard user defaults into this store.
    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    // The value here, else one taken over from the platform's standard user defaults (none when neither has
    // it).
    std::optional<plat::Value> objectForKeyByMigratingFromNSUserDefaults(std::string_view key);

    VZRUserDefaults(const VZRUserDefaults&) = delete;
    VZRUserDefaults& operator=(const VZRUserDefaults&) = delete;

private:
    template <class> friend class plat::NeverDestroyed;
    VZRUserDefaults();

    std::optional<plat::Dictionary> loadDefaults();
    // The dictionary a state file holds; none when it is missing, damaged, or cannot be opened or read now
    // (`*unreadable` then).
    static std::optional<plat::Dictionary> readDictionary(const std::string& path, bool* unreadable);
    // How a load that lost the file's values goes on: from the copy that read, once the copy that cannot be
    // read now reads, or empty.
    std::string valuesFrom(bool copyRead, bool copyUnreadable) const;
    bool writeSnapshot(const plat::Dictionary& snapshot) const;
    // Reads the unread file again, on the io queue, and takes in what it holds; false while it still cannot
    // be read.
    bool readFileAgain();

    plat::DispatchQueuePtr serialDictionaryQueue_;
    plat::DispatchQueuePtr synchronizationQueue_;
    std::string directoryURL_;
    std::string fileURL_;
    // Guarded by serialDictionaryQueue_.
    plat::Dictionary persistedDataDictionary_;
    plat::Dictionary dataDictionary_;
    bool synchronizeWroteToDisk_ = false;
    // The file, or the copy standing in for it, that could not be opened or read: nothing is written over
    // either until it has been read. On the io queue.
    std::optional<std::string> unreadFile_;
};
