// The store's rows: records written (upsert, update, increase, delete) and read back by "select" queries.

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"

#include <sqlite3.h>

#include <cctype>

namespace {

// Uppercases byte by byte through unsigned char, so std::toupper never gets a negative argument.
// It is used for case-insensitive checks of a declared column type and of a query's first word.
std::string sqliteStoreUpper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Only these scalar kinds go to SQLite; a record holding any other kind is refused by upsertRecord
// and updateRecord before any SQL is built.
bool sqliteStoreBindable(const plat::Value& value) {
    switch (value.kind()) {
    case plat::Value::Kind::Null:
    case plat::Value::Kind::Bool:
    case plat::Value::Kind::Int:
    case plat::Value::Kind::UInt:
    case plat::Value::Kind::Double:
    case plat::Value::Kind::String:
    case plat::Value::Kind::Data:
        return true;
    default:
        return false;
    }
}

} // namespace

// One column name and one placeholder per record entry, in the dictionary's iteration order, so
// names and bound values line up. INSERT OR REPLACE replaces a row that conflicts on a unique key.
// Example: {a:1, b:"x"} into t gives "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);" bound with
// [1, "x"].
bool DMSSqliteStore::upsertRecord(const DMSRecord& record, std::string_view table, plat::Error* error) {
    if (!DMSRequire(!record.empty(), error, 1, "Received empty record for upsert") ||
        !DMSRequire(!table.empty(), error, 1, "Received empty table name for upsert") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Upsert record failed. Database not open.")) {
        return false;
    }
    std::string columns;
    std::string marks;
    plat::Array values;
    for (const auto& [name, value] : record) {
        if (!sqliteStoreBindable(value)) {
            storeMonitor().logWithLevel(4, 34020, "Record has value of unexpected type");
            // Returns false with the error left unset; only the monitor gets a line.
            return false;
        }
        columns += name + ", ";
        marks += "?, ";
        values.push_back(value);
    }
    // Strips the ", " after the last entry; the record was checked non-empty, so both strings end
    // with it.
    columns.resize(columns.size() - 2);
    marks.resize(marks.size() - 2);
    // The text depends only on the table and the column list, so the statement is cached like a query's.
    std::string sql =
        "INSERT OR REPLACE INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ");";
    // The statement is bound with the values here and handed back to cleanUpStatement under the
    // same text after the step.
    sqlite3_stmt* statement = statementForQuery(sql, values, error);
    if (!statement) {
        return false;
    }
    // Any step result but SQLITE_DONE counts as failure.
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
        setDatabaseError(error, "execute statement");
    }
    cleanUpStatement(statement, sql);
    return done;
}

// The SET list comes from the record, and the key value is bound last for the WHERE placeholder.
// Example: {a:1, b:2}, column id, value 7 gives "UPDATE t SET a=?,b=? WHERE id=?" bound with [1,
// 2, 7]. It is prepared fresh, finalized here when binding fails, and otherwise passed to
// executeSQLStatement.
bool DMSSqliteStore::updateRecord(const DMSRecord& record, std::string_view table, std::string_view column,
                                  const std::optional<plat::Value>& value, plat::Error* error) {
    if (!DMSRequire(!record.empty(), error, 1, "Empty record for update") ||
        !DMSRequire(!table.empty(), error, 1, "Empty table name for update") ||
        !DMSRequire(!column.empty(), error, 1, "Empty column name for update") ||
        !DMSRequire(value.has_value(), error, 1, "Nil column value for update") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Update record failed. Database not open.")) {
        return false;
    }
    std::string sets;
    plat::Array values;
    for (const auto& [name, item] : record) {
        if (!sqliteStoreBindable(item)) {
            storeMonitor().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
            DMSSetError(error, 1, "Failed to bind parameter of unexpected type to update statement");
            return false;
        }
        sets += name + "=?,";
        values.push_back(item);
    }
    // Drops the comma after the last assignment; the record is non-empty.
    sets.pop_back();
    // The key value must come after every SET value, because placeholders are bound in order.
    values.push_back(*value);
    sqlite3_stmt* statement = prepareSQL(
        "UPDATE " + std::string(table) + " SET " + sets + " WHERE " + std::string(column) + "=?", error);
    if (!statement) {
        return false;
    }
    if (!bindValues(values, statement, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    return executeSQLStatement(statement, error);
}

// Checks declared types first. A column not in the table, or whose declared type is not exactly
// INTEGER ignoring case, is refused; "integer" passes, "INT" does not. The amount is written into
// the SQL text, so -3 gives "c = c + -3", a subtraction. The condition is raw SQL whose
// placeholders are bound from `parameters`.
bool DMSSqliteStore::increaseColumn(std::string_view column, int64_t amount, std::string_view table,
                                    std::string_view condition, const plat::Array& parameters,
                                    plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Empty table name for increase column") ||
        !DMSRequire(!column.empty(), error, 1, "Empty column name for increase column") ||
        !DMSRequire(!condition.empty(), error, 1, "Empty condition for increase column") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Increase column failed. Database not open.")) {
        return false;
    }
    auto info = columnInfoForTable(table, error);
    if (!info) {
        return false;
    }
    // The map is keyed by column name; a name the table lacks fails with "Invalid column or table
    // name".
    auto it = info->find(std::string(column));
    if (!DMSRequire(it != info->end(), error, 1, "Invalid column or table name") ||
        !DMSRequire(sqliteStoreUpper(it->second) == "INTEGER", error, 1, "Column type is not integer.")) {
        return false;
    }
    std::string c(column);
    std::string query = "UPDATE " + std::string(table) + " SET " + c + " = " + c + " + " +
                        std::to_string(amount) + " WHERE " + std::string(condition);
    sqlite3_stmt* statement = statementForQuery(query, parameters, error);
    if (!statement) {
        return false;
    }
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
        setDatabaseError(error, "increase records value");
    }
    cleanUpStatement(statement, query);
    return done;
}

