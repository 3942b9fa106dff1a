// The event model: which attributes an event keeps and the console lines of the ones it refuses, the four
// kinds of event and their dictionary forms, and the twelve predefined factories.

#include "event_kit/ZDAAttributeDictionary.hpp"
#include "event_kit/ZDAEvent.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAVedudoduAnalyticsBridge.hpp"
#include "event_kit/ZDAWriteEventOperation.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/foundation/String.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>

namespace {

using plat::Decimal;
using plat::Dictionary;
using plat::Value;

// Counts matches that may overlap, because each new search starts one past the previous match:
// "aa" is found twice in "aaa", at 0 and at 1.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ZDAAttributes, KeepsAtMostTwentyOneEntriesInOrder) {
    plat::sim::ConsoleCapture console;
    Dictionary many;
    // Twenty-five entries, k0 to k24, are offered in order. Only the first twenty-one (k0 to k20)
    // are kept, so k21 to k24 give the four refusal lines.
    for (int i = 0; i < 25; ++i) {
        many.set("k" + std::to_string(i), Value(int64_t(i)));
    }
    ZDAAttributeDictionary attributes(many);
    const Dictionary& kept = attributes.dictionaryRepresentation();
    ASSERT_EQ(kept.size(), 21u);
    EXPECT_TRUE(kept.contains("k20"));
    EXPECT_FALSE(kept.contains("k21"));
    EXPECT_EQ(occurrences(console.nslog(), "[Zuvidir] Maximum number of Event attributes exceeded. Ignoring entry "),
              4u);
    // A refusal line names the entry as key:value, so the last refused entry reads k24:24.
    EXPECT_NE(console.nslog().find("Ignoring entry k24:24"), std::string::npos);

    // Full: even a new value for a key already held is refused.
    attributes.addAttribute(Value("x"), Value("k0"));
    // addAttribute takes the value first and the key second. The held k0 still reads 0 after "x"
    // was offered, so a full dictionary does not overwrite existing keys either.
    EXPECT_EQ(attributes.dictionaryRepresentation().find("k0")->asInt64(), 0);
}

TEST(ZDAAttributes, AcceptanceTable) {
    // These lengths sit on both sides of the 100-character limit. A key of exactly 100 units is
    // kept, one of 101 is cut back to the first 100, and a 150-character value is cut to 100.
    const std::string key100(100, 'a');
    const std::string value150(150, 'v');
    // An empty optional value or key stands for a nil argument. An empty stored means the
    // dictionary must stay empty, and a null line means the console must stay silent.
    struct Case {
        const char* what;
        std::optional<Value> value;
        std::optional<Value> key;
        std::optional<std::pair<std::string, Value>> stored; // none: nothing stored
        const char* line;                                     // the console line expected, or nullptr
    } cases[] = {
        {"string", Value("s"), Value("k"), {{"k", Value("s")}}, nullptr},
        {"number", Value(2.5), Value("k"), {{"k", Value(2.5)}}, nullptr},
        {"bool counts as number", Value(true), Value("k"), {{"k", Value(true)}}, nullptr},
        {"nil value", std::nullopt, Value("k"), std::nullopt, nullptr},
        {"nil key", Value("s"), std::nullopt, std::nullopt, nullptr},
        {"NaN dropped", Value(std::numeric_limits<double>::quiet_NaN()), Value("k"), std::nullopt, nullptr},
        {"infinity refused", Value(std::numeric_limits<double>::infinity()), Value("k"), std::nullopt,
         "[Zuvidir] Event attribute values must be finite numbers. Ignoring entry k:inf"},
        {"minus infinity refused", Value(-std::numeric_limits<float>::infinity()), Value("k"), std::nullopt,
         "[Zuvidir] Event attribute values must be finite numbers. Ignoring entry k:-inf"},
        {"array value", Value(plat::Array{Value(1)}), Value("k"), std::nullopt,
         "[Zuvidir] Event attribute values must be of type NSString or NSNumber. Ignoring entry k:"},
        {"null value", Value(), Value("k"), std::nullopt,
         "[Zuvidir] Event attribute values must be of type NSString or NSNumber. Ignoring entry k:<null>"},
        {"number key", Value("s"), Value(int64_t(7)), std::nullopt,
         "[Zuvidir] Event attribute keys must be of type NSString. Ignoring entry 7:s"},
        {"100-unit key kept", Value("s"), Value(key100), {{key100, Value("s")}}, nullptr},
        {"101-unit key cut", Value("s"), Value(key100 + "b"), {{key100, Value("s")}},
         "[Zuvidir] Maximum length for an Event attributes exceeded. Truncating to 100 characters."},
        {"long value cut", Value(value150), Value("k"), {{"k", Value(std::string(100, 'v'))}},
         "[Zuvidir] Maximum length for an Event attributes exceeded. Truncating to 100 characters."},
    };
    // Each case opens its own capture and clears the captured buffer, so lines from earlier cases
    // cannot satisfy or spoil this case's checks.
    for (const auto& c : cases) {
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        ZDAAttributeDictionary attributes;
        attributes.addAttribute(c.value, c.key);
        const Dictionary& d = attributes.dictionaryRepresentation();
        // Each case adds one attribute to a fresh dictionary, so a stored case must hold exactly
        // that one entry, and begin() is it.
        if (c.stored) {
            ASSERT_EQ(d.size(), 1u) << c.what;
            EXPECT_EQ(d.begin()->first, c.stored->first) << c.what;
            EXPECT_EQ(d.begin()->second, c.stored->second) << c.what;
        } else {
            EXPECT_TRUE(d.empty()) << c.what;
        }
        // An expected line must appear and must be the only "[Zuvidir]" line, so a truncation logs
        // once, not once for the key and once for the value. Otherwise the console must be empty:
        // nil keys, nil values and NaN are dropped silently, unlike infinity.
        if (c.line) {
            EXPECT_NE(console.nslog().find(c.line), std::string::npos) << c.what << ": " << console.nslog();
            EXPECT_EQ(occurrences(console.nslog(), "[Zuvidir]"), 1u) << c.what;
        } else {
            EXPECT_EQ(console.nslog(), "") << c.what;
        }
    }
}

