// The stored user properties.

#include "measurement/storage/DMSDatabase.hpp"

#include "measurement/storage/DMSDatabaseRows.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSMessageFields.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "core/DVUGzip.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "measurement/storage/DMSValue.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

// User properties.

plat::Value DMSDatabaseStoredValue(const DMSValue& value) {
    // Strings are stored as text and doubles as real numbers. Every other value goes through
    // int64Value, so the value column's SQLite type follows the property's kind.
    if (const std::string* text = value.ifString()) {
        return plat::Value(*text);
    }
    if (value.isDouble()) {
        return plat::Value(value.doubleValue());
    }
    return plat::Value(value.int64Value());
}

namespace {

// Turns a row into a property. It gives none when name or origin is missing or not text, when
// set_timestamp is missing or not a number, when value is missing, or when the value cannot be
// rebuilt. Origin is a nullable column, so a row with NULL origin is dropped here.
std::optional<DMSUserAttribute> databaseUserAttributeFromRow(const DMSRecord& row) {
    const plat::Value* name = row.find("name");
    const plat::Value* origin = row.find("origin");
    const plat::Value* timestamp = row.find("set_timestamp");
    const plat::Value* stored = row.find("value");
    if (!name || !name->isString() || !origin || !origin->isString() || !timestamp || !timestamp->isNumber() ||
        !stored) {
        return std::nullopt;
    }
    // Set at a time the clock gave: one that is no finite number, at 1970 or past 2100 is a row the client
    // never wrote (it would go out as the property's time).
    if (plat::storedTimeFault(timestamp->doubleValue(), DMSLatestStoredTime())) {
        return std::nullopt;
    }
    // Any stored type is handed to valueFromObject. One it cannot turn into a DMSValue makes the
    // whole row unreadable.
    auto value = DMSValue::valueFromObject(std::optional<plat::Value>(*stored));
    if (!value) {
        return std::nullopt;
    }
    return DMSUserAttribute::initWithOrigin(origin->asString(), name->asString(), value, timestamp->doubleValue());
}

} // namespace

bool DMSDatabase::updateUserAttribute(const DMSUserAttribute* attribute, plat::Error* error) {
    // Builds the row to store, or gives none after logging why. The cases are a null attribute, an
    // empty origin, an empty name, or an empty string value.
    auto row = [attribute]() -> std::optional<DMSRecord> {
        if (!attribute) {
            databaseMonitor().logWithLevel(4, 12021, "Received empty user property for getting dictionary representation");
            return std::nullopt;
        }
        if (attribute->origin().empty()) {
            databaseMonitor().logWithLevel(
                1, 12022, "Received user property with empty origin for getting dictionary representation");
            return std::nullopt;
        }
        if (attribute->name().empty()) {
            databaseMonitor().logWithLevel(4, 12023,
                                           "Received user property with empty name for getting dictionary representation");
            return std::nullopt;
        }
        const std::string* text = attribute->value().ifString();
        // A string value is refused when it is empty or when ifString cannot give its text.
        if (attribute->value().isString() && (!text || text->empty())) {
            databaseMonitor().logWithLevel(1, 12024, "Received empty string value for user property");
            return std::nullopt;
        }
        return DMSRecord{{"name", attribute->name()},
                         {"set_timestamp", attribute->lastSetTimestamp()},
                         {"value", DMSDatabaseStoredValue(attribute->value())},
                         {"origin", attribute->origin()}};
    };
    // With a null attribute, the builder is called here only for its log line and its result is
    // dropped. upsertDataType then gets false and an empty key.
    if (!attribute) {
        row();
    }
    return upsertDataType(attribute != nullptr, "user_attributes", "name",
                          plat::Value(attribute ? attribute->name() : std::string()), 1000, error, row);
}

std::optional<DMSUserAttribute> DMSDatabase::userAttributeWithName(std::string_view name, plat::Error* error) {
    // A row that cannot be read: the caller's next write of the property replaces it, instead of every read
    // failing on it (the bundler adds each bundle's engagement time to "_lte", and a failed read there fails
    // the bundle, so nothing would be uploaded again).
    std::optional<DMSUserAttribute> found;
    namedDataTypeReadingDamageAsNone("user_attributes", name, 12058,
                                     "Data loss. An unreadable user property is replaced. Name", error,
                                     [&](const DMSRecord& row) {
                                         // A row that does not convert leaves found empty and
                                         // reports false to namedDataTypeReadingDamageAsNone.
                                         found = databaseUserAttributeFromRow(row);
                                         return found.has_value();
                                     });
    return found;
}

