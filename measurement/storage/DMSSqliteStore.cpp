// The store's connection: the file opened and validated, an unusable file discarded and made anew, the
// connection closed; and the change generations that tell readers when a table's rows may have changed.

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Shared by every store, so that a generation handed out once never means another state later.
uint64_t sqliteStoreNextGeneration() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

DMSSqliteStore::DMSSqliteStore(std::string path) : databasePath_(std::move(path)) {
    noteAllTablesChanged();
}

uint64_t DMSSqliteStore::changeGenerationOfTable(std::string_view table) const {
    auto found = tableGenerations_.find(table);
    return found == tableGenerations_.end() ? allTablesGeneration_ : std::max(allTablesGeneration_, found->second);
}

void DMSSqliteStore::noteTableChanged(std::string_view table) {
    const uint64_t generation = sqliteStoreNextGeneration();
    if (auto found = tableGenerations_.find(table); found != tableGenerations_.end()) {
        found->second = generation;
    } else {
        tableGenerations_.emplace(std::string(table), generation);
    }
}

void DMSSqliteStore::noteAllTablesChanged() {
    allTablesGeneration_ = sqliteStoreNextGeneration();
}

DMSSqliteStore::~DMSSqliteStore() {
    closeDatabase();
}

std::unique_ptr<DMSSqliteStore> DMSSqliteStore::initWithDatabasePath(std::string_view path, int64_t failedOpensBefore,
                                                                     bool* openFailureCounts) {
    if (openFailureCounts) {
        *openFailureCounts = false;
    }
    if (path.empty()) {
        storeMonitor().logWithLevel(4, 34000, "Received empty database path on init");
        return nullptr;
    }
    // SQLite follows a link where the file belongs (writes into a link to a device vanish, so nothing would
    // ever be uploaded), blocks reading a pipe and fails every open of a folder: anything but a file is set
    // aside, with its line, before the open. Beside it, a journal that is no file would be read (or fail) at
    // every open: only a file can be a journal to roll back, so anything else there is set aside too.
    (void)plat::setAsideUnlessFile("measurement", path);
    for (const char* suffix : kDMSSqliteCompanionSuffixes) {
        (void)plat::setAsideUnlessFile("measurement", std::string(path) + suffix);
    }
    std::unique_ptr<DMSSqliteStore> store(new DMSSqliteStore(std::string(path)));
    plat::Error openError;
    if (store->openAndValidateDatabase(&openError)) {
        return store;
    }
    // A file SQLite calls damaged or no database at all is thrown away. A file that only fails to open (busy,
    // out of descriptors, refused, an I/O error) says nothing about what it holds: it is kept with its data
    // for the next open, however many launches that takes. Where no file is there (its folder could not be
    // made), there is nothing to keep.
    if (store->unusableReason_.empty()) {
        const int code = DMSSqliteCodeOfError(openError) & 0xff;
        const bool locked = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        const bool missing = plat::stateFileKind(path) == plat::StateFileKind::missing;
        const int64_t failedOpens = std::max<int64_t>(failedOpensBefore, 0) + 1;
        storeMonitor().logWithLevel(1, 34023, "Failed to open database. The file is kept. Error", openError);
        if (!locked && !store->readOnlyReason_.empty()) {
            store->reportCannotBeWritten("can only be read", store->readOnlyReason_);
        } else if (!locked) {
            // Said whatever the logging settings: measurement stays off until an open succeeds.
            if (missing) {
                std::fprintf(stderr,
                             "[measurement] cannot open database file %s (%s); no file is there yet\n",
                             store->databasePath_.c_str(), openError.localizedDescription().c_str());
            } else {
                std::fprintf(
                    stderr,
                    "[measurement] cannot open database file %s (%s); kept (%lld failed opens in a row)\n",
                    store->databasePath_.c_str(), openError.localizedDescription().c_str(),
                    static_cast<long long>(failedOpens));
            }
            std::fflush(stderr);
        }
        if (openFailureCounts) {
            *openFailureCounts = !locked && !missing;
        }
        return nullptr;
    }
    const std::string reason = store->unusableReason_;
    if (!store->closeAndDeleteDatabase()) {
        storeMonitor().logWithLevel(1, 34001, "Failed to delete existing database file. Error", openError);
        return nullptr;
    }
    DMSReportDiscardedDatabase(store->databasePath_, reason);
    plat::Error secondError;
    if (!store->openAndValidateDatabase(&secondError)) {
        storeMonitor().logWithLevel(1, 34002, "Failed to recreate database file. Error", secondError);
        return nullptr;
    }
    return store;
}

