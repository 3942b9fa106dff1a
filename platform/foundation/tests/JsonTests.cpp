/*
 * Checks JSONSerialization's reading and writing of Value trees. The helpers set the shared
 * expectations: parse asserts success, write requires the string and data outputs to be identical,
 * expectReadError and expectWriteError require codes 3840 and 3852 with a debug description, and
 * expectSameValue compares kinds and key order as well as values. The reading tests cover exact
 * integers, fragments, the 512-level nesting bound, huge numbers, byte-order marks and UTF-16 and
 * UTF-32 input, and require a plain reader and the full parser to agree. The writing tests cover
 * escapes, pretty printing, UTF-16 key sorting, unwritable values and round trips.
 */
#include "platform/foundation/Json.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using plat::Array;
using plat::Data;
using plat::Dictionary;
using plat::JSONSerialization;
using plat::Value;

namespace {

// On failure the error is recorded and a default Value is returned, so the test carries on instead
// of dereferencing an error.
Value parse(std::string_view text, unsigned options = 0) {
    auto r = JSONSerialization::jsonObject(text, options);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().description());
    return r.ok() ? *r : Value();
}

// The text written; the bytes written for a body are that text's, byte for byte.
std::string write(const Value& v, unsigned options = 0) {
    auto r = JSONSerialization::string(v, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description());
    // Both entry points run with the same options, and the bytes must equal the text, so neither
    // output can drift from the other.
    auto bytes = JSONSerialization::data(v, options);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().description());
    if (r.ok() && bytes.ok()) {
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *r);
    }
    return r.ok() ? *r : std::string();
}

// Every read failure must be in NSCocoaErrorDomain with code 3840 and carry a debug description.
void expectReadError(std::string_view text, unsigned options = 0) {
    auto r = JSONSerialization::jsonObject(text, options);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().domain, plat::NSCocoaErrorDomain);
    EXPECT_EQ(r.error().code, 3840);
    ASSERT_NE(r.error().userInfoValue(plat::NSDebugDescriptionErrorKey), nullptr);
}

void expectWriteError(const Value& v, unsigned options = 0) {
    auto r = JSONSerialization::data(v, options);
    ASSERT_FALSE(r.ok()) << v.description();
    EXPECT_EQ(r.error().code, 3852);
    EXPECT_NE(r.error().userInfoValue(plat::NSDebugDescriptionErrorKey), nullptr);
    auto text = JSONSerialization::string(v, options);
    ASSERT_FALSE(text.ok()) << v.description();
    // Both entry points must fail with the same description.
    EXPECT_EQ(text.error().description(), r.error().description());
}

// Values of the same kinds, in the same order, with the same keys: a parser that read 1 as a signed and
// another as an unsigned integer differ here, though their values compare equal.
void expectSameValue(const Value& a, const Value& b, const std::string& where) {
    // Kinds are compared before values, so a 1 read as signed in one tree and as unsigned in the
    // other fails here.
    ASSERT_EQ(a.kind(), b.kind()) << where;
    ASSERT_EQ(a, b) << where;
    if (a.isArray()) {
        for (size_t i = 0; i < a.asArray().size(); ++i)
            expectSameValue(a.asArray()[i], b.asArray()[i], where + "[" + std::to_string(i) + "]");
    } else if (a.isDictionary()) {
        // Dictionaries are walked in iteration order key by key, so the same pairs in another
        // order fail. The walk relies on ASSERT_EQ above having already shown that the sizes
        // match.
        auto other = b.asDictionary().begin();
        for (const auto& [key, value] : a.asDictionary()) {
            ASSERT_EQ(key, other->first) << where;
            expectSameValue(value, other->second, where + "." + key);
            ++other;
        }
    }
}

} // namespace

TEST(Json, ReadsNumbersExactlyAndKeepsKinds) {
    // 18446744073709551615 is above INT64_MAX, so it reads as UInt, while INT64_MIN still reads as
    // a signed integer.
    Value v = parse(
        R"([9223372036854775807, -9223372036854775808, 18446744073709551615, 1.5, 1e2, 0, -0, true, null])");
    const Array& a = v.asArray();
    EXPECT_EQ(a[0].asInt64(), INT64_MAX);
    EXPECT_EQ(a[1].asInt64(), INT64_MIN);
    EXPECT_EQ(a[2].kind(), Value::Kind::UInt);
    EXPECT_EQ(a[2].asUInt64(), UINT64_MAX);
    EXPECT_TRUE(a[3].isFloatingPoint());
    EXPECT_TRUE(a[4].isFloatingPoint()); // an exponent makes a double
    EXPECT_EQ(a[4].asDouble(), 100.0);
    EXPECT_TRUE(a[5].isInteger());
    EXPECT_TRUE(a[7].isBool());
    EXPECT_TRUE(a[8].isNull());
}