// A NaN offered for a key already holding 3 does not leave the 3 in place. The key disappears
// entirely.
TEST(ZDAAttributes, NaNReplacesAnEarlierValueByRemovingIt) {
    ZDAAttributeDictionary attributes;
    attributes.addAttribute(Value(int64_t(3)), Value("score"));
    attributes.addAttribute(Value(std::nan("")), Value("score"));
    EXPECT_FALSE(attributes.dictionaryRepresentation().contains("score"));
}

// A price keeps every digit in the log, as a JSON number however large or fine it is, and the analytics bridge reads it back.
TEST(ZDAAttributes, PricesKeepTheirDigitsInTheLog) {
    // Prices are logged in micros, that is, multiplied by 10^6. For example, 2.5 becomes 2500000
    // and -3 becomes -3000000. Digits beyond the micro keep their place as a fraction: 0.1234567
    // becomes 123456.7. The 1e100 case expects a 1 followed by 106 zeros, written out in groups of
    // ten.
    struct Case {
        const char* price;
        const char* logged; // the "item_price" member of the log line's payload
    } cases[] = {
        {"2.5", "\"item_price\":2500000"},
        {"12345678901234.567891", "\"item_price\":12345678901234567891"},
        {"98765432109876543210.5", "\"item_price\":98765432109876543210500000"},
        {"123456789012.3456789", "\"item_price\":123456789012345678.9"},
        {"1e100", "\"item_price\":1" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000"
                  "0000000000" "0000000000" "0000000000" "0000000000" "0000000000" "000000"},
        {"-1234567890123456789012345.000001", "\"item_price\":-1234567890123456789012345000001"},
        {"0.1234567", "\"item_price\":123456.7"},
        {"-3", "\"item_price\":-3000000"},
    };
    for (const auto& c : cases) {
        // A price that fails to parse stops the loop at this case, instead of passing an empty
        // price to the factory.
        const auto price = Decimal::fromString(c.price);
        ASSERT_TRUE(price) << c.price;
        // The arguments are price, currency, success, item name, type and id, with no custom
        // attributes.
        auto event = ZDAPredefinedEvent::purchaseEventWithPrice(price, "EUR", Value(true), "n", "t", "i", std::nullopt);
        const auto line = ZDAWriteEventOperation::generateFormattedLogLineWithEvent(*event);
        ASSERT_TRUE(line) << c.price;
        // The whole number, and nothing more: the member ends right after it.
        const auto at = line->find(c.logged);
        ASSERT_NE(at, std::string::npos) << c.price << ": " << *line;
        // The character after the match must close the member. Without this, a logged number with
        // extra trailing digits would still match as a prefix.
        const char next = line->at(at + std::strlen(c.logged));
        EXPECT_TRUE(next == ',' || next == '}') << c.price << ": " << *line;
        // The bridge maps item_price to value and must turn the stored micros back into units. The
        // 2500000 stored for 2.5 has to read back as 2.5 to equal price->doubleValue().
        const auto parameters = ZDAVedudoduAnalyticsBridge::extractBaseParameterDictionaryFromPredefinedAttributes(
            event->predefinedAttributes().dictionaryRepresentation(), {{"item_price", "value"}});
        ASSERT_TRUE(parameters.find("value")) << c.price;
        EXPECT_DOUBLE_EQ(parameters.find("value")->asDouble(), price->doubleValue()) << c.price;
    }
}

