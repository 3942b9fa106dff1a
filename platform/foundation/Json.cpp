/*
 * Reads JSON text into Value trees and writes Value trees back out as JSON text or bytes. Reading
 * first works out the Unicode form from a byte-order mark or from where the zero bytes fall,
 * converting UTF-16 or UTF-32 to UTF-8. Short UTF-8 texts are tried with a small reader for plain
 * JSON and, if it gives up, parsed again by nlohmann's SAX parser; both feed a ValueBuilder that
 * turns events into Values. Writing runs one Writer template over either a std::string or a
 * ByteText that appends into a Data, so string() and data() share the same code. The builder, the
 * writer and validJSON all stop at kMaxDepth nested containers, so the three agree on how deep a
 * tree may be.
 */
#include "platform/foundation/Json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/foundation/String.hpp"

namespace plat {

namespace {

// Room a written text starts with: most bodies fit, in one allocation instead of one for every doubling.
constexpr std::size_t kWritingRoom = 256;

// Builds Values straight from parser events. nlohmann's parser keeps its own state on
// the heap, and refusing a container past the depth bound stops it, so neither the
// parser nor this builder can be driven into a deep recursion.
class ValueBuilder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // fragmentsAllowed decides whether a top-level value that is neither an array nor a dictionary
    // is accepted; add applies it.
    explicit ValueBuilder(bool fragmentsAllowed) : fragmentsAllowed_(fragmentsAllowed) {}

    // The SAX callbacks that sax_parse and PlainReader call. Each returns false to stop the read,
    // which happens only when add, open or fail refuses.
    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    // Negative integers arrive here and non-negative ones in number_unsigned, so 5 becomes a UInt
    // Value and -5 an Int.
    bool number_integer(number_integer_t n) { return add(Value(static_cast<int64_t>(n))); }
    bool number_unsigned(number_unsigned_t n) { return add(Value(static_cast<uint64_t>(n))); }
    // The number's source text is ignored; only the parsed double is kept.
    bool number_float(number_float_t d, const string_t&) { return add(Value(static_cast<double>(d))); }
    bool string(string_t& s) { return add(Value(std::move(s))); }
    // JSON text has no binary values; the callback exists for the SAX interface and refuses if it
    // is ever called.
    bool binary(binary_t&) { return fail("Binary values are not JSON."); }

    bool start_object(std::size_t) { return open(false); }
    // Called only inside an object. The key waits in the top frame until the value that follows it
    // reaches add, which stores the pair.
    bool key(string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    // Only the first error is kept. Its message is the library's text without the tag, plus the
    // offset, e.g. "... (around character 7)". Returning false ends the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) {
            std::string what = ex.what();
            // Drop the library's "[json.exception.parse_error.101] " tag.
            if (auto p = what.find("] "); p != std::string::npos && what.starts_with("[json.")) {
                what.erase(0, p + 2);
            }
            error_ =
                Error::propertyListReadCorrupt(what + " (around character " + std::to_string(position) + ")");
        }
        return false;
    }

    // Turns the outcome of a read into the result. A recorded error wins; otherwise a read that
    // stopped or produced no value becomes "No value.". parsed is true when the reader or
    // sax_parse got through to the end.
    Result<Value> finish(bool parsed) {
        if (error_) {
            return *error_;
        }
        if (!parsed || !result_) {
            return Error::propertyListReadCorrupt("No value.");
        }
        return std::move(*result_);
    }

private:
    // One open array or dictionary. Only the member that matches isArray is filled, and key holds
    // the latest object key until its value is added.
    struct Frame {
        bool isArray;
        Array array;
        Dictionary dict;
        std::string key;
    };

    bool fail(std::string text) {
        if (!error_) {
            error_ = Error::propertyListReadCorrupt(std::move(text));
        }
        return false;
    }

