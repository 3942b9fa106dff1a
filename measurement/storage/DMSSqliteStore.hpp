#pragma once
// The only code of the measurement client that talks to SQLite: one database file, opened and validated (and
// rebuilt once when unusable), tables kept in line with declared column lists, records turned into statements,
// parameterised statements cached for the life of the connection, exclusive transactions, and SQLite failures
// turned into measurement errors with a compact diagnostic context.
//
// No lock: the measurement worker queue alone calls a store.

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Value.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Ordered [name, definition] pairs; a pair named "PRIMARY KEY" is a table constraint, never a column.
using DMSColumnInfo = std::vector<std::pair<std::string, std::string>>;
// Column name -> new definition, for columns whose declared type changed.
using DMSModifyColumnInfo = std::map<std::string, std::string>;
// Column name -> ALTER statement that adds it, in the order the columns are to be added.
using DMSAddOnColumns = std::vector<std::pair<std::string, std::string>>;
using DMSRecord = plat::Dictionary;
using DMSRecords = std::vector<DMSRecord>;
// Row index (from 0) and row: true keeps the row and goes on, false stops before it.
using DMSRecordFilter = std::function<bool(uint32_t, const DMSRecord&)>;

inline constexpr const char* kDMSPrimaryKeyColumn = "PRIMARY KEY";
// How long a statement waits for another connection's lock by default.
inline constexpr int kDMSSqliteBusyTimeoutMilliseconds = 5000;
// The files SQLite keeps beside a database file (its path plus each suffix): a file deleted without them could
// have a stale journal rolled back into the next file of that name.
inline constexpr std::array<const char*, 3> kDMSSqliteCompanionSuffixes = {"-journal", "-wal", "-shm"};

// Says that a database file was thrown away and why: on the monitor and, whatever its level, one line on
// standard error naming the file, so no data is ever dropped without a word.
void DMSReportDiscardedDatabase(const std::string& path, const std::string& reason);
// The user-info key of a database error under which the failing step's SQLite code (extended) travels: read
// later, the connection's own code may already belong to a rollback or another statement.
inline constexpr const char* kDMSSqliteCodeKey = "DMSSqliteCode";
// That code of an error, 0 when it carries none.
int DMSSqliteCodeOfError(const plat::Error& error);

class DMSSqliteStore {
public:
    // Opens (creating the file and its folder) and validates. A file SQLite finds damaged or not a database
    // (or whose integrity check ran and failed) is deleted, reported, and created anew once; any other
    // failure (a lock held past the busy time-out, an I/O error, an unreachable folder) keeps the file and
    // gives null, however many launches in a row failed before (`failedOpensBefore`, counted by the caller
    // and named in the line); `openFailureCounts` says whether this failed open counts as one more (not for
    // another connection's lock, nor where no file is there). A file that can only be read is kept the same
    // way, said once per launch. Null too when the path is empty or the second open fails.
    static std::unique_ptr<DMSSqliteStore> initWithDatabasePath(std::string_view path, int64_t failedOpensBefore = 0,
                                                                bool* openFailureCounts = nullptr);
    // How long a statement waits for another connection's lock before it fails with SQLITE_BUSY, for stores
    // opened afterwards; a negative value restores the default.
    static void setBusyTimeoutMillisecondsForTesting(int milliseconds);
    ~DMSSqliteStore();
    DMSSqliteStore(const DMSSqliteStore&) = delete;
    DMSSqliteStore& operator=(const DMSSqliteStore&) = delete;

    sqlite3* sqliteHandle() const { return handle_; }

    // A number that changes whenever the table's rows may have changed through this connection: any row
    // inserted, updated or deleted by a statement (also one run on the handle itself, save a DELETE without
    // a condition there), the table emptied by deleteAllRecords, any rolled-back transaction, any text run
    // through executeSQL, and the connection closed or opened. Values are unique within the process (never 0,
    // never reused by another store), so readers can keep rows decoded while the number stays the same.
    uint64_t changeGenerationOfTable(std::string_view table) const;
    const std::string& databasePath() const { return databasePath_; }

