// The store's transactions: one exclusive transaction at the outside, savepoints inside it, and the actions
// that wait for the commit.

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

bool DMSSqliteStore::performTransaction(const std::function<bool()>& block) {
    if (!block) {
        storeMonitor().logWithLevel(1, 34006, "Received nil transaction block");
        return false;
    }
    if (!handle_) {
        storeMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
        return false;
    }
    if (transactionDepth_ > 0) {
        // Inside a transaction SQLite already rolled back, a group of its own would commit on its own.
        if (transactionLost(nullptr)) {
            storeMonitor().logWithLevel(1, 34008, "Failed to begin transaction");
            return false;
        }
        return performNestedTransaction(block);
    }
    if (!beginTransaction()) {
        lastTransactionFailure_ = sqlite3_extended_errcode(handle_);
        noteFailedWrite(lastTransactionFailure_);
        storeMonitor().logWithLevel(1, 34008, "Failed to begin transaction");
        return false;
    }
    // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O error): then there
    // is nothing left to roll back, and a ROLLBACK would fail and be reported for nothing.
    auto rollBackIfOpen = [this] {
        afterCommit_.clear();
        return !handle_ || sqlite3_get_autocommit(handle_) || rollbackTransaction();
    };
    afterCommit_.clear();
    lost_ = false;
    const bool kept = runTransactionBlock(block, rollBackIfOpen);
    // Rolled back by SQLite inside the block (a nested group saw it, or a statement was refused for it): the
    // block's answer cannot stand, whatever it was.
    const bool lost = std::exchange(lost_, false);
    if (!kept) {
        return false;
    }
    if (lost) {
        storeMonitor().logWithLevel(0, 34010, "Transaction failed");
        (void)rollBackIfOpen();
        return false;
    }
    if (!endTransaction()) {
        lastTransactionFailure_ = handle_ ? sqlite3_extended_errcode(handle_) : SQLITE_MISUSE;
        noteFailedWrite(lastTransactionFailure_);
        storeMonitor().logWithLevel(1, 34012, "Failed to end transaction");
        // A transaction left open would make every later BEGIN fail, so nothing would be written again.
        if (!rollBackIfOpen()) {
            storeMonitor().logWithLevel(1, 34011, "Failed to rollback transaction");
        }
        return false;
    }
    auto committed = std::move(afterCommit_);
    afterCommit_.clear();
    for (auto& action : committed) {
        action();
    }
    return true;
}

// Runs a transaction's block one level deeper; when it throws or answers false, undoes what it did with
// `undo` (rethrowing the exception) and answers false.
bool DMSSqliteStore::runTransactionBlock(const std::function<bool()>& block,
                                         const std::function<bool()>& undo) {
    bool keep = false;
    try {
        ++transactionDepth_;
        keep = block();
        --transactionDepth_;
    } catch (...) {
        --transactionDepth_;
        if (!undo()) {
            storeMonitor().logWithLevel(1, 34009, "Failed to rollback transaction after exception");
        }
        throw;
    }
    if (!keep) {
        storeMonitor().logWithLevel(0, 34010, "Transaction failed");
        if (!undo()) {
            storeMonitor().logWithLevel(1, 34011, "Failed to rollback transaction");
        }
    }
    return keep;
}

// A transaction inside another is a savepoint of the outer one: its block answering false (or throwing)
// undoes only its own changes, and everything it did commits, or rolls back, with the outer transaction.
bool DMSSqliteStore::performNestedTransaction(const std::function<bool()>& block) {
    const std::string name = "dms_nested_" + std::to_string(transactionDepth_);
    if (sqlite3_exec(handle_, ("SAVEPOINT " + name).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        storeMonitor().logWithLevel(1, 34008, "Failed to begin transaction");
        return false;
    }
    const size_t actionsBefore = afterCommit_.size();
    auto undo = [&] {
        afterCommit_.resize(std::min(actionsBefore, afterCommit_.size()));
        // After a failure that made SQLite roll the whole transaction back there is no savepoint left: the
        // outer transaction is lost, and nothing more may be written in it.
        if (transactionLost(nullptr)) {
            return true;
        }
        const bool undone =
            sqlite3_exec(handle_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        // Rows a reader may have seen inside the group are gone again; SQLite's rollback hook does not see a
        // savepoint's.
        noteAllTablesChanged();
        return undone &&
               sqlite3_exec(handle_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    if (!runTransactionBlock(block, undo)) {
        return false;
    }
    if (transactionLost(nullptr) ||
        sqlite3_exec(handle_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        storeMonitor().logWithLevel(1, 34012, "Failed to end transaction");
        (void)undo();
        return false;
    }
    return true;
}

bool DMSSqliteStore::transactionLost(plat::Error* error) {
    if (transactionDepth_ == 0 || !handle_ || !sqlite3_get_autocommit(handle_)) {
        return false;
    }
    lost_ = true;
    DMSSetError(error, 2, "The transaction was rolled back. Nothing more is written in it.");
    return true;
}

void DMSSqliteStore::runAfterCommit(std::function<void()> action) {
    if (!action) {
        return;
    }
    if (!handle_ || (transactionDepth_ == 0 && sqlite3_get_autocommit(handle_))) {
        action();
        return;
    }
    // Inside a transaction SQLite rolled back there is no commit to wait for.
    if (transactionLost(nullptr)) {
        return;
    }
    afterCommit_.push_back(std::move(action));
}

bool DMSSqliteStore::beginTransaction() {
    if (!handle_) {
        storeMonitor().logWithLevel(1, 34013, "Begin transaction failed. Database not open");
        return false;
    }
    return sqlite3_exec(handle_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DMSSqliteStore::endTransaction() {
    if (!handle_) {
        storeMonitor().logWithLevel(1, 34014, "End transaction failed. Database not open");
        return false;
    }
    return sqlite3_exec(handle_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DMSSqliteStore::rollbackTransaction() {
    if (!handle_) {
        storeMonitor().logWithLevel(1, 34015, "Rollback transaction failed. Database not open");
        return false;
    }
    return sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}