    // frames_ holds every container opened and not yet closed, so its size is the current depth.
    // With a kMaxDepth of N, the N-th nested container opens and the one inside it fails. The
    // vector on the heap stands in for recursion.
    bool open(bool isArray) {
        if (frames_.size() >= static_cast<size_t>(JSONSerialization::kMaxDepth)) {
            return fail("Too many nested arrays or dictionaries (more than " +
                        std::to_string(JSONSerialization::kMaxDepth) + ").");
        }
        frames_.push_back(Frame{isArray, {}, {}, {}});
        return true;
    }

    // The frame is moved out before it is popped, so the finished container can be added as a
    // value to the frame beneath it, or become the result when it was the outermost.
    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        return f.isArray ? add(Value(std::move(f.array))) : add(Value(std::move(f.dict)));
    }

    // With no open frame the value is the whole document; otherwise it goes into the innermost
    // container. Example: without fragments, the text 42 is refused here, while in [42] the 42
    // goes into the array frame and the array is accepted when it closes.
    bool add(Value v) {
        if (frames_.empty()) {
            if (!fragmentsAllowed_ && !v.isArray() && !v.isDictionary()) {
                return fail(
                    "JSON text did not start with array or object and option to allow fragments not set.");
            }
            result_ = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (f.isArray) {
            f.array.push_back(std::move(v));
        } else {
            f.dict.set(f.key, std::move(v)); // a repeated key: the last one wins
        }
        return true;
    }

    bool fragmentsAllowed_;
    // Innermost container last.
    std::vector<Frame> frames_;
    // Set once the top-level value is complete.
    std::optional<Value> result_;
    // The first failure seen; finish returns it in place of any value.
    std::optional<Error> error_;
};

// Reads the JSON most answers are made of: objects and arrays nested a few levels, strings of printable
// ASCII without escapes, integers of up to 18 digits, true, false and null, between plain whitespace. It
// hands the builder the same events as nlohmann's parser would, without that parser's setup, which for a
// short answer costs more than the reading. On anything else (an escape, a byte outside ASCII, a fraction
// or exponent, a longer number, deeper nesting, an error, or the builder refusing) it gives up, and the
// caller reads the text again with the full parser and a fresh builder.
class PlainReader {
public:
    // Longer texts go straight to the full parser; jsonObject checks this bound.
    static constexpr std::size_t kMaxText = 16 * 1024;

    PlainReader(std::string_view text, ValueBuilder& builder) : text_(text), builder_(builder) {}

    // True when the whole text was read and handed to the builder.
    bool read() {
        // Whitespace may come before and after the value. Anything else left over, as in "[1] x",
        // makes read false, and the full parser then reports it.
        skipSpace();
        if (!value(0)) {
            return false;
        }
        skipSpace();
        return at_ == text_.size();
    }

private:
    // Deeper texts are left to the full parser, which is bounded by kMaxDepth instead. This bound
    // keeps the recursion through value and container shallow.
    static constexpr int kMaxPlainDepth = 32;