// Short answers of plain JSON are read without the full parser. Led by a byte-order mark, the same text
// goes through the full parser: both readings must agree, in the values and their kinds, and in failing.
TEST(Json, PlainTextReadsAsTheFullParserReadsIt) {
    // The list includes texts that must fail and bare fragments, which must fail without the
    // option and succeed with it, in both readers alike.
    const std::string texts[] = {
        R"({"ok":true})",
        R"( { "a" : [ 1 , -2 , 0 , -0 , null , false ] ,"b":{},"c":[] } )",
        "\t[\r\n\"x y/z\", {\"k\": {\"n\": {\"m\": [[[]]]}}}]\n",
        R"({"a":1,"b":2,"a":3})",
        R"([999999999999999999, -999999999999999999, 1000000000000000000, -1000000000000000000])",
        R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
        R"([1.5, 1e2, 0.0, -0.5, 2E-3])",
        R"({"esc":"a\"b\\c\u00e9\n"})",
        "{\"utf8\":\"caf\xC3\xA9\"}",
        "[01]", "[-]", "[- 1]", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[tru]", "[nul]",
        "[true false]", "[1] x", "[1]]", "{\"a\":[1}", "[\"open", "[\"a\nb\"]", "[\"\xff\"]", "{1:2}",
        "\"x\"", "12", "-3", "true", "null", "[]", "{}", "[[", "]", std::string("[\0]", 3),
    };
    // The byte-order mark sends the same text through the full parser.
    const std::string bom = "\xEF\xBB\xBF";
    for (const unsigned options : {0u, unsigned(JSONSerialization::ReadingFragmentsAllowed)}) {
        for (const std::string& text : texts) {
            const auto plain = JSONSerialization::jsonObject(text, options);
            const auto full = JSONSerialization::jsonObject(bom + text, options);
            ASSERT_EQ(plain.ok(), full.ok()) << text << " options " << options;
            if (plain.ok())
                expectSameValue(*plain, *full, text);
            else
                EXPECT_EQ(plain.error().code, 3840) << text;
        }
    }
    // Deeper than the plain reader goes, and at the depth bound.
    for (const int depth : {31, 32, 33, 100, 512, 513}) {
        // 512 levels pass and 513 fail, so both readers must reject the same deep texts.
        const std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
        const auto plain = JSONSerialization::jsonObject(text);
        const auto full = JSONSerialization::jsonObject(bom + text);
        ASSERT_EQ(plain.ok(), full.ok()) << depth;
        if (plain.ok())
            expectSameValue(*plain, *full, std::to_string(depth));
    }
}

TEST(Json, DuplicateKeysLastWinsInFirstPosition) {
    // The later value wins, but the key keeps its first position: the size stays 2 and "a" is
    // written before "b".
    Value v = parse(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["a"].asInt64(), 3);
    EXPECT_EQ(write(v), R"({"a":3,"b":2})");
}

TEST(Json, FragmentsOnlyWithTheOption) {
    for (const char* text : {"\"x\"", "12", "true", "null"}) {
        expectReadError(text);
        parse(text, JSONSerialization::ReadingFragmentsAllowed);
    }
    expectWriteError(Value("x"));
    // A slash is escaped as "\/" unless the option in WritesCompactWithEscapes turns that off.
    EXPECT_EQ(write(Value("x/y"), JSONSerialization::WritingFragmentsAllowed), R"("x\/y")");
    EXPECT_EQ(write(Value(3), JSONSerialization::WritingFragmentsAllowed), "3");
}