    bool openAndValidateDatabase(plat::Error* error);
    bool validateDatabase(plat::Error* error);
    void closeDatabase();
    // Closes, then removes the file with its journal and write-ahead companions.
    bool closeAndDeleteDatabase();

    // Schema.
    bool ensureTable(std::string_view table, const DMSColumnInfo& elementary, const DMSColumnInfo& addOn,
                     const DMSModifyColumnInfo& modify, plat::Error* error);
    bool ensureTable(std::string_view table, const DMSColumnInfo& elementary, const DMSColumnInfo& addOn,
                     plat::Error* error);
    bool ensureTable(std::string_view table, std::string_view createSQL,
                     const std::vector<std::string>& requiredColumnNames, const DMSAddOnColumns& addOnColumns,
                     plat::Error* error);
    std::optional<bool> validateTable(std::string_view table, const std::vector<std::string>& requiredColumnNames,
                                      const DMSAddOnColumns& addOnColumns, plat::Error* error);
    bool ensureSchemaOfTable(std::string_view table, const DMSColumnInfo& elementary, const DMSColumnInfo& addOn,
                             plat::Error* error);
    bool dropTable(std::string_view table, plat::Error* error);
    bool renameTable(std::string_view oldName, std::string_view newName, plat::Error* error);
    // Copies the columns both tables have, by name.
    bool copyContents(std::string_view source, std::string_view destination, plat::Error* error);
    std::optional<bool> tableExists(std::string_view table, plat::Error* error);
    std::optional<std::vector<std::string>> columnsForTable(std::string_view table, plat::Error* error);
    std::optional<std::map<std::string, std::string>> columnInfoForTable(std::string_view table,
                                                                       plat::Error* error);
    std::optional<int64_t> rowCount(std::string_view table, plat::Error* error);
    // Without a column name or value: every row.
    std::optional<int64_t> rowCount(std::string_view table, std::string_view column,
                                    const std::optional<plat::Value>& value, plat::Error* error);

    // Records.
    bool upsertRecord(const DMSRecord& record, std::string_view table, plat::Error* error);
    bool updateRecord(const DMSRecord& record, std::string_view table, std::string_view column,
                      const std::optional<plat::Value>& value, plat::Error* error);
    bool increaseColumn(std::string_view column, int64_t amount, std::string_view table, std::string_view condition,
                        const plat::Array& parameters, plat::Error* error);
    bool deleteRecord(std::string_view table, std::string_view column, const std::optional<plat::Value>& value,
                      plat::Error* error);
    std::optional<int64_t> deleteRecords(std::string_view table, std::string_view condition,
                                         const plat::Array& parameters, plat::Error* error);
    bool deleteAllRecords(std::string_view table, plat::Error* error);

    // Queries: "select" only. Any step result other than a row or the end is an error.
    std::optional<DMSRecords> recordsForQuery(std::string_view query, const plat::Array& parameters,
                                              plat::Error* error);
    std::optional<DMSRecords> recordsForQuery(std::string_view query, const plat::Array& parameters,
                                              plat::Error* error, const DMSRecordFilter& filter);
    // None with the error unset: the value was SQL NULL.
    std::optional<plat::Value> numberForQuery(std::string_view query, const plat::Array& parameters,
                                              plat::Error* error);

    // Transactions: one exclusive transaction; the block answers true to commit. A throwing block is rolled
    // back and its exception travels on. Called inside another transaction's block, it runs as a savepoint
    // of that transaction (its own changes undone when it answers false; committed with the outer one).
    // All or nothing: when SQLite rolls the whole transaction back by itself (an I/O error, a full disk), no
    // statement runs in it any more (each is refused with an error) and the outermost call answers false.
    bool performTransaction(const std::function<bool()>& block);
    // Runs `action` at once outside a transaction; inside one of performTransaction, once it has committed
    // (never when it rolls back).
    void runAfterCommit(std::function<void()> action);
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();