    // Only the four JSON whitespace characters are skipped.
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }

    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // substr clips at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) {
            return false;
        }
        at_ += w.size();
        return true;
    }

    // After the opening quote: the characters up to the closing one, if none needs decoding.
    bool string(std::string& out) {
        // A backslash, a control character or a non-ASCII byte would need decoding or checking, so
        // the reader gives up; a missing closing quote also gives up. out gets the characters
        // between the quotes, and at_ ends past the closing quote.
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out.assign(text_.substr(start, at_ - start));
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) {
                return false;
            }
        }
        return false;
    }

    // Accepts an optional minus sign and digits with no leading zero. Up to 18 digits always fits
    // in int64, so the negation cannot overflow: "-123" accumulates 123 and then sends
    // number_integer(-123).
    bool number() {
        const bool negative = take('-');
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        const std::size_t digits = at_ - start;
        // Example: "007" has three digits starting with 0 and is refused, while "0" on its own
        // passes. A lone "-" has no digits.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) {
            return false;
        }
        // A fraction or an exponent makes a double, which the full parser reads.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
            return false;
        }
        uint64_t n = 0;
        for (std::size_t i = start; i < at_; ++i) {
            n = n * 10 + static_cast<uint64_t>(text_[i] - '0');
        }
        return negative ? builder_.number_integer(-static_cast<int64_t>(n)) : builder_.number_unsigned(n);
    }

    // Dispatches on the first character. Any character not listed goes to number, which fails
    // unless the character is '-' or a digit. depth counts the containers around this value.
    bool value(int depth) {
        if (at_ >= text_.size()) {
            return false;
        }
        switch (text_[at_]) {
        case '{':
            return ++at_, container(depth, false);
        case '[':
            return ++at_, container(depth, true);
        case '"': {
            ++at_;
            std::string s;
            return string(s) && builder_.string(s);
        }
        case 't':
            return word("true") && builder_.boolean(true);
        case 'f':
            return word("false") && builder_.boolean(false);
        case 'n':
            return word("null") && builder_.null();
        default:
            return number();
        }
    }

    // After the opening bracket or brace.
    bool container(int depth, bool isArray) {
        // ValueBuilder ignores the count that is passed. A false from the builder ends the plain
        // read like any other failure.
        if (depth >= kMaxPlainDepth ||
            !(isArray ? builder_.start_array(std::size_t(-1)) : builder_.start_object(std::size_t(-1)))) {
            return false;
        }
        const char close = isArray ? ']' : '}';
        skipSpace();
        // An empty container, [] or {}, closes at once with no members.
        if (take(close)) {
            return isArray ? builder_.end_array() : builder_.end_object();
        }
        // Each pass reads one member: the key and colon for objects, then the value, then the
        // closing character or a comma. A trailing comma, as in [1,], leaves ']' for value, and
        // number fails on it.
        for (;;) {
            if (!isArray) {
                std::string key;
                // Keys must be in the same plain form as strings.
                if (!take('"') || !string(key) || !builder_.key(key)) {
                    return false;
                }
                skipSpace();
                if (!take(':')) {
                    return false;
                }
                skipSpace();
            }
            if (!value(depth + 1)) {
                return false;
            }
            skipSpace();
            if (take(close)) {
                return isArray ? builder_.end_array() : builder_.end_object();
            }
            if (!take(',')) {
                return false;
            }
            skipSpace();
        }
    }

    std::string_view text_;
    ValueBuilder& builder_;
    // Offset of the next unread character; each step checks it against text_.size().
    std::size_t at_ = 0;
};

// ---- writing -----------------------------------------------------------------

// Text written straight into bytes, with the part of a string's interface the writer uses: a body written
// as a string first would be allocated twice, once as text and once as its copy in bytes.
class ByteText {
public:
    // Holds only a reference, so bytes must outlive this object.
    explicit ByteText(Data& bytes) : bytes_(bytes) {}
    ByteText& operator+=(char c) {
        bytes_.push_back(static_cast<uint8_t>(c));
        return *this;
    }
    ByteText& operator+=(const char* text) { return append(text, text + std::strlen(text)); }
    ByteText& append(const char* begin, const char* end) {
        bytes_.insert(bytes_.end(), begin, end);
        return *this;
    }
    ByteText& append(const std::string& text, std::size_t pos, std::size_t count) {
        return append(text.data() + pos, text.data() + pos + count);
    }
    ByteText& append(std::size_t count, char c) {
        bytes_.insert(bytes_.end(), count, static_cast<uint8_t>(c));
        return *this;
    }

private:
    Data& bytes_;
};

