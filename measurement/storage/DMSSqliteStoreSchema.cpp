// The store's schema: tables made, checked against their declared columns, migrated by a rebuild when a
// declared type changed; table and column lookups and row counts.

#include "measurement/storage/DMSSqliteStore.hpp"

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSSqliteStoreInternal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

namespace {

std::string sqliteStoreFirstWord(const std::string& definition) {
    auto blank = definition.find(' ');
    return blank == std::string::npos ? definition : definition.substr(0, blank);
}

} // namespace

// Creates or validates the table with the given definitions first. Only when modify has entries
// does it then compare the live declared types with those definitions and rebuild the table on a
// difference. modify's entries replace the definition of the column with the same name.
bool DMSSqliteStore::ensureTable(std::string_view table, const DMSColumnInfo& elementary,
                                 const DMSColumnInfo& addOn, const DMSModifyColumnInfo& modify,
                                 plat::Error* error) {
    if (!ensureTable(table, elementary, addOn, error)) {
        return false;
    }
    if (modify.empty()) {
        return true;
    }
    // Copies the columns in order, swapping in modify's definition where it names the column. The
    // primary key column is left out of the copy.
    auto modified = [&modify](const DMSColumnInfo& columns) {
        DMSColumnInfo result;
        for (const auto& [name, definition] : columns) {
            if (name == kDMSPrimaryKeyColumn) {
                continue;
            }
            auto it = modify.find(name);
            result.emplace_back(name, it == modify.end() ? definition : it->second);
        }
        return result;
    };
    return ensureSchemaOfTable(table, modified(elementary), modified(addOn), error);
}

// Builds the create statement from the elementary columns in order. Every elementary name except
// the primary key column becomes a required column. For example, {kDMSPrimaryKeyColumn, "INTEGER
// PRIMARY KEY"} and {"v", "TEXT"} on table t give a create statement for t whose column list is
// that primary key column's name followed by "INTEGER PRIMARY KEY, v TEXT);", and the required
// list {"v"}.
bool DMSSqliteStore::ensureTable(std::string_view table, const DMSColumnInfo& elementary,
                                 const DMSColumnInfo& addOn, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for ensure table") ||
        !DMSRequire(!elementary.empty(), error, 1,
                    "Received empty elementary column info for ensure table")) {
        return false;
    }
    std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " ( ";
    std::vector<std::string> required;
    for (const auto& [name, definition] : elementary) {
        create += name + " " + definition + ", ";
        if (name != kDMSPrimaryKeyColumn) {
            required.push_back(name);
        }
    }
    // Swaps the trailing ", " for ");". The non-empty check on elementary guarantees at least one
    // ", " is there to replace.
    create.replace(create.size() - 2, 2, ");");
    DMSAddOnColumns addOnColumns;
    // Each add-on column with a name gets its own ALTER TABLE … ADD COLUMN statement.
    // validateTable runs that statement only when the table lacks the column.
    for (const auto& [name, definition] : addOn) {
        if (!name.empty()) {
            addOnColumns.emplace_back(name, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + name +
                                                " " + definition);
        }
    }
    return ensureTable(table, create, required, addOnColumns, error);
}

// The create statement runs only when the table is absent. An existing table is never recreated
// here, only validated. A validation that answers nullopt (error set) or false makes this answer
// false.
bool DMSSqliteStore::ensureTable(std::string_view table, std::string_view createSQL,
                                 const std::vector<std::string>& requiredColumnNames,
                                 const DMSAddOnColumns& addOnColumns, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for ensure table") ||
        !DMSRequire(!requiredColumnNames.empty(), error, 1, "Received no table columns for ensure table") ||
        !DMSRequire(!createSQL.empty(), error, 1, "Received empty create statement for ensure table") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Ensure table failed. Database not open.")) {
        return false;
    }
    auto exists = tableExists(table, error);
    if (!exists) {
        return false;
    }
    if (!*exists && !executeSQL(createSQL, error)) {
        return false;
    }
    auto valid = validateTable(table, requiredColumnNames, addOnColumns, error);
    return valid.value_or(false);
}