TEST(Json, RejectsBadInputWithError3840) {
    const char* cases[] = {
        "",
        "   ",
        "[1,]",
        "{\"a\" 1}",
        "[1] x",
        "{'a':1}",
        "[1e999999]",
        "[\"\xff\"]",     // invalid UTF-8
        "[\"\xc0\xaf\"]", // overlong
        "[\"\\ud800\"]",  // lone surrogate escape
        "[NaN]",
        "[\"a\nb\"]", // raw control character in a string
        "{1:2}",
    };
    for (const char* text : cases) {
        expectReadError(text);
    }
}

TEST(Json, NestingBombFailsCleanly) {
    // A hundred thousand unclosed brackets must give an error rather than exhaust the stack.
    std::string bomb(100000, '[');
    expectReadError(bomb);
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    expectReadError(objects);
    // 512 levels are fine, 513 are not.
    std::string ok = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(JSONSerialization::jsonObject(ok).ok());
    std::string deep = std::string(513, '[') + std::string(513, ']');
    expectReadError(deep);
}

TEST(Json, HugeNumbersAreNeverAnAbort) {
    // A hundred thousand nines exceed the range of a double, so the read fails; 30 digits exceed
    // 64 bits but fit, becoming 1.2345678901234568e29; 1e-400 underflows to 0.0 rather than
    // failing.
    std::string digits = "[" + std::string(100000, '9') + "]";
    expectReadError(digits); // beyond any double
    Value big = parse("[123456789012345678901234567890]");
    EXPECT_TRUE(big.at(0).isFloatingPoint()); // beyond 64 bits: the nearest double
    EXPECT_DOUBLE_EQ(big.at(0).asDouble(), 1.2345678901234568e29);
    expectReadError("[1e400]");
    EXPECT_EQ(parse("[1e-400]").at(0).asDouble(), 0.0);
}

TEST(Json, SkipsByteOrderMark) {
    Value v = parse("\xEF\xBB\xBF{\"k\":\"v\"}");
    EXPECT_EQ(v["k"].asString(), "v");
}

namespace {

// Text in UTF-16 or UTF-32 of either byte order, with or without a byte-order mark.
std::string encodeText(std::u32string_view text, int width, bool bigEndian, bool mark) {
    std::u32string units;
    if (mark) {
        units += U'\uFEFF';
    }
    for (char32_t c : text) {
        // Characters above the 16-bit range become surrogate pairs: for U+1F600, 0x1F600 - 0x10000
        // = 0xF600, whose top bits give 0xD800 + 0x3D = 0xD83D and whose low ten bits give 0xDC00
        // + 0x200 = 0xDE00.
        if (width == 2 && c >= 0x10000) {
            units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += c;
        }
    }
    std::string out;
    for (char32_t u : units) {
        for (int b = 0; b < width; ++b) {
            // Big-endian emits the highest byte first: for width 2, byte 0 is shifted by 8 and
            // byte 1 by 0.
            const int shift = 8 * (bigEndian ? width - 1 - b : b);
            out += static_cast<char>((u >> shift) & 0xFF);
        }
    }
    return out;
}

} // namespace

TEST(Json, DetectsUTF16AndUTF32WithOrWithoutMark) {
    for (const int width : {2, 4}) {
        for (const bool bigEndian : {true, false}) {
            for (const bool mark : {true, false}) {
                SCOPED_TRACE(testing::Message() << "width " << width << (bigEndian ? " BE" : " LE")
                                                << (mark ? " with mark" : ""));
                const std::string object =
                    encodeText(U"{\"k\":\"v\u00e9\U0001F600\"}", width, bigEndian, mark);
                // Every encoding must decode to the same UTF-8, including the character that needs
                // a surrogate pair in UTF-16.
                EXPECT_EQ(parse(object)["k"].asString(), "v\xC3\xA9\xF0\x9F\x98\x80");
                // A one-character fragment is told apart too.
                EXPECT_EQ(parse(encodeText(U"7", width, bigEndian, mark),
                                JSONSerialization::ReadingFragmentsAllowed)
                              .asInt64(),
                          7);
            }
        }
    }
    // Cut-off units and unpaired surrogates are not text.
    expectReadError(encodeText(U"[1]", 2, false, false).substr(1));
    // After the big-endian mark comes a high surrogate followed by a unit that is not a low
    // surrogate.
    expectReadError(std::string("\xFE\xFF\xD8\x00\x00\x5B", 6));
    // A mark with nothing after it is not text.
    expectReadError(std::string("\xFF\xFE", 2));
}