// Writes one Value tree into Out depth-first and stops at the first failure: each step returns
// false and the error stays in error_. On failure out_ holds part of a text, which both callers
// drop.
template <class Out> class Writer {
public:
    Writer(unsigned options, Out& out) : options_(options), out_(out) {}

    // depth is the number of containers around v; the top-level call passes 0. Any kind not listed
    // fails with the Value's class name.
    bool write(const Value& v, int depth) {
        switch (v.kind()) {
        case Value::Kind::Null:
            out_ += "null";
            return true;
        case Value::Kind::Bool:
            out_ += v.asBool() ? "true" : "false";
            return true;
        case Value::Kind::Int:
            appendNumber(v.asInt64());
            return true;
        case Value::Kind::UInt:
            appendNumber(v.asUInt64());
            return true;
        case Value::Kind::Double:
            return writeDouble(v.asDouble(), v.isFloat());
        case Value::Kind::String:
            return writeString(v.asString());
        case Value::Kind::Array:
            return writeArray(v.asArray(), depth);
        case Value::Kind::Dictionary:
            return writeDictionary(v.asDictionary(), depth);
        default:
            return fail(
                Error::propertyListWriteInvalid("Invalid type in JSON write (" + v.className() + ")"));
        }
    }

    std::optional<Error>& error() { return error_; }

private:
    bool fail(Error e) {
        error_ = std::move(e);
        return false;
    }

    bool pretty() const { return options_ & JSONSerialization::WritingPrettyPrinted; }

    // 32 bytes hold any 64-bit integer (at most 20 digits and a sign), so to_chars cannot run out
    // of room.
    template <class T> void appendNumber(T n) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    // NaN and infinities have no JSON form and fail. A whole number below 1e15 in magnitude fits
    // an int64 exactly and is written as an integer: 3.0 becomes 3 and -42.0 becomes -42. Other
    // values get the shortest text that reads back to the same number. A Value stored as a float
    // is printed as a float, so 0.1f gives 0.1 and not the digits of its widened double.
    bool writeDouble(double d, bool wasFloat) {
        if (std::isnan(d)) {
            return fail(Error::propertyListWriteInvalid("Invalid number value (NaN) in JSON write"));
        }
        if (std::isinf(d)) {
            return fail(Error::propertyListWriteInvalid("Invalid number value (infinite) in JSON write"));
        }
        if (d == std::trunc(d) && std::fabs(d) < 1e15) {
            appendNumber(static_cast<int64_t>(d));
            return true;
        }
        char buf[64];
        auto r = wasFloat ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                          : std::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, r.ptr);
        return true;
    }

    // Copies runs of bytes that need nothing and writes an escape in place of each byte that does;
    // run marks where the pending run starts. Example: for the bytes a, quote, b it appends a,
    // then backslash-quote, sets run to 2, and the final append adds b.
    bool writeString(const std::string& s) {
        // 0: copy as is, 1: escape, 2: start of a multi-byte character.
        static const auto kClass = [] {
            std::array<uint8_t, 256> t{};
            for (int c = 0; c < 0x20; ++c) {
                t[static_cast<size_t>(c)] = 1;
            }
            // '/' is classed for escaping, but the switch picks no escape for it when slashes stay
            // unescaped, so it remains part of the run.
            t['"'] = t['\\'] = t['/'] = 1;
            for (int c = 0x80; c < 0x100; ++c) {
                t[static_cast<size_t>(c)] = 2;
            }
            return t;
        }();
        static const char* hex = "0123456789abcdef";
        const bool escapeSlash = !(options_ & JSONSerialization::WritingWithoutEscapingSlashes);
        bool checkedUTF8 = false;
        out_ += '"';
        size_t run = 0; // start of the pending run that needs no escaping
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            uint8_t cls = kClass[c];
            if (cls == 0) {
                continue;
            }
            if (cls == 2) {
                // The whole string is checked for UTF-8 once, at its first non-ASCII byte, so
                // all-ASCII strings skip the check. Non-ASCII bytes are copied unchanged.
                if (!checkedUTF8) {
                    if (!String::isValidUTF8(s)) {
                        return fail(
                            Error::propertyListWriteInvalid("Invalid string (not UTF-8) in JSON write"));
                    }
                    checkedUTF8 = true;
                }
                continue;
            }
            const char* esc = nullptr;
            char u[7];
            switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '/':
                esc = escapeSlash ? "\\/" : nullptr;
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '\t':
                esc = "\\t";
                break;
            default:
                u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15],
                u[6] = 0;
                esc = u;
            }
            if (esc) {
                out_.append(s, run, i - run);
                out_ += esc;
                run = i + 1;
            }
        }
        // Flushes the last run; an empty string writes only the two quotes.
        out_.append(s, run, s.size() - run);
        out_ += '"';
        return true;
    }

    // Pretty output indents two spaces per level, so a member at depth 2 starts on a new line
    // after four spaces.
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    // Each container checks before it writes anything. The outermost one is at depth 0, so a tree
    // with more than kMaxDepth nested containers fails; ValueBuilder reads with the same bound.
    bool checkDepth(int depth) {
        if (depth >= JSONSerialization::kMaxDepth) {
            return fail(
                Error::propertyListWriteInvalid("Too many nested arrays or dictionaries in JSON write"));
        }
        return true;
    }

    // Pretty output puts each element on its own line one level in, and the closing bracket on a
    // line at this level. An empty array stays [] in both styles. Example: pretty [1,2] at the top
    // is "[", newline, two spaces, "1,", newline, two spaces, "2", newline, "]".
    bool writeArray(const Array& a, int depth) {
        if (!checkDepth(depth)) {
            return false;
        }
        out_ += '[';
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) {
                out_ += ',';
            }
            if (pretty()) {
                newline(depth + 1);
            }
            if (!write(a[i], depth + 1)) {
                return false;
            }
        }
        if (pretty() && !a.empty()) {
            newline(depth);
        }
        out_ += ']';
        return true;
    }

    // Unsorted, entries go out in the Dictionary's iteration order. Sorted, pointers to the
    // entries are ordered by comparing the keys as UTF-16, so no entry is copied, and stable_sort
    // keeps keys that compare equal in iteration order.
    bool writeDictionary(const Dictionary& d, int depth) {
        if (!checkDepth(depth)) {
            return false;
        }
        if (!(options_ & JSONSerialization::WritingSortedKeys)) {
            return writeEntries(d.begin(), d.end(), d.size(), depth,
                                [](auto it) -> const Dictionary::Entry& { return *it; });
        }
        std::vector<const Dictionary::Entry*> entries;
        entries.reserve(d.size());
        for (const auto& e : d) {
            entries.push_back(&e);
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](auto* a, auto* b) { return String::compareUTF16(a->first, b->first) < 0; });
        return writeEntries(entries.begin(), entries.end(), entries.size(), depth,
                            [](auto it) -> const Dictionary::Entry& { return **it; });
    }

    // Serves both orders: deref turns a Dictionary iterator or a pointer-vector iterator into the
    // entry. Keys go through writeString, so they are escaped and checked for UTF-8 like string
    // values, and pretty output puts " : " between key and value.
    template <class It, class Deref>
    bool writeEntries(It begin, It end, size_t count, int depth, Deref deref) {
        out_ += '{';
        bool first = true;
        for (It it = begin; it != end; ++it) {
            const Dictionary::Entry& e = deref(it);
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (pretty()) {
                newline(depth + 1);
            }
            if (!writeString(e.first)) {
                return false;
            }
            out_ += pretty() ? " : " : ":";
            if (!write(e.second, depth + 1)) {
                return false;
            }
        }
        if (pretty() && count > 0) {
            newline(depth);
        }
        out_ += '}';
        return true;
    }

    unsigned options_;
    Out& out_;
    std::optional<Error> error_;
};

