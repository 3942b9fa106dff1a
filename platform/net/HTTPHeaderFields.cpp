/*
 * Stores header fields as an ordered vector of name/value pairs, found by a linear, ASCII
 * case-insensitive search on the name. Every lookup and mutation goes through find, which returns
 * the first match. Fields that arrive through the constructors or add() are merged, so one name
 * has one entry whose value joins the repeats with ", ". set() and addIfAbsent() never add a
 * second entry for a name already present.
 */
#include "platform/net/HTTPHeaderFields.hpp"

#include "platform/foundation/String.hpp"

#include <algorithm>

namespace plat {

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) {
    return String::equalsIgnoringASCIICase(a, b);
}

// Repeats merge in order: {{"Accept","a"},{"accept","b"}} gives one field named "Accept" with
// value "a, b".
HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
    fields_.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        add(name, value);
    }
}

HTTPHeaderFields::HTTPHeaderFields(const std::vector<Field>& fields) {
    add(fields);
}

void HTTPHeaderFields::add(const std::vector<Field>& fields) {
    // Reserves for the worst case of no merges; merged names leave the extra capacity unused.
    fields_.reserve(fields_.size() + fields.size());
    for (const auto& [name, value] : fields) {
        add(name, value);
    }
}

std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::find(std::string_view name) {
    return std::find_if(fields_.begin(), fields_.end(),
                        [&](const Field& f) { return namesEqual(f.first, name); });
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::find(std::string_view name) const {
    return std::find_if(fields_.begin(), fields_.end(),
                        [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    if (const std::string* found = valuePointer(name)) {
        return *found;
    }
    return std::nullopt;
}

const std::string* HTTPHeaderFields::valuePointer(std::string_view name) const {
    const auto it = find(name);
    return it == fields_.end() ? nullptr : &it->second;
}

bool HTTPHeaderFields::contains(std::string_view name) const {
    return find(name) != fields_.end();
}

// The stored spelling is kept: set("content-type", "x") on an existing "Content-Type" keeps
// "Content-Type".
void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
    if (auto it = find(name); it != fields_.end()) {
        it->second = std::string(value);
    } else {
        fields_.emplace_back(std::string(name), std::string(value));
    }
}

// add("Vary", "Cookie") on an existing "Vary: Accept" gives "Vary: Accept, Cookie".
void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
    if (auto it = find(name); it != fields_.end()) {
        it->second += ", ";
        it->second += value;
    } else {
        fields_.emplace_back(std::string(name), std::string(value));
    }
}

bool HTTPHeaderFields::addIfAbsent(std::string_view name, std::string_view value) {
    if (find(name) != fields_.end()) {
        return false;
    }
    fields_.emplace_back(std::string(name), std::string(value));
    return true;
}

// Removes the single entry for the name, so every merged value goes with it.
bool HTTPHeaderFields::remove(std::string_view name) {
    const auto it = find(name);
    if (it == fields_.end()) {
        return false;
    }
    fields_.erase(it);
    return true;
}

} // namespace plat