TEST(Json, WritesCompactWithEscapes) {
    Value v(Dictionary{
        {"url", Value("http://a/b")},
        {"s", Value("q\"\\\b\f\n\r\t\x01\x1f\x7f é")},
        {"n", Value(Array{Value(1.0), Value(0.1), Value(-2.5e-7), Value(1e300), Value(true), Value()})}});
    EXPECT_EQ(write(v),
              "{\"url\":\"http:\\/\\/a\\/b\",\"s\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\","
              "\"n\":[1,0.1,-2.5e-07,1e+300,true,null]}");
    EXPECT_EQ(write(Value(Array{Value("a/b")}), JSONSerialization::WritingWithoutEscapingSlashes),
              R"(["a/b"])");
}

TEST(Json, PrettyPrintsWithTwoSpacesAndSpacedColons) {
    Value v(Dictionary{
        {"b", Value(Array{Value(1), Value(2)})}, {"a", Value(Dictionary{})}, {"c", Value(Array{})}});
    // Keys keep insertion order, nesting indents two more spaces per level, and empty containers
    // stay on one line.
    EXPECT_EQ(write(v, JSONSerialization::WritingPrettyPrinted),
              "{\n  \"b\" : [\n    1,\n    2\n  ],\n  \"a\" : {},\n  \"c\" : []\n}");
}

TEST(Json, SortedKeysUseUTF16Order) {
    // U+FF21 sorts after U+1F600 by code point but before it by UTF-16 unit (0xD83D).
    Value v(Dictionary{
        {"\xF0\x9F\x98\x80", Value(1)}, {"\xEF\xBC\xA1", Value(2)}, {"b", Value(3)}, {"B", Value(4)}});
    // Uppercase B (0x42) sorts before b (0x62).
    EXPECT_EQ(write(v, JSONSerialization::WritingSortedKeys),
              "{\"B\":4,\"b\":3,\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\xA1\":2}");
}

TEST(Json, UnwritableValuesGive3852) {
    // NaN, infinity, Data, Date, invalid UTF-8 and 600 levels of nesting, past the 512-level
    // bound, each fail with 3852.
    expectWriteError(Value(Array{Value(std::numeric_limits<double>::quiet_NaN())}));
    expectWriteError(Value(Array{Value(std::numeric_limits<double>::infinity())}));
    expectWriteError(Value(Array{Value(Data{1})}));
    expectWriteError(Value(Dictionary{{"d", Value(plat::Date())}}));
    expectWriteError(Value(Array{Value(std::string("\xff"))}));
    Value deep = Value(Array{});
    for (int i = 0; i < 600; ++i) {
        deep = Value(Array{deep});
    }
    expectWriteError(deep);
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(deep));
}

TEST(Json, IsValidJSONObject) {
    EXPECT_TRUE(
        JSONSerialization::isValidJSONObject(Value(Dictionary{{"a", Value(Array{Value(1), Value()})}})));
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(Value("top-level string")));
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(Value(Array{Value(NAN)})));
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(Value(Array{Value(Data{})})));
}

TEST(Json, RoundTrips) {
    const char* texts[] = {
        R"({"a":[1,-2,3.25,"x",true,false,null],"b":{"c":{}},"d":[]})",
        R"(["\u00e9\ud83d\ude00","\/"])",
        R"([18446744073709551615,-9223372036854775808,0.30000000000000004])",
    };
    for (const char* text : texts) {
        Value v = parse(text);
        // The written form must parse back equal and must be stable on a second write.
        Value again = parse(write(v));
        EXPECT_EQ(v, again) << text;
        EXPECT_EQ(write(v), write(again));
    }
    // Escapes in the input are written back as raw UTF-8.
    EXPECT_EQ(write(parse(R"(["\u00e9\ud83d\ude00"])")), "[\"\xC3\xA9\xF0\x9F\x98\x80\"]");
    // Larger than the room writing starts with, many times over.
    Array many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(Value(Dictionary{{"i", Value(i)}, {"s", Value("a/\"b\"\n")}}));
    }
    const Value big(std::move(many));
    // Five thousand pretty-printed objects, each with escapes, force the output to grow many times
    // and must still parse back equal.
    EXPECT_EQ(parse(write(big, JSONSerialization::WritingPrettyPrinted)), big);
}