// Answers three ways. It gives nullopt for bad input, a failed column lookup or a table without
// columns. It gives false for a missing required column, a failed ADD COLUMN, or a leftover column
// with its notnull flag set. It gives true otherwise. A missing add-on column is added while
// validating, so validation can change the table.
std::optional<bool> DMSSqliteStore::validateTable(std::string_view table,
                                                  const std::vector<std::string>& requiredColumnNames,
                                                  const DMSAddOnColumns& addOnColumns, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for validate table") ||
        !DMSRequire(!requiredColumnNames.empty(), error, 1, "Received no table columns for validate table") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Validate table failed. Database not open.")) {
        return std::nullopt;
    }
    auto columns = columnsForTable(table, error);
    if (!columns) {
        return std::nullopt;
    }
    // A table without columns is no table: say so, so the caller never mistakes it for success.
    if (columns->empty()) {
        DMSSetError(error, 2, "Table does not exist for validate table");
        return std::nullopt;
    }
    // Starts from every live column and strikes out the required and add-on names. Whatever is
    // left is a column the caller did not declare.
    std::set<std::string> remaining(columns->begin(), columns->end());
    for (const auto& name : requiredColumnNames) {
        if (!remaining.contains(name)) {
            DMSSetError(error, 2, "Table is missing required columns");
            return false;
        }
    }
    for (const auto& name : requiredColumnNames) {
        remaining.erase(name);
    }
    for (const auto& [name, alter] : addOnColumns) {
        // erase answering 0 means the add-on column is not in the table, so its ALTER statement
        // runs. A present add-on column is only struck out.
        if (remaining.erase(name) == 0 && !executeSQL(alter, error)) {
            return false;
        }
    }
    if (!remaining.empty()) {
        sqlite3_stmt* statement = prepareSQL("PRAGMA table_info(" + std::string(table) + ")", error);
        if (!statement) {
            return false;
        }
        bool unknownRequired = false;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(statement, 1);
            if (name && remaining.contains(reinterpret_cast<const char*>(name)) &&
                sqlite3_column_int(statement, 3) != 0) {
                unknownRequired = true;
                break;
            }
        }
        sqlite3_finalize(statement);
        if (unknownRequired) {
            DMSSetError(error, 2, "Table contains unknown non-optional columns");
            return false;
        }
    }
    return true;
}

// Compares the live map of name to declared type with the expected one. Elementary definitions
// count by their first word only, while add-on definitions are compared whole. For example, {"v",
// "TEXT NOT NULL"} expects "TEXT", and an add-on {"w", "REAL"} expects "REAL". Any difference in
// names or types, such as a live INTEGER where TEXT is declared, triggers the rebuild.
bool DMSSqliteStore::ensureSchemaOfTable(std::string_view table, const DMSColumnInfo& elementary,
                                         const DMSColumnInfo& addOn, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for ensure table schema") ||
        !DMSRequire(!elementary.empty(), error, 1, "Received empty column info for ensure table schema")) {
        return false;
    }
    auto current = columnInfoForTable(table, error);
    if (!current) {
        return false;
    }
    // columnInfoForTable answers an empty map for an absent table, so an empty map is reported as
    // an error here.
    if (current->empty()) {
        DMSSetError(error, 2, "Table does not exist for ensure table schema");
        return false;
    }
    std::map<std::string, std::string> expected;
    for (const auto& [name, definition] : elementary) {
        if (name != kDMSPrimaryKeyColumn && !name.empty() && !definition.empty()) {
            expected[name] = sqliteStoreFirstWord(definition);
        }
    }
    for (const auto& [name, definition] : addOn) {
        if (!name.empty() && !definition.empty()) {
            expected[name] = definition;
        }
    }
    if (*current == expected) {
        return true;
    }
    // The rebuild renames the table to name_old, creates it afresh from the declarations, copies
    // the shared columns by name and drops the old one. The && chain stops at the first failing
    // step, the block answers false, and performTransaction rolls everything back, leaving the
    // original table in place. An existing name_old table makes the rename fail.
    std::string name(table);
    std::string old = name + "_old";
    plat::Error stepError;
    // Reset so that a non-zero value afterwards can only come from this transaction's BEGIN or END
    // failing.
    lastTransactionFailure_ = 0;
    bool rebuilt = performTransaction([&] {
        return renameTable(name, old, &stepError) && ensureTable(name, elementary, addOn, &stepError) &&
               copyContents(old, name, &stepError) && dropTable(old, &stepError);
    });
    if (!rebuilt && error) {
        *error = stepError;
        // Every step succeeded and the transaction's BEGIN or COMMIT failed: say with which code.
        if (stepError.code == 0) {
            setDatabaseErrorWithCode(error, "ensure table schema", lastTransactionFailure_);
        }
    }
    return rebuilt;
}

// The table name goes into the statement text as it stands, so it has to be a plain identifier.
bool DMSSqliteStore::dropTable(std::string_view table, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for drop table")) {
        return false;
    }
    return executeSQL("DROP TABLE " + std::string(table), error);
}

// Equal names are refused before any SQL runs.
bool DMSSqliteStore::renameTable(std::string_view oldName, std::string_view newName, plat::Error* error) {
    if (!DMSRequire(!oldName.empty(), error, 1, "Received empty old name for rename table") ||
        !DMSRequire(!newName.empty(), error, 1, "Received empty new name for rename table") ||
        !DMSRequire(oldName != newName, error, 1, "Received duplicate name for rename table")) {
        return false;
    }
    return executeSQL("ALTER TABLE " + std::string(oldName) + " RENAME TO " + std::string(newName), error);
}