// A custom attribute that no JSON can hold is refused by the rules; the event itself is still written.
TEST(ZDAAttributes, AnInfiniteAttributeIsRefusedAndItsEventWritten) {
    plat::sim::ConsoleCapture console;
    // Only the finite entry survives. The infinite one is refused while the line is generated, and
    // generation still succeeds.
    ZDACustomEvent event("buy", Dictionary{{"big", Value(std::numeric_limits<double>::infinity())},
                                           {"n", Value(int64_t(1))}});
    const auto line = ZDAWriteEventOperation::generateFormattedLogLineWithEvent(event);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"custom_attributes\":{\"n\":1}"), std::string::npos) << *line;
    EXPECT_NE(console.nslog().find("[Zuvidir] Event attribute values must be finite numbers. Ignoring entry big:inf"),
              std::string::npos);
}

// Text that is not UTF-8 cannot go into the log's JSON: the attribute (or the custom event's name) holding it
// is refused with its console line, and the event is written with everything else.
TEST(ZDAAttributes, TextThatIsNotUTF8IsRefusedAndItsEventWritten) {
    // A lone 0xE9 byte with no continuation bytes after it is not valid UTF-8.
    const std::string bad = "caf\xe9";
    struct Case {
        const char* what;
        // Each event is built inside the loop, after the capture is opened, so lines logged while
        // constructing it (as for a bad custom event name) are captured.
        std::function<std::shared_ptr<const ZDAEvent>()> make;
        const char* logged;  // a part of the written line
        const char* missing; // a part that must not be there
        const char* console;
    } cases[] = {
        {"a key",
         [&] {
             return std::make_shared<const ZDACustomEvent>("buy", Dictionary{{bad, Value("x")}, {"n", Value(1)}});
         },
         "\"custom_attributes\":{\"n\":1}", "caf", "keys and values must be UTF-8 text"},
        {"a text value",
         [&] {
             return std::make_shared<const ZDACustomEvent>("buy", Dictionary{{"k", Value(bad)}, {"n", Value(1)}});
         },
         "\"custom_attributes\":{\"n\":1}", "caf", "keys and values must be UTF-8 text"},
        {"a predefined attribute",
         [&] { return ZDAPredefinedEvent::searchEventWithQuery(bad, std::nullopt); },
         "\"predefined_attributes\":{}", "caf", "keys and values must be UTF-8 text"},
        {"a custom event's name",
         [&] { return std::make_shared<const ZDACustomEvent>(bad, Dictionary{{"n", Value(1)}}); },
         "\"custom_attributes\":{\"n\":1}", "custom_type", "Event names must be UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::sim::ConsoleCapture console;
        const auto event = c.make();
        const auto line = ZDAWriteEventOperation::generateFormattedLogLineWithEvent(*event);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(c.logged), std::string::npos) << *line;
        // "caf" must not appear anywhere in the written line, neither raw nor escaped.
        EXPECT_EQ(line->find(c.missing), std::string::npos) << *line;
        EXPECT_NE(console.nslog().find(c.console), std::string::npos) << console.nslog();
    }
}

