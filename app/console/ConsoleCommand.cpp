/*
 * Turns one console line into a ConsoleCommand or an error message. parseCommand cuts a trailing
 * comment, trims the line and splits off the command word. It looks the word up in a static table
 * that gives each word a kind and an argument shape, and the shape decides how the rest is
 * checked; the custom shape sends each kind to rules of its own. Helpers split on ASCII
 * whitespace, percent-decode form fields, measure a bracketed JSON value and accept only plain
 * decimal seconds. A payload that is not a JSON object is kept in payloadProblem and does not fail
 * the line.
 */
#include "app/console/ConsoleCommand.hpp"

#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

namespace console {
namespace {

// The same six ASCII whitespace characters as the literal in stripComment, so splitting and
// comment finding agree; unlike std::isspace it takes a plain char and ignores the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Runs of whitespace separate words, so leading, trailing and repeated spaces give no empty words;
// an all-space text gives an empty vector.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !isSpace(text[i])) {
            ++i;
        }
        if (i > start) {
            out.emplace_back(text.substr(start, i - start));
        }
    }
    return out;
}

// Form fields are written percent-encoded so that a value can hold spaces; a stray '%' stays as it is.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "a%20b" gives "a b", while "50%" and
        // "%zz" are copied as they are.
        if (text[i] == '%' && i + 2 < text.size() && plat::String::hexDigitValue(text[i + 1]) >= 0 &&
            plat::String::hexDigitValue(text[i + 2]) >= 0) {
            // "%4A" gives 4*16+10 = 74; the i += 2 then skips both digits.
            out += static_cast<char>(plat::String::hexDigitValue(text[i + 1]) * 16 +
                                     plat::String::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The length of the JSON value at the start of `text` (balanced brackets, strings skipped), or none.
std::optional<size_t> jsonValueLength(std::string_view text) {
    // depth counts open brackets, and the first bracket that brings it back to zero ends the
    // value. A backslash skips the next character, so an escaped quote does not end a string. For
    // `{"a":"}"} x` the quoted brace is ignored and the result is 9. Text that starts without a
    // bracket, or a closer seen before any opener, gives none.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return i + 1;
            }
            if (depth < 0) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// A `#` at the start of a word starts a comment, except inside the JSON object of a `push` or `tap`, where
// it is the payload's own text (`{"title": "#1 news"}`, `{"a": 1, "b": #x}`).
std::string_view stripComment(std::string_view line) {
    // from is where the search for '#' begins, as an offset into the untrimmed line. body.data() -
    // line.data() adds back the leading spaces that trim removed. For `  push {"t":"#1"} # x` the
    // JSON starts 5 bytes into body and is 10 long, so from = 2+5+10 = 17, and only the '#' at 18
    // starts the comment.
    size_t from = 0;
    const std::string_view body = trim(line);
    for (std::string_view word : {std::string_view("push"), std::string_view("tap")}) {
        if (body.size() > word.size() && body.substr(0, word.size()) == word && isSpace(body[word.size()])) {
            const size_t json = body.find_first_not_of(" \t\r\n\v\f", word.size());
            if (json != std::string_view::npos && (body[json] == '{' || body[json] == '[')) {
                if (auto length = jsonValueLength(body.substr(json))) {
                    from = static_cast<size_t>(body.data() - line.data()) + json + *length;
                }
            }
        }
    }
    for (size_t i = from; i < line.size(); ++i) {
        // A '#' inside a word, such as `/p#top`, is not a comment.
        if (line[i] == '#' && (i == 0 || isSpace(line[i - 1]))) {
            return line.substr(0, i);
        }
    }
    return line;
}

// A payload that is no JSON object does not stop the script: the device says why when the line is played.
void parsePayload(std::string_view json, ConsoleCommand& command) {
    auto parsed = plat::JSONSerialization::jsonObject(json);
    if (!parsed) {
        command.payloadProblem = "the JSON does not parse: " + parsed.error().displayText();
    } else if (!parsed->isDictionary()) {
        command.payloadProblem = "the JSON is no object: " + shortened(json);
    } else {
        command.payload = std::move(*parsed);
    }
}

// Plain decimal seconds ("16", "0.5", "2."): strtod alone would also take "0x10", "1e3" and "inf".
std::optional<double> parseSeconds(const std::string& text) {
    // Counting digits and points first turns away signs, exponents, hex and empty text: "1.5"
    // passes, while "." (no digit) and "1.2.3" (two points) fail. strtod must then use every
    // character, and the value must lie between 0 and kLongestWaitSeconds.
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || points > 1) {
        return std::nullopt;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 ||
        value > kLongestWaitSeconds) {
        return std::nullopt;
    }
    return value;
}

// How the words after the command word are checked; custom hands the line to a case of its own for
// that kind.
struct Shape {
    CommandKind kind;
    enum Args { none, oneURL, text, requiredText, custom } args;
};

const std::map<std::string, Shape, std::less<>>& shapes() {
    // Built once, on first use. Command words must match exactly, case included.
    static const std::map<std::string, Shape, std::less<>> table = {
        {"click", {CommandKind::click, Shape::oneURL}},
        {"submit", {CommandKind::submit, Shape::custom}},
        {"go", {CommandKind::go, Shape::oneURL}},
        {"back", {CommandKind::back, Shape::none}},
        {"refresh", {CommandKind::refresh, Shape::none}},
        {"reload-button", {CommandKind::reloadButton, Shape::none}},
        {"alert", {CommandKind::alert, Shape::text}},
        {"confirm", {CommandKind::confirm, Shape::text}},
        {"answer", {CommandKind::answer, Shape::requiredText}},
        {"window-open", {CommandKind::windowOpen, Shape::oneURL}},
        {"window-close", {CommandKind::windowClose, Shape::none}},
        {"link", {CommandKind::link, Shape::custom}},
        {"push", {CommandKind::push, Shape::custom}},
        {"tap", {CommandKind::tap, Shape::custom}},
        {"background", {CommandKind::background, Shape::none}},
        {"foreground", {CommandKind::foreground, Shape::none}},
        {"reachability", {CommandKind::reachability, Shape::custom}},
        {"wait", {CommandKind::wait, Shape::custom}},
        {"state", {CommandKind::state, Shape::none}},
        {"crash", {CommandKind::crash, Shape::custom}},
        {"quit", {CommandKind::quit, Shape::none}},
    };
    return table;
}

// An error has no command, which tells it apart from a blank line.
ParsedLine fail(std::string message) {
    return ParsedLine{std::nullopt, std::move(message)};
}

} // namespace

