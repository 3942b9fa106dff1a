#pragma once
// The attributes of one event as they are logged: at most 21 entries, string keys and values of at most 100
// UTF-16 units, string or finite number values; success flags as "true"/"false" and prices in micro-units
// (as decimal text when no 64-bit integer or double holds them exactly, logged as a JSON number all the same).
// Every refusal prints its console
// line, whatever the debug setting.

#include "platform/foundation/Decimal.hpp"
#include "platform/foundation/Value.hpp"

#include "platform/foundation/Error.hpp"

#include <optional>
#include <set>
#include <string>

class ZDAAttributeDictionary {
public:
    static constexpr size_t kMaximumEntriesBeforeRefusal = 20;
    static constexpr size_t kMaximumStringLength = 100;

    ZDAAttributeDictionary() = default;
    // Every entry of `dictionary` through addAttribute, in its order; none adds nothing.
    explicit ZDAAttributeDictionary(const std::optional<plat::Dictionary>& dictionary);

    // None for either argument stands for nil: nothing happens.
    void addAttribute(const std::optional<plat::Value>& value, const std::optional<plat::Value>& key);
    void addBooleanAttribute(const std::optional<plat::Value>& flag, const std::string& key);
    void addPriceAttribute(const std::optional<plat::Decimal>& price, const std::string& key);

    static bool validAttributeValue(const plat::Value& value);
    // None for a value that is neither string nor number, and for a NaN number.
    static std::optional<plat::Value> serializeAttributeValue(const plat::Value& value);
    static std::string truncateString(const std::string& text);
    static std::optional<plat::Value> serializeSuccess(const std::optional<plat::Value>& flag);
    static std::optional<plat::Value> serializePriceToMicros(const std::optional<plat::Decimal>& price);
    static std::optional<plat::Value> serializeNumber(const std::optional<plat::Value>& number);
    // A decimal as a value that keeps every digit: an integer within 64 bits, a double that holds it exactly,
    // else its plain decimal text. None for not-a-number.
    static std::optional<plat::Value> exactNumberValue(const plat::Decimal& number);

    const plat::Dictionary& dictionaryRepresentation() const { return raw_; }
    const plat::Dictionary& rawDictionary() const { return raw_; }
    std::string description() const;
    // The attributes as one compact JSON object, prices held as decimal text written as JSON numbers with all
    // their digits.
    plat::Result<std::string> json() const;

private:
    void addEntry(const plat::Value& value, const plat::Value& key, bool decimalText);

    plat::Dictionary raw_;
    std::set<std::string> decimalTextKeys_; // entries whose text is a price's decimal number
};
