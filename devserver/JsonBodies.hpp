#pragma once
// Reading of the JSON that clients send, for the services that keep it or copy it.

#include <string_view>

namespace devserver {

// Deeper than any message a client sends, and far from what a thread's stack holds.
inline constexpr int kMaxJsonDepth = 64;

// The JSON text parsed, or a discarded value when it is none or nests deeper than `maxDepth`: copying or
// writing out a value recurses once per level, so a body of a few hundred KiB of brackets would overflow the
// stack of the thread that serves it. The levels past the bound are not even built.
template <typename Json> Json parseJsonWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
    bool tooDeep = false;
    Json parsed = Json::parse(
        text,
        [&](int depth, typename Json::parse_event_t, Json&) {
            tooDeep = tooDeep || depth > maxDepth;
            return !tooDeep;
        },
        false);
    if (tooDeep) {
        return Json(Json::value_t::discarded);
    }
    return parsed;
}

} // namespace devserver
