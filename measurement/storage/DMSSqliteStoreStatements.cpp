// The store's statements: the cache of prepared statements by their text, preparing, running, binding values
// and reading a column's value.

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace {

// Case-blind substring test that compares characters through toupper as unsigned char. For
// example, "select * from t where x" contains "WHERE".
bool sqliteStoreContainsNoCase(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

} // namespace

sqlite3_stmt* DMSSqliteStore::statementForQuery(std::string_view query, plat::Error* error) {
    return statementForQuery(query, {}, error);
}

// Hands back a statement that is bound and ready to step. The caller returns it through
// cleanUpStatement, which resets a cached statement and finalizes an uncached one. Text with a '?'
// or without WHERE is kept in the cache. Text with WHERE and no '?' carries its condition inline
// and is not kept.
sqlite3_stmt* DMSSqliteStore::statementForQuery(std::string_view query, const plat::Array& parameters,
                                                plat::Error* error) {
    if (!DMSRequire(handle_ != nullptr, error, 2, "Statement for query failed. Database not open.") ||
        transactionLost(error)) {
        return nullptr;
    }
    // Any '?' in the text counts as a placeholder, including one inside a string literal.
    bool hasPlaceholder = query.find('?') != std::string_view::npos;
    // Checked on cache hits too: a cached statement run without its parameters answers as if nothing matched.
    if (!DMSRequire(!hasPlaceholder || !parameters.empty(), error, 1, "Received empty parameters")) {
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    if (auto it = statementCache_.find(query); it != statementCache_.end()) {
        statement = it->second;
    } else {
        statement = prepareSQL(query, error);
        if (!statement) {
            return nullptr;
        }
        if (hasPlaceholder || !sqliteStoreContainsNoCase(query, "WHERE")) {
            statementCache_.emplace(std::string(query), statement);
        }
    }
    // A failed bind hands the statement back through cleanup, so a cached one is reset rather than
    // left half-bound.
    if (!parameters.empty() && !bindValues(parameters, statement, error)) {
        cleanUpStatement(statement, query);
        return nullptr;
    }
    return statement;
}

// Found by query text. A statement with no cache entry is finalized, while a cached one is reset
// and its bindings cleared for the next use.
void DMSSqliteStore::cleanUpStatement(sqlite3_stmt* statement, std::string_view query) {
    if (!statement) {
        return;
    }
    auto it = statementCache_.find(query);
    if (it == statementCache_.end()) {
        sqlite3_finalize(statement);
        return;
    }
    if (it->second != statement) {
        storeMonitor().logWithLevel(4, 34016, "Statement is not the same one in the cache");
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// Prepares exactly one statement and gives the caller ownership of it. It refuses to prepare while
// the surrounding transaction has been rolled back by SQLite.
sqlite3_stmt* DMSSqliteStore::prepareSQL(std::string_view sql, plat::Error* error) {
    if (!DMSRequire(!sql.empty(), error, 1, "Received empty SQL string to prepare") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Prepare SQL failed. Database not open.") ||
        transactionLost(error)) {
        return nullptr;
    }
    std::string text(sql);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // The string_view is copied into a std::string so the text SQLite reads with length -1 ends in
    // a NUL.
    if (sqlite3_prepare_v2(handle_, text.c_str(), -1, &statement, &tail) != SQLITE_OK || !statement) {
        setDatabaseError(error, "prepare statement");
        sqlite3_finalize(statement);
        return nullptr;
    }
    // Leftover text after the first statement, as in "DELETE FROM a; DELETE FROM b", is refused
    // rather than silently ignored.
    if (tail && *tail != '\0') {
        sqlite3_finalize(statement);
        DMSSetError(error, 1, "Query contained more than one SQL statement.");
        return nullptr;
    }
    return statement;
}

// Prepares fresh text each time and never uses the cache. executeSQLStatement finalizes the
// statement.
bool DMSSqliteStore::executeSQL(std::string_view sql, plat::Error* error) {
    if (!DMSRequire(!sql.empty(), error, 1, "Received empty SQL string to execute") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Execute SQL failed. Database not open.")) {
        return false;
    }
    sqlite3_stmt* statement = prepareSQL(sql, error);
    if (!statement) {
        return false;
    }
    // Any text at all: a DELETE without a condition or a schema change goes unreported otherwise.
    noteAllTablesChanged();
    return executeSQLStatement(statement, error);
}

// Takes ownership: every path after the null check finalizes the statement. Only SQLITE_DONE
// counts as success, so a statement that yields a row fails here.
bool DMSSqliteStore::executeSQLStatement(sqlite3_stmt* statement, plat::Error* error) {
    if (!DMSRequire(statement != nullptr, error, 1, "Execute SQL statement failed. Statement is NULL.")) {
        return false;
    }
    if (!handle_) {
        sqlite3_finalize(statement);
        DMSSetError(error, 2, "Execute SQL statement failed. Database not open.");
        return false;
    }
    if (transactionLost(error)) {
        sqlite3_finalize(statement);
        return false;
    }
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
        setDatabaseError(error, "execute statement");
    }
    sqlite3_finalize(statement);
    return done;
}

// Clears old bindings and binds values to positions 1 to n in order. It keeps binding after a
// failure but records only the first error. A value kind the switch does not handle leaves
// SQLITE_MISUSE and fails.
bool DMSSqliteStore::bindValues(const plat::Array& values, sqlite3_stmt* statement, plat::Error* error) {
    if (!DMSRequire(statement != nullptr, error, 1, "Failed to bind to NULL statement")) {
        return false;
    }
    sqlite3_clear_bindings(statement);
    bool ok = true;
    for (size_t i = 0; i < values.size(); ++i) {
        const plat::Value& value = values[i];
        int position = static_cast<int>(i + 1);
        int result = SQLITE_MISUSE;
        switch (value.kind()) {
        case plat::Value::Kind::Data: {
            const plat::Data& bytes = value.asData();
            // The caller's values outlive the statement's run; cleanup clears the binding.
            result = sqlite3_bind_blob(statement, position,
                                       bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                       static_cast<int>(bytes.size()), SQLITE_STATIC);
            break;
        }
        case plat::Value::Kind::Double:
            result = sqlite3_bind_double(statement, position, value.doubleValue());
            break;
        case plat::Value::Kind::Bool:
        case plat::Value::Kind::Int:
        case plat::Value::Kind::UInt:
            result = sqlite3_bind_int64(statement, position, value.longLongValue());
            break;
        case plat::Value::Kind::String: {
            const std::string& text = value.asString();
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
            result = sqlite3_bind_text(statement, position, text.c_str(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT);
            break;
        }
        case plat::Value::Kind::Null:
            result = sqlite3_bind_null(statement, position);
            break;
        default:
            break;
        }
        if (result != SQLITE_OK) {
            if (ok) {
                setDatabaseError(error, "bind values");
            }
            ok = false;
        }
    }
    return ok;
}

// Maps the column's storage class to a value, with integers as int64. It answers nullopt for a
// null statement, an unreadable text or blob, or an unknown type.
std::optional<plat::Value> DMSSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
    if (!statement) {
        return std::nullopt;
    }
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return plat::Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return plat::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(statement, column);
        if (!text) {
            return std::nullopt;
        }
        return plat::Value(std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(statement, column);
        int size = sqlite3_column_bytes(statement, column);
        if (!blob) {
            // SQLite answers a null pointer for an empty blob.
            return size == 0 ? std::optional<plat::Value>(plat::Value(plat::Data{})) : std::nullopt;
        }
        auto* bytes = static_cast<const uint8_t*>(blob);
        return plat::Value(plat::Data(bytes, bytes + size));
    }
    case SQLITE_NULL:
        return plat::Value();
    default:
        return std::nullopt;
    }
}