// A refusal line shows the caller's bytes escaped, as the device's own lines do: one line of text that a
// reader decoding strictly can read, whatever the refused key, value or name held.
TEST(ZDAAttributes, RefusedBytesAreShownEscapedOnOneLine) {
    // Both the invalid byte and the newline must be escaped as \xe9 and \n. Otherwise the refusal
    // would be invalid UTF-8 and would span two lines.
    const std::string bad = "caf\xe9\nnext";
    Dictionary full;
    // Twenty-one entries is the maximum, so any further new key is refused for count, whatever its
    // bytes.
    for (int i = 0; i < 21; ++i) {
        full.set("k" + std::to_string(i), Value(int64_t(i)));
    }
    struct Case {
        const char* what;
        std::function<void()> refuse;
        const char* line; // the expected line, as it reads after the time stamp
    } cases[] = {
        {"a key that is not UTF-8", [&] { ZDAAttributeDictionary().addAttribute(Value("x"), Value(bad)); },
         "[Zuvidir] Event attribute keys and values must be UTF-8 text. Ignoring entry caf\\xe9\\nnext:x"},
        {"a value that is not UTF-8", [&] { ZDAAttributeDictionary().addAttribute(Value(bad), Value("k")); },
         "[Zuvidir] Event attribute keys and values must be UTF-8 text. Ignoring entry k:caf\\xe9\\nnext"},
        {"a key of another type beside such a value",
         [&] { ZDAAttributeDictionary().addAttribute(Value(bad), Value(int64_t(7))); },
         "[Zuvidir] Event attribute keys must be of type NSString. Ignoring entry 7:caf\\xe9\\nnext"},
        {"one entry too many",
         [&] {
             ZDAAttributeDictionary attributes(full);
             attributes.addAttribute(Value("v"), Value(bad));
         },
         "[Zuvidir] Maximum number of Event attributes exceeded. Ignoring entry caf\\xe9\\nnext:v"},
        {"a custom event's name", [&] { (void)ZDACustomEvent(bad, std::nullopt); },
         "[Zuvidir] Event names must be UTF-8 text. Ignoring event name caf\\xe9\\nnext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        c.refuse();
        const std::string out = console.nslog();
        EXPECT_TRUE(plat::String::isValidUTF8(out)) << out;
        // Exactly one newline means a single line with its terminator. The expected text must
        // follow the "] " that closes the time stamp and must end the line.
        EXPECT_EQ(occurrences(out, "\n"), 1u) << "one line: " << out;
        EXPECT_NE(out.find(std::string("] ") + c.line + "\n"), std::string::npos) << out;
    }

    // The kit's debug lines carry what callers gave too (the bridge logs custom attributes as given).
    plat::sim::ConsoleCapture console;
    // Debug mode is switched on only around this call and then switched off, so later tests do not
    // get debug lines. Both %@ arguments, the string and the dictionary holding the bad value, are
    // filled into the line, and the bad bytes must come out escaped.
    ZDALogger::sharedLogger().setDebugMode(true);
    ZDALogger::sharedLogger().log("Logging custom event to Vedudodu. <%@\n%@>", std::string("buy"),
                                  Value(Dictionary{{"k", Value(bad)}}));
    ZDALogger::sharedLogger().setDebugMode(false);
    EXPECT_TRUE(plat::String::isValidUTF8(console.nslog())) << console.nslog();
    EXPECT_NE(console.nslog().find("caf\\xe9"), std::string::npos) << console.nslog();
}

TEST(ZDAAttributes, SuccessFlagsAndPrices) {
    // An absent flag stays absent. Any number maps to text: zero gives "false", and every nonzero
    // value (true, 5) gives "true".
    EXPECT_FALSE(ZDAAttributeDictionary::serializeSuccess(std::nullopt));
    EXPECT_EQ(ZDAAttributeDictionary::serializeSuccess(Value(int64_t(0))), Value("false"));
    EXPECT_EQ(ZDAAttributeDictionary::serializeSuccess(Value(true)), Value("true"));
    EXPECT_EQ(ZDAAttributeDictionary::serializeSuccess(Value(int64_t(5))), Value("true"));

    plat::sim::ConsoleCapture console;
    EXPECT_FALSE(ZDAAttributeDictionary::serializePriceToMicros(std::nullopt));
    // Micros are the price times 10^6, for example 2.5 gives 2500000 and 0.1 gives 100000.
    EXPECT_EQ(ZDAAttributeDictionary::serializePriceToMicros(Decimal::fromString("2.5")), Value(int64_t(2500000)));
    EXPECT_EQ(ZDAAttributeDictionary::serializePriceToMicros(Decimal::fromString("0.1")), Value(int64_t(100000)));
    // The limit is the largest Decimal shifted down six places, the biggest price whose micros
    // still fit. It is accepted without any console line.
    const Decimal limit = *Decimal::maximum().multiplyingByPowerOf10(-6);
    EXPECT_TRUE(ZDAAttributeDictionary::serializePriceToMicros(limit)) << "the limit itself is accepted";
    EXPECT_EQ(console.nslog(), "");
    // Ten times the limit is refused, and the line shows the price's own description.
    const Decimal over = *limit.multiplyingByPowerOf10(1);
    EXPECT_FALSE(ZDAAttributeDictionary::serializePriceToMicros(over));
    EXPECT_NE(console.nslog().find("[Zuvidir] Maximum value for a price attribute exceeded. Ignoring price attribute "
                                   "with value: " +
                                   over.description()),
              std::string::npos);
}

TEST(ZDAPredefinedEvents, AttributeRulesOfTheFactories) {
    auto purchase = ZDAPredefinedEvent::purchaseEventWithPrice(std::nullopt, "EUR", std::nullopt, "Hat", "wear", "h1",
                                                               std::nullopt);
    const Dictionary& p = purchase->predefinedAttributes().dictionaryRepresentation();
    // An absent price or success flag leaves its key out rather than storing a null. Passing no
    // custom attributes gives an empty dictionary.
    EXPECT_FALSE(p.contains("item_price"));
    EXPECT_FALSE(p.contains("success"));
    EXPECT_TRUE(purchase->customAttributes().dictionaryRepresentation().empty());

    auto paid = ZDAPredefinedEvent::purchaseEventWithPrice(Decimal::fromString("2.5"), "EUR", Value(int64_t(0)),
                                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // 2.5 is stored as 2500000 micros, and a success of 0 becomes the text "false".
    EXPECT_EQ(*paid->predefinedAttributes().dictionaryRepresentation().find("item_price"), Value(int64_t(2500000)));
    EXPECT_EQ(*paid->predefinedAttributes().dictionaryRepresentation().find("success"), Value("false"));

    plat::sim::ConsoleCapture console;
    // Decimal's maximum is far over the price limit. Only item_price is dropped, and the other
    // four keys stay: currency, item name, type and id.
    auto expensive = ZDAPredefinedEvent::addToCartEventWithPrice(Decimal::maximum(), "EUR", "x", "y", "z", std::nullopt);
    EXPECT_FALSE(expensive->predefinedAttributes().dictionaryRepresentation().contains("item_price"));
    EXPECT_EQ(expensive->predefinedAttributes().dictionaryRepresentation().size(), 4u) << "only the price is dropped";
    EXPECT_EQ(occurrences(console.nslog(), "Maximum value for a price attribute exceeded"), 1u);

    // A NaN score is left out silently, while the other attributes are kept.
    auto level = ZDAPredefinedEvent::levelEndEventWithLevelName("1", Value(std::nan("")), Value(true), std::nullopt);
    EXPECT_FALSE(level->predefinedAttributes().dictionaryRepresentation().contains("score"));
}

TEST(ZDAPredefinedEvents, TheTwelveFactories) {
    using E = ZDAPredefinedEvent;
    // The same custom dictionary goes to every factory, so each event's custom_attributes must
    // equal it exactly.
    const Dictionary custom{{"c", Value("v")}};
    const auto n = Value(int64_t(4));
    const auto price = Decimal::fromString("1.25");
    struct Case {
        E::Ptr event;
        const char* type;
        // Keys are compared as ordered vectors, so each factory must add its attributes in exactly
        // this order.
        std::vector<std::string> keys;
    } cases[] = {
        {E::signUpEventWithMethod("m", Value(true), custom), "sign_up", {"method", "success"}},
        {E::loginEventWithMethod("m", Value(true), custom), "login", {"method", "success"}},
        {E::shareEventWithMethod("m", "n", "t", "i", custom), "share", {"method", "content_name", "content_type", "content_id"}},
        {E::inviteEventWithMethod("m", custom), "invite", {"method"}},
        {E::purchaseEventWithPrice(price, "EUR", Value(true), "n", "t", "i", custom), "purchase",
         {"item_price", "currency", "success", "item_name", "item_type", "item_id"}},
        {E::levelStartEventWithLevelName("l", custom), "level_start", {"level_name"}},
        {E::levelEndEventWithLevelName("l", n, Value(false), custom), "level_end", {"level_name", "score", "success"}},
        {E::addToCartEventWithPrice(price, "EUR", "n", "t", "i", custom), "add_to_cart",
         {"item_price", "currency", "item_name", "item_type", "item_id"}},
        {E::startCheckoutEventWithPrice(price, "EUR", n, custom), "start_checkout", {"total_price", "currency", "item_count"}},
        {E::ratingEventWithRating(n, "n", "t", "i", custom), "rating", {"rating", "content_name", "content_type", "content_id"}},
        {E::contentViewEventWithName("n", "t", "i", custom), "content_view", {"content_name", "content_type", "content_id"}},
        {E::searchEventWithQuery("q", custom), "search", {"query"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event->predefinedEventName(), c.type);
        // Every predefined event reports the generic name "predefined", and its specific kind
        // comes from predefinedEventName().
        EXPECT_EQ(c.event->name(), "predefined");
        EXPECT_EQ(c.event->predefinedAttributes().dictionaryRepresentation().keys(), c.keys) << c.type;
        const Dictionary d = c.event->dictionaryRepresentation();
        // A predefined event's dictionary has four members in this order: the identifier, the
        // kind, the custom attributes, and the predefined attributes.
        EXPECT_EQ(d.keys(), (std::vector<std::string>{"eventId", "predefined_type", "custom_attributes",
                                                      "predefined_attributes"}));
        EXPECT_EQ(*d.find("predefined_type"), Value(c.type));
        EXPECT_EQ(*d.find("eventId"), Value(c.event->identifier()));
        EXPECT_EQ(*d.find("custom_attributes"), Value(custom));
        EXPECT_FALSE(c.event->triggersFlush());
    }
    // Case 10 is content_view. Its description is the kind, then the predefined and the custom
    // dictionaries' descriptions, separated by newlines inside angle brackets.
    EXPECT_EQ(cases[10].event->description(),
              "<ZDAPredefinedEvent: content_view\n" +
                  Value(cases[10].event->predefinedAttributes().dictionaryRepresentation()).description() + "\n" +
                  Value(custom).description() + ">");
}

TEST(ZDAEvents, IdentityAndTimeOfCreation) {
    // A fixed wall clock and a seeded random source make both the timestamp and the identifier
    // reproducible.
    plat::Virtual::setWall(1000.25);
    plat::Random::seed(7);
    ZDACustomEvent a("a", std::nullopt);
    ZDACustomEvent b("b", std::nullopt);
    // Identifiers are uppercase hexadecimal in 8-4-4-4-12 groups.
    EXPECT_TRUE(std::regex_match(a.identifier(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << a.identifier();
    EXPECT_NE(a.identifier(), b.identifier());
    // The timestamp is the wall time at creation, here 1000.25.
    EXPECT_EQ(a.timestamp().timeIntervalSince1970(), 1000.25);
    plat::Random::seed(7);
    // Reseeding with 7 makes the next event draw the same identifier as a, the first drawn after
    // the earlier seeding, while b, drawn second, differs.
    EXPECT_EQ(ZDACustomEvent("c", std::nullopt).identifier(), a.identifier()) << "a seeded draw fixes the identifier";
}

TEST(ZDAEvents, CustomEventsApplyTheRulesWhenRepresented) {
    plat::sim::ConsoleCapture console;
    // The array value breaks the attribute rules but logs nothing yet. Custom attributes are only
    // checked when the event is represented.
    ZDACustomEvent event("buy", Dictionary{{"list", Value(plat::Array{})}, {"ok", Value("yes")}});
    EXPECT_EQ(console.nslog(), "") << "nothing is checked at creation";
    const Dictionary d = event.dictionaryRepresentation();
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"eventId", "custom_type", "custom_attributes"}));
    EXPECT_EQ(*d.find("custom_attributes"), Value(Dictionary{{"ok", Value("yes")}}));
    // The refused array is logged on every call to dictionaryRepresentation(), so the count grows
    // by one per call.
    EXPECT_EQ(occurrences(console.nslog(), "must be of type NSString or NSNumber"), 1u);
    (void)event.dictionaryRepresentation();
    EXPECT_EQ(occurrences(console.nslog(), "must be of type NSString or NSNumber"), 2u) << "again at each representation";
    EXPECT_EQ(event.name(), "custom");

    ZDACustomEvent empty("e", std::nullopt);
    EXPECT_EQ(*empty.dictionaryRepresentation().find("custom_attributes"), Value(Dictionary{}));
    // An event with no attributes describes them as an empty dictionary, "{\n}".
    EXPECT_EQ(empty.description(), "<ZDACustomEvent: e\n{\n}>");

    ZDACustomEvent unnamed(std::nullopt, std::nullopt);
    // A nil name leaves custom_type out of the dictionary and is described as "(null)".
    EXPECT_FALSE(unnamed.dictionaryRepresentation().contains("custom_type"));
    EXPECT_EQ(unnamed.description(), "<ZDACustomEvent: (null)\n{\n}>");
}

TEST(ZDAEvents, LifecycleNamesAndFlushes) {
    struct Case {
        const char* notification;
        const char* name;
        bool flushes;
    } cases[] = {
        {"UIApplicationWillTerminateNotification", "app_terminated", false},
        {"UIApplicationDidReceiveMemoryWarningNotification", "app_memory_warning", false},
        {"UIApplicationWillEnterForegroundNotification", "app_entered_foreground", false},
        {"UIApplicationDidEnterBackgroundNotification", "app_entered_background", false},
        {"UIApplicationWillResignActiveNotification", "app_became_inactive", true},
        {"UIApplicationDidBecomeActiveNotification", "app_became_active", true},
        {"SomethingElse", "unknown-notification", false},
    };
    // Six notifications are mapped. Any other notification name gives "unknown-notification".
    EXPECT_EQ(ZDALifecycleEvent::notificationNameMap().size(), 6u);
    for (const auto& c : cases) {
        // Among notification events, only becoming inactive and becoming active trigger a flush.
        // Each dictionary holds the identifier alone.
        auto event = ZDALifecycleEvent::eventWithNotification(plat::Notification{c.notification, nullptr, {}});
        EXPECT_EQ(event->name(), c.name);
        EXPECT_EQ(event->triggersFlush(), c.flushes) << c.name;
        EXPECT_EQ(event->dictionaryRepresentation(), (Dictionary{{"eventId", Value(event->identifier())}}));
    }
    EXPECT_EQ(ZDALifecycleEvent::installEvent()->name(), "app_installed");
    // The install event triggers a flush, while the launch event does not.
    EXPECT_TRUE(ZDALifecycleEvent::installEvent()->triggersFlush());
    EXPECT_EQ(ZDALifecycleEvent::appLaunchedEvent()->name(), "app_launched");
    EXPECT_FALSE(ZDALifecycleEvent::appLaunchedEvent()->triggersFlush());
}

TEST(ZDAEvents, CrashEventsCarryTheCrashTimeAndState) {
    // The wall clock is set to 5000, yet the timestamp must read 1234.5, so a crash event takes
    // its time from the crash date and not from the clock.
    plat::Virtual::setWall(5000);
    const plat::Date crashed(1234.5);
    for (auto [state, word] : std::vector<std::pair<uint64_t, const char*>>{
             {0, "unknown"}, {1, "foreground"}, {2, "background"}, {3, "unknown"}}) {
        ZDACrashEvent event(crashed, state);
        EXPECT_EQ(event.name(), "app_crashed");
        EXPECT_EQ(event.timestamp().timeIntervalSince1970(), 1234.5);
        EXPECT_EQ(event.dictionaryRepresentation(),
                  (Dictionary{{"eventId", Value(event.identifier())}, {"crash_state", Value(word)}}));
    }
}

} // namespace