// Writes `value` into `out`; none on success.
template <class Out> std::optional<Error> writeJSON(const Value& value, unsigned options, Out& out) {
    // The top-level type is checked before anything is written, so this failure leaves out
    // untouched. A bare string or number needs WritingFragmentsAllowed.
    if (!(options & JSONSerialization::WritingFragmentsAllowed) && !value.isArray() &&
        !value.isDictionary()) {
        return Error::propertyListWriteInvalid("Invalid top-level type in JSON write");
    }
    Writer<Out> w(options, out);
    if (!w.write(value, 0)) {
        return std::move(*w.error());
    }
    return std::nullopt;
}

// Checks the kinds, the finiteness of doubles and the nesting depth with the same bound as Writer,
// without writing anything, and returns at the first failure.
bool validJSON(const Value& v, int depth) {
    switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::String:
        return true;
    case Value::Kind::Double:
        return std::isfinite(v.asDouble());
    case Value::Kind::Array:
        if (depth >= JSONSerialization::kMaxDepth) {
            return false;
        }
        return std::all_of(v.asArray().begin(), v.asArray().end(),
                           [depth](const Value& e) { return validJSON(e, depth + 1); });
    case Value::Kind::Dictionary:
        if (depth >= JSONSerialization::kMaxDepth) {
            return false;
        }
        for (const auto& [k, e] : v.asDictionary()) {
            if (!validJSON(e, depth + 1)) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

enum class UnicodeForm { utf8, utf16BE, utf16LE, utf32BE, utf32LE };

struct DetectedForm {
    UnicodeForm form;
    // Bytes of byte-order mark to skip; 0 when the form was worked out from the zero bytes.
    std::size_t markLength;
};

// As the platform reads JSON: a byte-order mark names the form; without one, JSON text starts with an
// ASCII character, so the places of the zero bytes among the first four tell UTF-16 and UTF-32 apart.
DetectedForm detectForm(std::string_view text) {
    // Reads byte i, or -1 past the end, which equals no byte value.
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<uint8_t>(text[i]) : -1; };
    const std::size_t n = text.size();
    // The 4-byte marks are tested before the 2-byte ones because the UTF-32LE mark FF FE 00 00
    // begins with the UTF-16LE mark FF FE.
    if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF)
        return {UnicodeForm::utf32BE, 4};
    if (n >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0)
        return {UnicodeForm::utf32LE, 4};
    if (n >= 2 && at(0) == 0xFE && at(1) == 0xFF)
        return {UnicodeForm::utf16BE, 2};
    if (n >= 2 && at(0) == 0xFF && at(1) == 0xFE)
        return {UnicodeForm::utf16LE, 2};
    // Without a mark, the zero bytes around the first ASCII character decide: '{' is 00 00 00 7B
    // in UTF-32BE, 7B 00 00 00 in UTF-32LE, 00 7B in UTF-16BE and 7B 00 in UTF-16LE. UTF-32 is
    // tested first because 7B 00 00 00 would also pass the UTF-16LE test.
    if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0)
        return {UnicodeForm::utf32BE, 0};
    if (n >= 4 && at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0)
        return {UnicodeForm::utf32LE, 0};
    if (n >= 2 && at(0) == 0 && at(1) != 0)
        return {UnicodeForm::utf16BE, 0};
    if (n >= 2 && at(0) != 0 && at(1) == 0)
        return {UnicodeForm::utf16LE, 0};
    return {UnicodeForm::utf8, 0};
}