int DMSSqliteStore::busyTimeoutMilliseconds_ = kDMSSqliteBusyTimeoutMilliseconds;

void DMSSqliteStore::setBusyTimeoutMillisecondsForTesting(int milliseconds) {
    busyTimeoutMilliseconds_ = milliseconds < 0 ? kDMSSqliteBusyTimeoutMilliseconds : milliseconds;
}

void DMSSqliteStore::noteUnusableIfDamaged(int sqliteCode, std::string_view what) {
    const int primary = sqliteCode & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        unusableReason_ = std::string(what) + ": " + sqlite3_errstr(sqliteCode) + " (sqlite code " +
                          std::to_string(sqliteCode) + ")";
    }
}

void DMSSqliteStore::reportCannotBeWritten(std::string_view state, std::string_view reason) const {
    if (plat::firstWriteFailureOf(databasePath_ + " (" + std::string(reason) + ")")) {
        plat::printStandardError("[measurement] database file " + databasePath_ + " " + std::string(state) +
                                 " (" + std::string(reason) +
                                 "); kept, and measurement is off until it can be written");
    }
}

void DMSSqliteStore::noteFailedWrite(int sqliteCode) const {
    if ((sqliteCode & 0xff) == SQLITE_FULL) {
        reportCannotBeWritten("cannot be written", sqlite3_errstr(SQLITE_FULL));
    }
}

std::string DMSSqliteStore::readOnlyReason() const {
    if (sqlite3_db_readonly(handle_, "main") == 1) {
        const int why = ::faccessat(AT_FDCWD, databasePath_.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
        return why == EROFS
                   ? std::string("the file system is read-only")
                   : "the file cannot be written" + (why ? " (" + std::string(std::strerror(why)) + ")" : "");
    }
    const auto slash = databasePath_.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : databasePath_.substr(0, slash);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
        return "its folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
    }
    return {};
}

bool DMSSqliteStore::openAndValidateDatabase(plat::Error* error) {
    unusableReason_.clear();
    readOnlyReason_.clear();
    auto& files = plat::FileManager::defaultManager();
    if (files.fileExists(databasePath_)) {
        auto attributes = files.attributesOfItem(databasePath_);
        if (!attributes) {
            if (error) {
                *error = attributes.error();
            }
            return false;
        }
        const plat::Value* immutable = attributes.value().find(plat::NSFileImmutable);
        if (immutable && immutable->boolValue()) {
            auto unlocked = files.setImmutable(databasePath_, false);
            if (!unlocked) {
                if (error) {
                    *error = unlocked.error();
                }
                return false;
            }
        }
    } else {
        auto slash = databasePath_.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            // A file (or anything but a folder) where a folder of the path belongs would fail every open for
            // good: it is set aside with its line, and the folder made.
            auto created =
                plat::makeStateFolder("measurement", std::string_view(databasePath_).substr(0, slash));
            if (!created) {
                if (error) {
                    *error = created.error();
                }
                return false;
            }
        }
    }
    // No SQLITE_OPEN_NOFOLLOW: SQLite would then refuse a link anywhere in the path, and an app home reached
    // through a linked folder (the device's own folders sit behind one) would never open its database. A link
    // at the file itself was set aside before the open.
    if (const int opened = sqlite3_open_v2(databasePath_.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                           nullptr);
        opened != SQLITE_OK) {
        setDatabaseError(error, "initialize sqlite handle");
        noteUnusableIfDamaged(opened, "open");
        closeDatabase();
        return false;
    }
    // A file that cannot be written (its mode, a read-only file system) opens for reading only, and one whose
    // folder cannot be written has no room for the journal of a write: either way every write would fail.
    if (auto readOnly = readOnlyReason(); !readOnly.empty()) {
        readOnlyReason_ = readOnly;
        if (error) {
            *error = dms_errorWithCode(3, "Database " + databasePath_ + " can only be read: " + readOnly);
            error->userInfo.set(kDMSSqliteCodeKey, plat::Value(int64_t{SQLITE_READONLY}));
        }
        closeDatabase();
        return false;
    }
    // Another connection holding a lock (another process on the same file) is waited for, within the time-out,
    // by every statement of this connection.
    sqlite3_busy_timeout(handle_, busyTimeoutMilliseconds_);
    noteAllTablesChanged();
    // Every row change of the connection, by table; a rollback may undo any of them. Emptying a table
    // without a condition is not reported by SQLite and is noted by deleteAllRecords.
    sqlite3_update_hook(
        handle_,
        [](void* store, int, const char*, const char* table, sqlite3_int64) {
            static_cast<DMSSqliteStore*>(store)->noteTableChanged(table ? std::string_view(table) : std::string_view());
        },
        this);
    sqlite3_rollback_hook(handle_, [](void* store) { static_cast<DMSSqliteStore*>(store)->noteAllTablesChanged(); },
                          this);
    plat::Error backupError;
    if (!DMSExcludePathFromBackup(databasePath_, &backupError)) {
        storeMonitor().logWithLevel(4, 34017, "Failed to exclude database file from backup", backupError);
    }
    if (!validateDatabase(error)) {
        closeDatabase();
        return false;
    }
    return true;
}