std::string shortened(std::string_view text) {
    return plat::String::shortened(text, kLongestEcho);
}

ParsedLine parseCommand(std::string_view line) {
    const std::string_view body = trim(stripComment(line));
    // A blank or comment-only line gives a ParsedLine with neither a command nor an error, and the
    // caller moves on to the next line.
    if (body.empty()) {
        return {};
    }
    size_t split = 0;
    while (split < body.size() && !isSpace(body[split])) {
        ++split;
    }
    const std::string name(body.substr(0, split));
    const std::string_view rest = trim(body.substr(split));
    auto shape = shapes().find(name);
    if (shape == shapes().end()) {
        return fail("unknown command '" + printable(name) + "'");
    }
    ConsoleCommand command;
    command.kind = shape->second.kind;
    command.name = name;
    // The whole body without its comment is kept for the echo.
    command.text = std::string(body);
    const auto args = words(rest);

    switch (shape->second.args) {
    case Shape::none:
        if (!args.empty()) {
            return fail("'" + name + "' takes no arguments");
        }
        break;
    case Shape::oneURL:
        if (args.size() != 1) {
            return fail("'" + name + "' takes one URL");
        }
        command.target = args[0];
        break;
    case Shape::text:
        // alert and confirm take the rest as it stands, inner spaces included, and it may be
        // empty.
        command.target = std::string(rest);
        break;
    case Shape::requiredText:
        if (rest.empty()) {
            return fail("'" + name + "' needs a button title");
        }
        command.target = std::string(rest);
        break;
    case Shape::custom:
        switch (command.kind) {
        case CommandKind::submit:
            if (args.empty()) {
                return fail("'submit' needs a URL, then name=value fields");
            }
            command.target = args[0];
            for (size_t i = 1; i < args.size(); ++i) {
                const auto eq = args[i].find('=');
                // The split is at the first '=', so "a=b=c" gives the name "a" and the value
                // "b=c". An empty name is refused, but an empty value ("q=") is allowed. Decoding
                // comes after the split, so "%3D" inside a name does not split it.
                if (eq == std::string::npos || eq == 0) {
                    return fail("'submit' fields are name=value, not '" + args[i] + "'");
                }
                command.fields.emplace_back(percentDecode(std::string_view(args[i]).substr(0, eq)),
                                            percentDecode(std::string_view(args[i]).substr(eq + 1)));
            }
            break;
        case CommandKind::link:
            if (args.empty() || args.size() > 2) {
                return fail("'link' takes a URL and an optional activity type ('-' for none)");
            }
            command.target = args[0];
            if (args.size() == 2) {
                // '-' is stored as an empty string, which differs from a missing type: a missing
                // type leaves the optional unset.
                command.activityType = args[1] == "-" ? std::string() : args[1];
            }
            break;
        case CommandKind::push:
            if (rest.empty()) {
                return fail("'push' needs the notification's JSON object");
            }
            // push takes the whole rest as its JSON, so it has no room for an action.
            parsePayload(rest, command);
            break;
        case CommandKind::tap: {
            if (rest.empty()) {
                return fail("'tap' needs the notification's JSON object, then an optional action");
            }
            // Unbalanced brackets leave no room for an action: the whole rest is the (bad) JSON.
            const size_t length = jsonValueLength(rest).value_or(rest.size());
            parsePayload(rest.substr(0, length), command);
            const auto after = words(rest.substr(length));
            if (after.size() > 1) {
                return fail("'tap' takes one action after the JSON object");
            }
            if (!after.empty()) {
                command.action = after[0];
            }
            break;
        }
        case CommandKind::reachability:
            if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
                return fail("'reachability' takes on or off");
            }
            command.reachable = args[0] == "on";
            break;
        case CommandKind::crash:
            if (args.size() != 1 || (args[0] != "segv" && args[0] != "abort" && args[0] != "exception" &&
                                     args[0] != "trap")) {
                return fail("'crash' takes segv, abort, exception or trap");
            }
            command.target = args[0];
            break;
        case CommandKind::wait: {
            // Any word count other than one fails the same way as a malformed number.
            auto seconds = args.size() == 1 ? parseSeconds(args[0]) : std::nullopt;
            if (!seconds) {
                return fail("'wait' takes a number of seconds from 0 to a year (31536000)");
            }
            command.seconds = *seconds;
            break;
        }
        // No other kind uses the custom shape.
        default:
            break;
        }
        break;
    }
    return ParsedLine{std::move(command), std::nullopt};
}

} // namespace console