std::optional<bool> DMSDatabase::containsUserAttributeWithName(std::string_view name, plat::Error* error) {
    // An empty name fails with code 1 before the store is opened.
    if (!DMSRequire(!name.empty(), error, 1, "Received empty user property name for exists query") ||
        !openStore("Query numeric result", error)) {
        return std::nullopt;
    }
    // EXISTS yields 1 or 0, which is read as true or false.
    auto number = sqliteStore_->numberForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                                               {plat::Value(std::string(name))}, error);
    if (!number) {
        return std::nullopt;
    }
    return number->boolValue();
}

// Unlike the lookups around it, this does not check the name for being empty before the delete.
bool DMSDatabase::deleteUserAttributeWithName(std::string_view name, plat::Error* error) {
    if (!openStore("Delete record", error)) {
        return false;
    }
    return sqliteStore_->deleteRecord("user_attributes", "name", plat::Value(std::string(name)), error);
}

std::optional<int64_t> DMSDatabase::publicUserAttributeCount(plat::Error* error) {
    // With '!' as the escape, '!_%' matches names that begin with a literal underscore, so "_lte"
    // is left out and "level" is counted. count(1) counts rows whether they can be read or not,
    // and it applies none of the other filters of userAttributesIncludingInternal.
    return integerForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
}

std::optional<int64_t> DMSDatabase::userAttributeCountForOrigin(std::string_view origin, plat::Error* error) {
    if (!DMSRequire(!origin.empty(), error, 1, "Received empty user property origin for count query") ||
        !openStore("Query numeric result", error)) {
        return std::nullopt;
    }
    auto number = sqliteStore_->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?",
                                               {plat::Value(std::string(origin))}, error);
    return number ? std::optional<int64_t>(number->integerValue()) : std::nullopt;
}

// The results are ordered newest first by set_timestamp. ?1 is bound once to "_ltv_" and used
// twice, so "_ltv_USD" matches while "_LTV_USD" and "xltvxUSD" do not.
std::optional<std::vector<DMSUserAttribute>> DMSDatabase::allLifetimeValueUserAttributes(plat::Error* error) {
    if (!openStore("Query records", error)) {
        return std::nullopt;
    }
    // A literal, case-sensitive prefix: LIKE would take "_" for any character and ignore letter case.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT * FROM user_attributes WHERE substr(name, 1, length(?1)) = ?1 ORDER BY set_timestamp DESC",
        {plat::Value("_ltv_")}, error);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<DMSUserAttribute> attributes;
    // Rows that cannot be read are skipped without a log, so the result may hold fewer properties
    // than the query matched, or none.
    for (const auto& row : *rows) {
        if (auto attribute = databaseUserAttributeFromRow(row)) {
            attributes.push_back(std::move(*attribute));
        }
    }
    return attributes;
}

std::optional<std::vector<DMSUserAttribute>> DMSDatabase::userAttributesIncludingInternal(bool includeInternal,
                                                                                          plat::Error* error) {
    std::vector<DMSUserAttribute> attributes;
    const auto& publicNames = DMSUserPropertyNameTable();
    // The callback returns false for a row that is left out, whether it is unreadable or filtered,
    // and true for a row that is kept.
    bool read = allDataTypesFromTable("user_attributes", 1000, error, [&](const DMSRecord& row) {
        auto attribute = databaseUserAttributeFromRow(row);
        if (!attribute) {
            return false;
        }
        const std::string& name = attribute->name();
        // Without internal properties, a name is left out when it is empty, starts with '_',
        // carries a reserved prefix, or is found in DMSUserPropertyNameTable. With them, every
        // readable row is kept.
        if (!includeInternal && (name.empty() || name[0] == '_' || DMSDataTypeValidator::hasReservedPrefixes(name) ||
                                 publicNames.contains(name))) {
            return false;
        }
        attributes.push_back(std::move(*attribute));
        return true;
    });
    // Only a false from allDataTypesFromTable gives nullopt. Otherwise the kept properties are
    // returned, and there may be none.
    if (!read) {
        return std::nullopt;
    }
    return attributes;
}
