// Parsing console lines: what each command takes, comments, and the errors that stop a script before it runs.

#include <gtest/gtest.h>

#include "app/console/ConsoleCommand.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace console {
namespace {

// Lines made only of spaces, tabs or a carriage return, and lines whose first non-blank character
// is '#', give neither a command nor an error, so a script can hold them without counting as bad
// lines.
TEST(ConsoleCommand, BlankLinesAndCommentsAreNothing) {
    for (const char* line : {"", "   ", "# a comment", "   # indented comment", "\t\r"}) {
        auto parsed = parseCommand(line);
        EXPECT_FALSE(parsed.command) << line;
        EXPECT_FALSE(parsed.error) << line;
    }
}

// The target is the rest of the line after the command word, trimmed at both ends but keeping
// inner runs of spaces ("Hello,   world"); commands given no argument, or taking none, get an
// empty target.
TEST(ConsoleCommand, ArgumentsOfEachKind) {
    struct Case {
        const char* line;
        CommandKind kind;
        std::string target;
    };
    const Case cases[] = {
        {"click https://portal.example.test/help", CommandKind::click, "https://portal.example.test/help"},
        // A '#' inside a word is part of it: URLs keep their fragments.
        {"go https://portal.example.test/a#top  # then a comment", CommandKind::go,
         "https://portal.example.test/a#top"},
        {"  back  ", CommandKind::back, ""},
        {"refresh", CommandKind::refresh, ""},
        {"reload-button", CommandKind::reloadButton, ""},
        {"alert Hello,   world", CommandKind::alert, "Hello,   world"},
        {"alert", CommandKind::alert, ""},
        {"confirm Leave the page?", CommandKind::confirm, "Leave the page?"},
        {"answer Cancel", CommandKind::answer, "Cancel"},
        {"window-open /intranet/news", CommandKind::windowOpen, "/intranet/news"},
        {"window-close", CommandKind::windowClose, ""},
        {"background", CommandKind::background, ""},
        {"foreground", CommandKind::foreground, ""},
        {"state", CommandKind::state, ""},
        {"crash segv", CommandKind::crash, "segv"},
        {"crash exception", CommandKind::crash, "exception"},
        {"quit", CommandKind::quit, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommand(c.line);
        // ASSERT stops at the first line that fails to parse and prints the parser's own error
        // next to the line, so a single failing entry is named instead of cascading into the two
        // EXPECTs below.
        ASSERT_TRUE(parsed.command) << c.line << ": " << parsed.error.value_or("");
        EXPECT_EQ(parsed.command->kind, c.kind) << c.line;
        EXPECT_EQ(parsed.command->target, c.target) << c.line;
    }
}

TEST(ConsoleCommand, KeepsTheCommandAsWrittenWithoutItsComment) {
    auto parsed = parseCommand("  reachability   off  # the lift ");
    ASSERT_TRUE(parsed.command);
    // The stored text drops the leading spaces, the comment and the blank before it, but keeps the
    // inner spacing exactly as typed.
    EXPECT_EQ(parsed.command->text, "reachability   off");
}

TEST(ConsoleCommand, SubmitFieldsArePercentDecodedInOrder) {
    // Only the fields are decoded: the URL keeps its '?' and '=' as typed. "%20" becomes a space
    // and "%3D" an '=', while "%zz" is no valid escape and stays as written; "empty=" gives an
    // empty value.
    auto parsed = parseCommand("submit /login?ignore_ntlm=1/ user=Ada%20Lovelace password=p%3Dq%zz empty=");
    ASSERT_TRUE(parsed.command);
    EXPECT_EQ(parsed.command->target, "/login?ignore_ntlm=1/");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // A vector of pairs rather than a map, so the check also pins the fields to the order they
    // were written in.
    EXPECT_EQ(parsed.command->fields,
              (Fields{{"user", "Ada Lovelace"}, {"password", "p=q%zz"}, {"empty", ""}}));
}

TEST(ConsoleCommand, LinkTypeDefaultsToNoneAndDashMeansEmpty) {
    // A link gives three cases: no second word leaves activityType unset, "-" gives a present but
    // empty type, and any other word is taken as the type unchanged.
    auto plain = parseCommand("link https://portal.example.test/x");
    ASSERT_TRUE(plain.command);
    EXPECT_FALSE(plain.command->activityType);
    auto empty = parseCommand("link https://portal.example.test/x -");
    ASSERT_TRUE(empty.command);
    EXPECT_EQ(empty.command->activityType, std::optional<std::string>(""));
    auto other = parseCommand("link https://portal.example.test/x com.example.handoff");
    ASSERT_TRUE(other.command);
    EXPECT_EQ(other.command->activityType, std::optional<std::string>("com.example.handoff"));
}

TEST(ConsoleCommand, PushAndTapCarryTheirPayload) {
    // The raw string keeps the JSON's quotes and braces as written; the payload comes back parsed,
    // so nested keys are reachable through operator[].
    auto push =
        parseCommand(R"(push {"aps":{"alert":"Hi there"},"custom":{"a":{"targetUrl":"https://x.test/"}}})");
    ASSERT_TRUE(push.command) << push.error.value_or("");
    EXPECT_EQ(push.command->payload["aps"]["alert"].stringValue(), "Hi there");

    // The action follows the JSON object, which may hold spaces and braces inside strings.
    auto tap = parseCommand(R"(tap {"aps":{"alert":"a } b"}} reply)");
    ASSERT_TRUE(tap.command) << tap.error.value_or("");
    EXPECT_EQ(tap.command->payload["aps"]["alert"].stringValue(), "a } b");
    EXPECT_EQ(tap.command->action, std::optional<std::string>("reply"));

    auto plainTap = parseCommand(R"(tap {"aps":{}})");
    ASSERT_TRUE(plainTap.command);
    // Without a word after the JSON, the action stays unset rather than empty.
    EXPECT_FALSE(plainTap.command->action);
}

TEST(ConsoleCommand, ReachabilityAndWait) {
    auto off = parseCommand("reachability off");
    ASSERT_TRUE(off.command);
    EXPECT_FALSE(off.command->reachable);
    auto on = parseCommand("reachability on");
    ASSERT_TRUE(on.command);
    EXPECT_TRUE(on.command->reachable);
    // The accepted number forms include a trailing dot ("2."), a leading dot (".5") and zero; the
    // bad-line table below rejects a lone ".", a sign, hex and exponents.
    for (const auto& [text, seconds] : {std::pair{"wait 0.25", 0.25}, {"wait 16", 16.0}, {"wait 2.", 2.0},
                                        {"wait .5", 0.5}, {"wait 0", 0.0}}) {
        auto wait = parseCommand(text);
        ASSERT_TRUE(wait.command) << text;
        EXPECT_DOUBLE_EQ(wait.command->seconds, seconds) << text;
    }
}

// Inside a push's or a tap's JSON a '#' is the payload's text; after the JSON it starts a comment again.
TEST(ConsoleCommand, AHashInsideJSONIsNoComment) {
    auto push = parseCommand(R"(push {"aps":{"alert":"Issue #4 and # 5"},"n": 1} # the news)");
    ASSERT_TRUE(push.command) << push.error.value_or("");
    EXPECT_FALSE(push.command->payloadProblem) << push.command->payloadProblem.value_or("");
    EXPECT_EQ(push.command->payload["aps"]["alert"].stringValue(), "Issue #4 and # 5");
    // The kept text ends at the closing brace: the trailing comment and the space before it are
    // cut, as for any other command.
    EXPECT_EQ(push.command->text, R"(push {"aps":{"alert":"Issue #4 and # 5"},"n": 1})");

    auto tap = parseCommand(R"(  tap {"aps":{"alert":"# one"}} reply # answered)");
    ASSERT_TRUE(tap.command) << tap.error.value_or("");
    EXPECT_EQ(tap.command->payload["aps"]["alert"].stringValue(), "# one");
    EXPECT_EQ(tap.command->action, std::optional<std::string>("reply"));

    // Elsewhere nothing changed: an alert's text still ends at a comment.
    auto alert = parseCommand(R"(alert {"a": # b})");
    ASSERT_TRUE(alert.command);
    // The target stops before the '#' and loses the space in front of it, leaving the unbalanced
    // `{"a":`.
    EXPECT_EQ(alert.command->target, R"({"a":)");
}

TEST(ConsoleCommand, BadLinesNameTheProblem) {
    struct Case {
        const char* line;
        const char* message; // a part of the error
    };
    // Each message is matched as a substring of the error. The command word is case-sensitive, so
    // "CLICK" is unknown. 31536000.5 lies half a second above the largest accepted wait, 365 ×
    // 86400 = 31536000 s.
    const Case cases[] = {
        {"clik https://x.test/", "unknown command 'clik'"},
        {"CLICK https://x.test/", "unknown command 'CLICK'"},
        {"click", "'click' takes one URL"},
        {"click a b", "'click' takes one URL"},
        {"back now", "'back' takes no arguments"},
        {"quit please", "'quit' takes no arguments"},
        {"answer", "'answer' needs a button title"},
        {"submit", "'submit' needs a URL"},
        {"submit /login user", "name=value, not 'user'"},
        {"submit /login =x", "name=value, not '=x'"},
        {"link", "'link' takes a URL"},
        {"link a b c", "'link' takes a URL"},
        {"push", "'push' needs"},
        {"tap {\"a\":1} one two", "'tap' takes one action"},
        {"tap", "'tap' needs"},
        {"reachability", "'reachability' takes on or off"},
        {"reachability maybe", "'reachability' takes on or off"},
        {"crash", "'crash' takes segv, abort, exception or trap"},
        {"crash bus", "'crash' takes segv, abort, exception or trap"},
        {"crash segv abort", "'crash' takes segv, abort, exception or trap"},
        {"wait", "'wait' takes a number"},
        {"wait -1", "'wait' takes a number"},
        {"wait 1s", "'wait' takes a number"},
        {"wait nan", "'wait' takes a number"},
        {"wait inf", "'wait' takes a number"},
        {"wait 1e9", "from 0 to a year"},
        {"wait 31536000.5", "from 0 to a year"},
        // strtod reads these as numbers; a user writing them meant something else.
        {"wait 0x10", "'wait' takes a number"},
        {"wait 1e3", "'wait' takes a number"},
        {"wait +5", "'wait' takes a number"},
        {"wait .", "'wait' takes a number"},
        {"wait 1.2.3", "'wait' takes a number"},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommand(c.line);
        EXPECT_FALSE(parsed.command) << c.line;
        ASSERT_TRUE(parsed.error) << c.line;
        // The parser's full error is printed next to the line, so a mismatch shows what was
        // actually said.
        EXPECT_NE(parsed.error->find(c.message), std::string::npos) << c.line << " -> " << *parsed.error;
    }
}

// A payload that is no JSON object is no reason to stop a script: the line parses, and says why when played.
TEST(ConsoleCommand, PayloadsThatAreNoObjectAreKeptWithTheParsersReason) {
    struct Case {
        const char* line;
        const char* problem; // a part of it
        std::optional<std::string> action;
    };
    // Text that fails to parse as JSON carries the decoder's message (its error domain and code
    // 3840) or "does not parse"; valid JSON that is not an object is echoed back. When the JSON
    // does not parse, the action is dropped ("{\"a\": [1} open" gives none), whereas "[1] open"
    // keeps "open".
    const Case cases[] = {
        {"push {\"a\":", "(NSCocoaErrorDomain 3840; ", std::nullopt},
        {"push [1,2]", "the JSON is no object: [1,2]", std::nullopt},
        {"tap nothing", "does not parse", std::nullopt},
        {"tap {\"a\": [1} open", "does not parse", std::nullopt},
        {"tap [1] open", "the JSON is no object: [1]", "open"},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommand(c.line);
        ASSERT_TRUE(parsed.command) << c.line << " -> " << parsed.error.value_or("");
        ASSERT_TRUE(parsed.command->payloadProblem) << c.line;
        EXPECT_NE(parsed.command->payloadProblem->find(c.problem), std::string::npos)
            << c.line << " -> " << *parsed.command->payloadProblem;
        EXPECT_EQ(parsed.command->action, c.action) << c.line;
    }
    // 31536000 is exactly 365 × 86400 and parses to kLongestWaitSeconds, so the year bound is
    // inclusive.
    EXPECT_EQ(parseCommand("wait 31536000").command->seconds, kLongestWaitSeconds);
}

TEST(ConsoleCommand, PrintableEscapesControlsAndBytesThatAreNoUTF8) {
    // Well-formed multi-byte UTF-8 passes through unchanged. NUL, DEL and other control bytes
    // become \t, \r, \n or \xNN. A byte that starts no valid sequence, or a sequence cut short, is
    // escaped byte by byte, and so is an encoded surrogate.
    const std::pair<std::string, std::string> cases[] = {
        {"click https://x.test/", "click https://x.test/"},
        {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d", "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\r\n\x1b[31m\x7f", "\\t\\r\\n\\x1b[31m\\x7f"},
        {"bad \xff\xc3 end \xc3", "bad \\xff\\xc3 end \\xc3"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a lone surrogate is no UTF-8
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(printable(in), out);
    }
    // Error messages pass the command word through printable, so the escape byte shows as \x1b
    // instead of reaching the terminal raw.
    EXPECT_EQ(*parseCommand("fly\x1b away").error, "unknown command 'fly\\x1b'");
}

TEST(ConsoleCommand, LongTextIsShownCutWithItsLength) {
    EXPECT_EQ(shortened(std::string(kLongestEcho, 'a')), std::string(kLongestEcho, 'a'));
    // Text longer than kLongestEcho is cut to that many bytes, and the suffix gives the original
    // length: 70000 'a' give kLongestEcho 'a' plus "... (70000 bytes)".
    EXPECT_EQ(shortened(std::string(70000, 'a')), std::string(kLongestEcho, 'a') + "... (70000 bytes)");
    // The cut never falls inside a character, and what is shown is still escaped.
    const std::string accented = std::string(kLongestEcho - 1, '\t') + "\xc3\xa9" + "tail";
    std::string tabs;
    // i + 1 < kLongestEcho runs kLongestEcho - 1 times, once for each tab kept before the cut.
    for (size_t i = 0; i + 1 < kLongestEcho; ++i)
        tabs += "\\t";
    EXPECT_EQ(shortened(accented), tabs + "... (" + std::to_string(accented.size()) + " bytes)");
}

} // namespace
} // namespace console
