#include "event_kit/ZDAAttributeDictionary.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

ZDAAttributeDictionary::ZDAAttributeDictionary(const std::optional<plat::Dictionary>& dictionary) {
    if (!dictionary) {
        return;
    }
    for (const auto& [key, value] : *dictionary) {
        addAttribute(value, plat::Value(key));
    }
}

void ZDAAttributeDictionary::addAttribute(const std::optional<plat::Value>& value,
                                          const std::optional<plat::Value>& key) {
    if (!value || !key) {
        return;
    }
    addEntry(*value, *key, false);
}

namespace {

// A refused key or value as its console line shows it: the caller's bytes may be anything (not UTF-8, line
// breaks, terminal controls), and the line must stay one line of text that any reader decodes.
std::string shownEntryPart(const plat::Value& part) {
    return plat::String::printable(part.description());
}

} // namespace

void ZDAAttributeDictionary::addEntry(const plat::Value& valueIn, const plat::Value& keyIn, bool decimalText) {
    const plat::Value* value = &valueIn;
    const plat::Value* key = &keyIn;
    const auto refuse = [&](std::string_view format) {
        plat::NSLog(format, shownEntryPart(*key), shownEntryPart(*value));
    };
    // The count is checked before anything else, so a full dictionary refuses even a new value for a key
    // it already holds.
    if (raw_.size() > kMaximumEntriesBeforeRefusal) {
        refuse("[Zuvidir] Maximum number of Event attributes exceeded. Ignoring entry %@:%@");
        return;
    }
    if (!key->isString()) {
        refuse("[Zuvidir] Event attribute keys must be of type NSString. Ignoring entry %@:%@");
        return;
    }
    if (!validAttributeValue(*value)) {
        refuse("[Zuvidir] Event attribute values must be of type NSString or NSNumber. Ignoring entry %@:%@");
        return;
    }
    // Neither has text that is not UTF-8.
    if (!plat::String::isValidUTF8(key->asString()) ||
        (value->isString() && !plat::String::isValidUTF8(value->asString()))) {
        refuse("[Zuvidir] Event attribute keys and values must be UTF-8 text. Ignoring entry %@:%@");
        return;
    }
    // An infinite number has no form in the event log's JSON: the event would not be written at all.
    if (value->isFloatingPoint() && std::isinf(value->asDouble())) {
        refuse("[Zuvidir] Event attribute values must be finite numbers. Ignoring entry %@:%@");
        return;
    }
    const std::string truncatedKey = truncateString(key->asString());
    decimalTextKeys_.erase(truncatedKey);
    if (decimalText) {
        // A price's digits are a number, never cut as text is.
        raw_.set(truncatedKey, *value);
        decimalTextKeys_.insert(truncatedKey);
    } else if (auto converted = serializeAttributeValue(*value)) {
        raw_.set(truncatedKey, std::move(*converted));
    } else {
        raw_.erase(truncatedKey);
    }
}

void ZDAAttributeDictionary::addBooleanAttribute(const std::optional<plat::Value>& flag, const std::string& key) {
    addAttribute(serializeSuccess(flag), plat::Value(truncateString(key)));
}

void ZDAAttributeDictionary::addPriceAttribute(const std::optional<plat::Decimal>& price, const std::string& key) {
    const auto micros = serializePriceToMicros(price);
    if (!micros) {
        return;
    }
    addEntry(*micros, plat::Value(truncateString(key)), micros->isString());
}

bool ZDAAttributeDictionary::validAttributeValue(const plat::Value& value) {
    return value.isNumber() || value.isString();
}

std::optional<plat::Value> ZDAAttributeDictionary::serializeAttributeValue(const plat::Value& value) {
    if (value.isString()) {
        return plat::Value(truncateString(value.asString()));
    }
    if (value.isNumber()) {
        return serializeNumber(value);
    }
    return std::nullopt;
}

std::string ZDAAttributeDictionary::truncateString(const std::string& text) {
    if (plat::String::utf16Length(text) <= kMaximumStringLength) {
        return text;
    }
    plat::NSLog("[Zuvidir] Maximum length for an Event attributes exceeded. Truncating to %u characters.",
                static_cast<unsigned>(kMaximumStringLength));
    // A character outside the basic plane is never cut in two, so the cut may keep 99 units.
    return plat::String::prefixUTF16(text, kMaximumStringLength);
}

std::optional<plat::Value> ZDAAttributeDictionary::serializeSuccess(const std::optional<plat::Value>& flag) {
    if (!flag) {
        return std::nullopt;
    }
    return plat::Value(flag->boolValue() ? "true" : "false");
}

std::optional<plat::Value> ZDAAttributeDictionary::serializePriceToMicros(const std::optional<plat::Decimal>& price) {
    if (!price) {
        return std::nullopt;
    }
    static const plat::Decimal limit = *plat::Decimal::maximum().multiplyingByPowerOf10(-6);
    if (*price > limit) {
        plat::NSLog("[Zuvidir] Maximum value for a price attribute exceeded. Ignoring price attribute with value: %@",
                    price->description());
        return std::nullopt;
    }
    if (price->isNaN()) {
        return std::nullopt;
    }
    auto micros = price->multiplyingByPowerOf10(6);
    if (!micros) {
        return std::nullopt;
    }
    return exactNumberValue(*micros);
}

std::optional<plat::Value> ZDAAttributeDictionary::exactNumberValue(const plat::Decimal& number) {
    if (number.isNaN()) {
        return std::nullopt;
    }
    // Whole amounts within 64 bits are integers; a fraction a double holds exactly stays a number. Anything
    // else keeps all its digits as decimal text, which a double would round away.
    const std::string text = number.description();
    if (text.find('.') == std::string::npos) {
        if (text.front() == '-') {
            int64_t n = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                return plat::Value(n);
            }
        } else {
            uint64_t n = 0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                return plat::Value(n);
            }
        }
        return plat::Value(text);
    }
    const double d = number.doubleValue();
    if (auto back = plat::Decimal::fromDouble(d); back && *back == number) {
        return plat::Value(d);
    }
    return plat::Value(text);
}

std::optional<plat::Value> ZDAAttributeDictionary::serializeNumber(const std::optional<plat::Value>& number) {
    if (!number || (number->isFloatingPoint() && std::isnan(number->asDouble()))) {
        return std::nullopt;
    }
    return number;
}

std::string ZDAAttributeDictionary::description() const {
    return plat::Value(raw_).description();
}

namespace {

// "-"? digits ("." digits)?: the plain decimal text a price's micro-units are kept as, a valid JSON number.
bool isPlainDecimal(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i > from;
    };
    if (!digits()) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    return i == text.size();
}

} // namespace

plat::Result<std::string> ZDAAttributeDictionary::json() const {
    if (decimalTextKeys_.empty()) {
        return plat::JSONSerialization::string(plat::Value(raw_));
    }
    std::string out = "{";
    for (const auto& [key, value] : raw_) {
        auto name = plat::JSONSerialization::string(plat::Value(key), plat::JSONSerialization::WritingFragmentsAllowed);
        if (!name) {
            return name;
        }
        if (out.size() > 1) {
            out += ',';
        }
        out += *name;
        out += ':';
        if (decimalTextKeys_.contains(key) && value.isString() && isPlainDecimal(value.asString())) {
            out += value.asString();
            continue;
        }
        auto member = plat::JSONSerialization::string(value, plat::JSONSerialization::WritingFragmentsAllowed);
        if (!member) {
            return member;
        }
        out += *member;
    }
    out += '}';
    return out;
}