// The column list follows the destination's order and keeps only names the source also has. For
// example, source (id, a, b) and destination (id, a, c) give INSERT INTO destination (id, a)
// SELECT id, a FROM source. Column c takes its default there and b is not copied.
bool DMSSqliteStore::copyContents(std::string_view source, std::string_view destination, plat::Error* error) {
    if (!DMSRequire(!source.empty(), error, 1, "Received empty source name for copy table") ||
        !DMSRequire(!destination.empty(), error, 1, "Received empty destination name for copy table") ||
        !DMSRequire(source != destination, error, 1, "Received duplicate name for copy table")) {
        return false;
    }
    auto from = columnsForTable(source, error);
    // The destination is looked up only when the source lookup succeeded. Either failure answers
    // false with the error already set.
    auto to = from ? columnsForTable(destination, error) : std::nullopt;
    if (!to) {
        return false;
    }
    // By name, not by position: a column the old table has and the new one lacks is left behind.
    std::string list;
    for (const auto& column : *to) {
        if (std::find(from->begin(), from->end(), column) != from->end()) {
            list += (list.empty() ? "" : ", ") + column;
        }
    }
    // No column in common means nothing to copy, which counts as success.
    if (list.empty()) {
        return true;
    }
    return executeSQL("INSERT INTO " + std::string(destination) + " (" + list + ") SELECT " + list +
                          " FROM " + std::string(source),
                      error);
}

// Binds the name as a parameter against sqlite_master. The statement is prepared and finalized on
// each call rather than cached. It answers nullopt on an error, and otherwise whether a row came
// back.
std::optional<bool> DMSSqliteStore::tableExists(std::string_view table, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for table exists") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Table exists failed. Database not open.")) {
        return std::nullopt;
    }
    static constexpr std::string_view kQuery = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
    sqlite3_stmt* statement = prepareSQL(kQuery, error);
    if (!statement) {
        return std::nullopt;
    }
    plat::Array parameters{plat::Value(std::string(table))};
    if (!bindValues(parameters, statement, error)) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

std::optional<std::vector<std::string>> DMSSqliteStore::columnsForTable(std::string_view table,
                                                                        plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for get columns") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Get table columns failed. Database not open.")) {
        return std::nullopt;
    }
    std::string query = "PRAGMA table_info(" + std::string(table) + ")";
    auto rows = collectRows(prepareSQL(query, error), query, "get table columns", error, nullptr);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        const plat::Value* name = row.find("name");
        if (name && name->isString() && !name->asString().empty()) {
            names.push_back(name->asString());
        }
    }
    return names;
}

// Maps each column name to its declared type. A column declared without a type is left out of the
// map, just like an absent table's columns.
std::optional<std::map<std::string, std::string>> DMSSqliteStore::columnInfoForTable(std::string_view table,
                                                                                     plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for column info") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Get table column info failed. Database not open.")) {
        return std::nullopt;
    }
    std::string query = "PRAGMA table_info(" + std::string(table) + ")";
    auto rows = collectRows(prepareSQL(query, error), query, "get table column info", error, nullptr);
    if (!rows) {
        return std::nullopt;
    }
    std::map<std::string, std::string> info;
    for (const auto& row : *rows) {
        const plat::Value* name = row.find("name");
        const plat::Value* type = row.find("type");
        if (name && type && name->isString() && type->isString() && !name->asString().empty() &&
            !type->asString().empty()) {
            info[name->asString()] = type->asString();
        }
    }
    return info;
}

std::optional<int64_t> DMSSqliteStore::rowCount(std::string_view table, plat::Error* error) {
    return rowCount(table, {}, std::nullopt, error);
}

// The filter applies only when both a column name and a value are given. For example, ("t",
// "kind", 3) runs SELECT count(1) FROM t WHERE kind=? with 3 bound. The column name is spliced
// into the text, while the value is bound.
std::optional<int64_t> DMSSqliteStore::rowCount(std::string_view table, std::string_view column,
                                                const std::optional<plat::Value>& value, plat::Error* error) {
    if (!DMSRequire(!table.empty(), error, 1, "Received empty table name for row count") ||
        !DMSRequire(handle_ != nullptr, error, 2, "Row count failed. Database not open.")) {
        return std::nullopt;
    }
    std::string query = "SELECT count(1) FROM " + std::string(table);
    plat::Array parameters;
    if (!column.empty() && value) {
        query += " WHERE " + std::string(column) + "=?";
        parameters.push_back(*value);
    }
    auto number = numberForQuery(query, parameters, error);
    if (!number) {
        return std::nullopt;
    }
    return number->integerValue();
}