bool DMSSqliteStore::validateDatabase(plat::Error* error) {
    if (!handle_) {
        DMSSetError(error, 2, "Validate database failed. Database not open.");
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    bool passed = false;
    int result = sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
    }
    if (result == SQLITE_ROW) {
        // The check ran: anything but a single "ok" is what it found wrong with the file.
        const unsigned char* text = sqlite3_column_count(statement) == 1 ? sqlite3_column_text(statement, 0) : nullptr;
        const std::string found = text ? reinterpret_cast<const char*>(text) : "";
        passed = found == "ok";
        if (!passed) {
            unusableReason_ = "integrity check failed: " + (found.empty() ? std::string("no result") : found);
        }
    } else {
        // The check could not run (the file is locked, unreadable, or not a database at all).
        noteUnusableIfDamaged(result, "integrity check");
    }
    if (!passed) {
        setDatabaseError(error, "validate database");
    }
    sqlite3_finalize(statement);
    return passed;
}

void DMSSqliteStore::finalizeAndClearStatements() {
    for (auto& [query, statement] : statementCache_) {
        sqlite3_finalize(statement);
    }
    statementCache_.clear();
}

void DMSSqliteStore::closeDatabase() {
    if (!handle_) {
        return;
    }
    finalizeAndClearStatements();
    noteAllTablesChanged();
    sqlite3_update_hook(handle_, nullptr, nullptr);
    sqlite3_rollback_hook(handle_, nullptr, nullptr);
    int result = sqlite3_close(handle_);
    if (result != SQLITE_OK) {
        storeMonitor().logWithLevel(4, 34018, "Failed to close database. Got error code", plat::Value(result));
        // Statements still held elsewhere would keep the connection alive: let SQLite close it once they go.
        sqlite3_close_v2(handle_);
    }
    handle_ = nullptr;
}

bool DMSSqliteStore::closeAndDeleteDatabase() {
    closeDatabase();
    auto& files = plat::FileManager::defaultManager();
    if (files.fileExists(databasePath_)) {
        (void)files.setImmutable(databasePath_, false);
        auto removed = files.removeItem(databasePath_);
        if (!removed) {
            storeMonitor().logWithLevel(4, 34019, "Failed to delete database", removed.error());
            return false;
        }
    }
    // A journal left beside a new file would be rolled back into it.
    for (const char* suffix : kDMSSqliteCompanionSuffixes) {
        std::string companion = databasePath_ + suffix;
        if (files.fileExists(companion)) {
            auto removed = files.removeItem(companion);
            if (!removed) {
                storeMonitor().logWithLevel(4, 34019, "Failed to delete database", removed.error());
                return false;
            }
        }
    }
    return true;
}

void DMSReportDiscardedDatabase(const std::string& path, const std::string& reason) {
    storeMonitor().logWithLevel(1, 34024, "Deleted unusable database file. Path, reason", plat::Value(path),
                                plat::Value(reason));
    std::fprintf(stderr, "[measurement] discarded database file %s: %s\n", path.c_str(), reason.c_str());
    std::fflush(stderr);
}