    // Statements.
    sqlite3_stmt* statementForQuery(std::string_view query, plat::Error* error);
    sqlite3_stmt* statementForQuery(std::string_view query, const plat::Array& parameters, plat::Error* error);
    void cleanUpStatement(sqlite3_stmt* statement, std::string_view query);
    sqlite3_stmt* prepareSQL(std::string_view sql, plat::Error* error);
    bool executeSQL(std::string_view sql, plat::Error* error);
    bool executeSQLStatement(sqlite3_stmt* statement, plat::Error* error);
    bool bindValues(const plat::Array& values, sqlite3_stmt* statement, plat::Error* error);
    static std::optional<plat::Value> valueAtColumn(int column, sqlite3_stmt* statement);
    std::optional<std::string> lastErrorMessage();
    std::optional<std::string> errorDescriptionForDatabaseOperation(std::string_view operation);
    std::string monitorContextForDatabaseOperation(std::string_view operation);
    void setDatabaseError(plat::Error* error, std::string_view operation);

private:
    explicit DMSSqliteStore(std::string path);
    void noteTableChanged(std::string_view table);
    void noteAllTablesChanged();
    void finalizeAndClearStatements();
    bool performNestedTransaction(const std::function<bool()>& block);
    // Whether a transaction of performTransaction is running but SQLite rolled it back; notes it (the
    // outermost call then answers false) and sets a code-2 error.
    bool transactionLost(plat::Error* error);
    bool runTransactionBlock(const std::function<bool()>& block, const std::function<bool()>& undo);
    void setDatabaseErrorWithCode(plat::Error* error, std::string_view operation, int sqliteCode);
    // Why the open connection cannot write: the file (or its file system) is read-only, or its folder cannot
    // take a journal; empty when it can.
    std::string readOnlyReason() const;
    // Records why the file cannot be used when the SQLite code says it is damaged or no database.
    void noteUnusableIfDamaged(int sqliteCode, std::string_view what);
    // A file that takes no write (it can only be read, or the disk is full) fails every write of the launch,
    // so nothing is measured: said once per file and reason, whatever the logging settings, however often
    // the launch tries. `state` is what the file is ("can only be read").
    void reportCannotBeWritten(std::string_view state, std::string_view reason) const;
    // Says it for a failed step whose SQLite code is a full disk.
    void noteFailedWrite(int sqliteCode) const;
    // Steps a prepared statement to its end, collecting every row; a step error is a code-3 error of
    // `operation`. Cleans the statement up.
    std::optional<DMSRecords> collectRows(sqlite3_stmt* statement, std::string_view query,
                                          std::string_view operation, plat::Error* error,
                                          const DMSRecordFilter& filter);

    sqlite3* handle_ = nullptr;
    std::string databasePath_;
    std::vector<std::function<void()>> afterCommit_;
    int transactionDepth_ = 0; // blocks of performTransaction running
    int lastTransactionFailure_ = 0; // SQLite code of the last BEGIN or COMMIT that failed
    bool lost_ = false; // the running transaction was rolled back by SQLite
    // Why the last open found the file unusable; empty when it may still be good.
    std::string unusableReason_;
    // Why the last open found that no write could succeed (kept, not damage); empty when writes may.
    std::string readOnlyReason_;
    static int busyTimeoutMilliseconds_;
    // Looked up by the query's text without copying it.
    struct StatementTextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, StatementTextHash, std::equal_to<>> statementCache_;
    // Change generations: one for every table at once, and one per table that had a row change since.
    uint64_t allTablesGeneration_ = 0;
    std::unordered_map<std::string, uint64_t, StatementTextHash, std::equal_to<>> tableGenerations_;
};