// UTF-16 or UTF-32 text (after its mark) as UTF-8; none for a cut-off unit, an unpaired surrogate or a
// value outside Unicode.
std::optional<std::string> toUTF8(std::string_view text, UnicodeForm form) {
    const bool wide = form == UnicodeForm::utf32BE || form == UnicodeForm::utf32LE;
    const bool big = form == UnicodeForm::utf16BE || form == UnicodeForm::utf32BE;
    // width is the number of bytes per code unit; a length that is not a multiple of it ends in a
    // cut-off unit.
    const std::size_t width = wide ? 4 : 2;
    if (text.size() % width != 0)
        return std::nullopt;
    // Builds code unit i most significant byte first, taking the bytes in reverse for
    // little-endian: UTF-16LE 7B 00 gives 0x007B.
    const auto unit = [&](std::size_t i) {
        char32_t u = 0;
        for (std::size_t b = 0; b < width; ++b) {
            const auto byte = static_cast<uint8_t>(text[i * width + (big ? b : width - 1 - b)]);
            u = (u << 8) | byte;
        }
        return u;
    };
    std::string out;
    out.reserve(text.size());
    const std::size_t count = text.size() / width;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = unit(i);
        // In UTF-16 a high surrogate must be followed by a low one: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and i skips the low unit. A high surrogate at the very
        // end gets 0 as its partner and fails.
        if (!wide && c >= 0xD800 && c <= 0xDBFF) {
            const char32_t low = i + 1 < count ? unit(i + 1) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return std::nullopt;
        }
        String::appendUTF8(out, c);
    }
    return out;
}

} // namespace