// Removes every row whose column equals the value. Matching no row still ends in SQLITE_DONE and
// counts as success. The statement is prepared fresh and finalized on every path here.
bool DMSSqliteStore::deleteRecord(std::string_view table, std::string_view column,
                                  const std::optional<plat::Value>& value, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for delete record") ||
        !DMSRequire(!column.empty(), error, 1, "Received empty column for delete record") ||
        !DMSRequire(value.has_value(), error, 1, "Received nil value for delete record") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Delete record failed. Database not open.")) {
        return false;
    }
    sqlite3_stmt* statement =
        prepareSQL("DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + "=?", error);
    if (!statement) {
        return false;
    }
    plat::Array parameters{*value};
    if (!bindValues(parameters, statement, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
        setDatabaseError(error, "delete record");
    }
    sqlite3_finalize(statement);
    return done;
}

// The count comes from sqlite3_changes, read right after the step before anything else runs on the
// connection. It is 0 when the condition matches nothing, and none on any failure.
std::optional<int64_t> DMSSqliteStore::deleteRecords(std::string_view table, std::string_view condition,
                                                     const plat::Array& parameters, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for delete record") ||
        !DMSRequire(!condition.empty(), error, 1, "Received empty condition for delete record") ||
        !DMSRequire(handle_ != nullptr, error, 2,
                    "Delete records with condition failed. Database not open.")) {
        return std::nullopt;
    }
    std::string query = "DELETE FROM " + std::string(table) + " WHERE " + std::string(condition);
    sqlite3_stmt* statement = statementForQuery(query, parameters, error);
    if (!statement) {
        return std::nullopt;
    }
    std::optional<int64_t> deleted;
    if (sqlite3_step(statement) == SQLITE_DONE) {
        deleted = sqlite3_changes(handle_);
    } else {
        setDatabaseError(error, "delete records with condition");
    }
    cleanUpStatement(statement, query);
    return deleted;
}

// Marks the table changed itself, before the step: per the generation rules, a DELETE without a
// condition is not seen as row changes otherwise. Because the mark comes first, even a failed
// delete moves the number, so readers at worst decode rows again.
bool DMSSqliteStore::deleteAllRecords(std::string_view table, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for delete all records") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Delete all records failed. Database not open.")) {
        return false;
    }
    std::string query = "DELETE FROM " + std::string(table);
    sqlite3_stmt* statement = statementForQuery(query, {}, error);
    if (!statement) {
        return false;
    }
    noteTableChanged(table);
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
        setDatabaseError(error, "delete all records");
    }
    cleanUpStatement(statement, query);
    return done;
}

// Queries.

