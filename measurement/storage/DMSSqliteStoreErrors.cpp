// The store's failures as measurement errors: SQLite's code and message, and the compact context the monitor
// gets (operation, code, whether the file is writable, free space by order of magnitude).

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <cmath>

// Gives none (logging at level 1) when the database is closed; otherwise SQLite's message for the
// connection's most recent failure. That may come from a later call than the one the caller is
// asking about.
std::optional<std::string> DMSSqliteStore::lastErrorMessage() {
    if (!handle_) {
        storeMonitor().logWithLevel(1, 34022, "Failed to get last error message. Database not open");
        return std::nullopt;
    }
    return std::string(sqlite3_errmsg(handle_));
}

// Built from the connection's current code and message, so it describes whatever ran last on it.
// It gives none when the database is closed, so setDatabaseError can fall back to its own
// "database not open" text.
std::optional<std::string> DMSSqliteStore::errorDescriptionForDatabaseOperation(std::string_view operation) {
    if (!handle_) {
        return std::nullopt;
    }
    return "Database operation \"" + std::string(operation) + "\" failed with sqlite code " +
           std::to_string(sqlite3_errcode(handle_)) + " and error message \"" + sqlite3_errmsg(handle_) +
           "\"";
}

// The context is comma-separated: the operation, the code (SQLITE_MISUSE when closed), A or NA for
// a writable file, then the order of magnitude of free space in MiB. For example, 5,000 MiB free
// gives floor(log10(5000)) = 3. Nothing is appended when the free space is unknown.
std::string DMSSqliteStore::monitorContextForDatabaseOperation(std::string_view operation) {
    auto& files = plat::FileManager::defaultManager();
    std::string context = operation.empty() ? std::string("Unknown operation") : std::string(operation);
    context += "," + std::to_string(handle_ ? sqlite3_errcode(handle_) : SQLITE_MISUSE);
    context += files.isWritable(databasePath_) ? ",A," : ",NA,";
    auto free = files.volumeAvailableCapacity(databasePath_);
    if (free) {
        uint64_t bytes = free.value();
        // bytes >> 20 turns bytes into MiB. Below 1 MiB it gives 0, and log10(0) is minus
        // infinity, so this case is written as -1 directly.
        if (bytes < 1048576) {
            context += "-1";
        } else {
            context += std::to_string(
                static_cast<int64_t>(std::floor(std::log10(static_cast<double>(bytes >> 20)))));
        }
    }
    return context;
}

void DMSSqliteStore::setDatabaseError(plat::Error* error, std::string_view operation) {
    if (handle_) {
        // Runs even when the caller passed no error, so a full disk is still reported.
        noteFailedWrite(sqlite3_extended_errcode(handle_));
    }
    if (!error) {
        return;
    }
    auto description = errorDescriptionForDatabaseOperation(operation);
    DMSSetErrorWithContext(error, 3,
                           description.value_or("Database operation \"" + std::string(operation) +
                                                "\" failed: database not open"),
                           monitorContextForDatabaseOperation(operation));
    // The extended code is stored on the error now, because the connection's code may have changed
    // by the time the error is read.
    if (handle_) {
        error->userInfo.set(kDMSSqliteCodeKey, plat::Value(int64_t{sqlite3_extended_errcode(handle_)}));
    }
}

// For a code captured earlier: the text comes from sqlite3_errstr of that code, not from the
// connection's current message. So it stays right after a rollback or another statement has
// replaced the connection's state.
void DMSSqliteStore::setDatabaseErrorWithCode(plat::Error* error, std::string_view operation,
                                              int sqliteCode) {
    noteFailedWrite(sqliteCode);
    if (!error) {
        return;
    }
    DMSSetErrorWithContext(error, 3,
                           "Database operation \"" + std::string(operation) + "\" failed with sqlite code " +
                               std::to_string(sqliteCode) + " and error message \"" +
                               sqlite3_errstr(sqliteCode) + "\"",
                           monitorContextForDatabaseOperation(operation));
    error->userInfo.set(kDMSSqliteCodeKey, plat::Value(int64_t{sqliteCode}));
}

// Also 0 when the value under the key is not a number.
int DMSSqliteCodeOfError(const plat::Error& error) {
    const plat::Value* code = error.userInfoValue(kDMSSqliteCodeKey);
    return code && code->isNumber() ? static_cast<int>(code->integerValue()) : 0;
}