// Empty input fails before detection. UTF-16 and UTF-32 texts are converted and go straight to the
// full parser, and a text that is only a mark converts to nothing and fails the same way. UTF-8
// texts up to kMaxText try PlainReader first.
Result<Value> JSONSerialization::jsonObject(std::string_view text, unsigned options) {
    ValueBuilder builder((options & ReadingFragmentsAllowed) != 0);
    if (text.empty()) {
        return Error::propertyListReadCorrupt("Unable to parse empty data.");
    }
    const DetectedForm detected = detectForm(text);
    if (detected.form != UnicodeForm::utf8) {
        const auto utf8 = toUTF8(text.substr(detected.markLength), detected.form);
        if (!utf8) {
            return Error::propertyListReadCorrupt("Unable to convert data to string.");
        }
        if (utf8->empty()) {
            return Error::propertyListReadCorrupt("Unable to parse empty data.");
        }
        bool parsed = nlohmann::json::sax_parse(utf8->begin(), utf8->end(), &builder);
        return builder.finish(parsed);
    }
    // Only short texts: a long one that the plain reader gives up on late would be read twice.
    if (text.size() <= PlainReader::kMaxText) {
        // The plain attempt gets its own builder: a text such as "[1.5]" or "tru" leaves it with
        // open frames or an error, and builder must reach the full parser untouched.
        ValueBuilder plain((options & ReadingFragmentsAllowed) != 0);
        if (PlainReader(text, plain).read()) {
            // read() went through the whole text, so the read counts as complete.
            return plain.finish(true);
        }
    }
    // sax_parse returns false on a syntax error or when the builder refuses; finish turns either
    // into the recorded error or "No value.".
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.finish(parsed);
}

Result<Value> JSONSerialization::jsonObject(std::span<const uint8_t> bytes, unsigned options) {
    // The bytes are read in place as characters, so they must stay alive for the call.
    return jsonObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

Result<std::string> JSONSerialization::string(const Value& value, unsigned options) {
    std::string out;
    out.reserve(kWritingRoom);
    if (auto error = writeJSON(value, options, out)) {
        return std::move(*error);
    }
    return out;
}

Result<Data> JSONSerialization::data(const Value& value, unsigned options) {
    Data bytes;
    // ByteText appends straight into bytes, so no std::string copy is made along the way.
    bytes.reserve(kWritingRoom);
    ByteText text(bytes);
    if (auto error = writeJSON(value, options, text)) {
        return std::move(*error);
    }
    // Bytes are kept as long as the request that sends them: room left over by the last doubling of a large
    // body goes.
    if (bytes.capacity() - bytes.size() > kWritingRoom * 16) {
        // With 256 bytes of starting room, spare capacity over 4096 bytes is handed back: a
        // 5000-byte body in a buffer of 8192 keeps its 3192 spare bytes, while 9000 bytes in 16384
        // leaves 7384 spare and is shrunk.
        bytes.shrink_to_fit();
    }
    return bytes;
}

bool JSONSerialization::isValidJSONObject(const Value& value) {
    // Only an array or a dictionary counts at the top, as when writing without fragments.
    return (value.isArray() || value.isDictionary()) && validJSON(value, 0);
}

} // namespace plat