std::optional<DMSRecords> DMSSqliteStore::recordsForQuery(std::string_view query,
                                                          const plat::Array& parameters, plat::Error* error) {
    // A filter that always answers true keeps every row.
    return recordsForQuery(query, parameters, error, [](uint32_t, const DMSRecord&) { return true; });
}

// Passes only text whose first six characters read "select" in any case, so leading whitespace or
// a WITH clause is refused. An empty filter is refused here, though collectRows would treat it as
// keeping every row.
std::optional<DMSRecords> DMSSqliteStore::recordsForQuery(std::string_view query,
                                                          const plat::Array& parameters, plat::Error* error,
                                                          const DMSRecordFilter& filter) {
    if (!DMSRequire(!query.empty(), error, 1, "Received empty query for records for query") ||
        !DMSRequire(static_cast<bool>(filter), error, 1, "Received empty filter for selecting records") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Query records failed. Database not open.") ||
        !DMSRequire(query.size() >= 6 && sqliteStoreUpper(std::string(query.substr(0, 6))) == "SELECT", error,
                    1, "Received invalid select query")) {
        return std::nullopt;
    }
    sqlite3_stmt* statement = statementForQuery(query, parameters, error);
    if (!statement) {
        return std::nullopt;
    }
    return collectRows(statement, query, "query records", error, filter);
}

// Each row becomes a dictionary keyed by column name. A column with no name or no value is logged
// and skipped, so a record may have fewer keys than the result has columns. When the filter
// answers false, the rows before it are returned without error. For example, stopping at index 2
// returns rows 0 and 1.
std::optional<DMSRecords> DMSSqliteStore::collectRows(sqlite3_stmt* statement, std::string_view query,
                                                      std::string_view operation, plat::Error* error,
                                                      const DMSRecordFilter& filter) {
    if (!statement) {
        return std::nullopt;
    }
    DMSRecords records;
    uint32_t index = 0;
    // Kept outside the loop so the step result that ended it can be checked afterwards.
    int step = SQLITE_ROW;
    bool stopped = false;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        DMSRecord record;
        int count = sqlite3_column_count(statement);
        for (int column = 0; column < count; ++column) {
            const char* name = sqlite3_column_name(statement, column);
            if (!name) {
                storeMonitor().logWithLevel(4, 34003, "Failed to get column name");
                continue;
            }
            auto value = valueAtColumn(column, statement);
            if (!value) {
                storeMonitor().logWithLevel(4, 34004, "Value is nil for column", plat::Value(name));
                continue;
            }
            record.set(name, std::move(*value));
        }
        // index counts every row offered to the filter, including the one that stopped it.
        bool keep = !filter || filter(index, record);
        ++index;
        if (!keep) {
            stopped = true;
            break;
        }
        records.push_back(std::move(record));
    }
    // A damaged page must not read as a short result.
    if (!stopped && step != SQLITE_DONE) {
        setDatabaseError(error, operation);
        cleanUpStatement(statement, query);
        return std::nullopt;
    }
    // Since false stops the loop, rows seen with none kept means the filter rejected the very
    // first row.
    if (index > 0 && records.empty()) {
        storeMonitor().logWithLevel(4, 34005, "Database contains records that were all filtered out");
    }
    cleanUpStatement(statement, query);
    return records;
}

// Reads only column 0 of the first row. A number is returned; SQL NULL gives none with the error
// unset; any other value gives none with a code-1 error. A query yielding no row makes the step
// answer SQLITE_DONE, which is handled like a failed step.
std::optional<plat::Value> DMSSqliteStore::numberForQuery(std::string_view query,
                                                          const plat::Array& parameters, plat::Error* error) {
    if (!DMSRequire(!query.empty(), error, 1, "Received empty query to get numeric result") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Query numeric result failed. Database not open.")) {
        return std::nullopt;
    }
    sqlite3_stmt* statement = statementForQuery(query, parameters, error);
    if (!statement) {
        return std::nullopt;
    }
    std::optional<plat::Value> number;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        auto value = valueAtColumn(0, statement);
        if (value && value->isNumber()) {
            number = std::move(value);
        } else if (!value || !value->isNull()) {
            DMSSetError(error, 1, "Found result that was not numeric");
        }
    } else {
        setDatabaseError(error, "query numeric result");
    }
    cleanUpStatement(statement, query);
    return number;
}
