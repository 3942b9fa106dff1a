/*
 * Tests the console helpers: how debugDescription quotes and escapes, which stream print,
 * debugPrint and printDevice each write to, how printDeviceShortened escapes and cuts outside
 * text, and how an NSLog line lays out local time, zone offset, process name and pid.
 * ConsoleCapture collects standard output, standard error and NSLog output for the checks. The
 * NSLog tests set TZ and call tzset first, so the offset they expect is known.
 */
#include "platform/foundation/Console.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace plat;

namespace {

TEST(ConsoleTest, DebugDescriptionEscapesLikeTheDevice) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"it's", "\"it\\'s\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""}, // C1 control (NEL)
        {"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80",
         "\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\""}, // printable non-ASCII stays
        {"bad\xff", "\"bad\xef\xbf\xbd\""},          // not UTF-8: replacement character
    };
    for (const auto& c : cases)
        EXPECT_EQ(debugDescription(c.in), c.out) << c.in;
}

TEST(ConsoleTest, PrintsGoToStdoutAndDeviceLinesToStderr) {
    sim::ConsoleCapture capture;
    print("hello");
    debugPrint("a\"b");
    printDevice("page loaded");
    // print adds a newline, and debugPrint writes the quoted description of its text.
    EXPECT_EQ(capture.out(), "hello\n\"a\\\"b\"\n");
    EXPECT_EQ(capture.err(), "[device] page loaded\n");
    // Device lines go only to standard error, so the NSLog capture stays empty.
    EXPECT_EQ(capture.nslog(), "");
}

// Device lines that carry outside text: control bytes, stray bytes and the characters that reverse the rest of
// a line are escaped; a long text is cut at a character boundary with its length said.
TEST(ConsoleTest, DeviceTextIsEscapedAndLongTextCut) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The 250-byte case keeps 200 bytes. In the last case the two-byte é starts at byte 199 and
    // would end past 200, so the cut falls before it at 199; the length counts the whole input,
    // 199 + 2 + 60000 = 60201.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\tb\x1b[2J\xff", "a\\tb\\x1b[2J\\xff"},
        {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},           // RIGHT-TO-LEFT OVERRIDE
        {"\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f", "\\u2066x\\u2069\\u061c\\u200f"}, // isolates, marks
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"}, // other text stays
        {std::string(250, 'x'), std::string(200, 'x') + "... (250 bytes)"},
        {std::string(199, 'x') + "\xc3\xa9" + std::string(60000, 'y'), std::string(199, 'x') + "... (60201 bytes)"},
    };
    sim::ConsoleCapture capture;
    for (const auto& c : cases) {
        // The capture keeps growing across cases, so only the part this call added is compared.
        const size_t before = capture.err().size();
        printDeviceShortened(c.in);
        EXPECT_EQ(capture.err().substr(before), "[device] " + c.out + "\n") << c.in.substr(0, 40);
        // Each expected output must stay unchanged under printable, so text is never escaped
        // twice.
        EXPECT_EQ(String::printable(c.out), c.out) << "printable text stays the same";
    }
}

TEST(ConsoleTest, NSLogLineShape) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A fixed process name lets the "name[pid:" part be matched exactly.
    ProcessInfo::processInfo().setProcessName("portal-app");
    // The .25 fraction is written with six digits, as .250000, and UTC gives the +0000 offset.
    std::string line = nslogLine("started 5", 1700000000.25);
    std::string expectedStart =
        "2023-11-14 22:13:20.250000+0000 portal-app[" + std::to_string(::getpid()) + ":";
    EXPECT_EQ(line.substr(0, expectedStart.size()), expectedStart);
    EXPECT_TRUE(line.ends_with("] started 5")) << line;

    sim::ConsoleCapture capture;
    NSLog("%@ of %d", Value("one"), 2);
    // "YYYY-MM-DD HH:MM:SS.ffffff+ZZZZ " is 32 characters; digits everywhere but the separators.
    std::string logged = capture.nslog();
    // The time prefix changes from run to run, so only its shape is checked, one character at a
    // time; '+' in the pattern accepts either sign.
    ASSERT_GT(logged.size(), 32u);
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd+dddd ";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(logged[i]))) << logged;
        else if (shape[i] == '+')
            EXPECT_TRUE(logged[i] == '+' || logged[i] == '-') << logged;
        else
            EXPECT_EQ(logged[i], shape[i]) << logged;
    }
    EXPECT_TRUE(logged.substr(32).starts_with("portal-app[" + std::to_string(::getpid()) + ":")) << logged;
    EXPECT_TRUE(logged.ends_with("] one of 2\n")) << logged;
    // NSLog lines also go to standard error, so both captures hold the same text.
    EXPECT_EQ(capture.err(), capture.nslog());
}

TEST(ConsoleTest, NSLogOffsetFollowsTheLocalZone) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The same instant in the Berlin zone reads one hour later, with a +0100 offset.
    std::string line = nslogLine("x", 1700000000.0); // winter: +0100
    EXPECT_EQ(line.substr(0, 32), "2023-11-14 23:13:20.000000+0100 ");
}

} // namespace
