/*
 * UTF-8 text helpers rest on one strict decoder. decodeOne() accepts only shortest-form sequences
 * of scalar values, and forEachCodePoint() turns each rejected byte into U+FFFD, so every walk
 * over a string advances. CharacterSet answers membership from a sorted code-point list or an ICU
 * property class, with unions and inversion layered on top. UTF-16 conversion and case mapping go
 * through ICU's UTF-16 functions. Path helpers work on '/'-separated text, percent encoding on
 * UTF-8 bytes, and printable() and shortened() escape control and bidirectional characters for
 * display.
 */
#include "platform/foundation/String.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns 0 length for an invalid sequence.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // s[i] is read unchecked, so callers keep i < s.size().
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The lead byte gives the length and its payload bits, and min is the smallest value that
    // needs that length. Example: C3 A9 gives n 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // This rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF (lead
    // bytes F5 to F7 produce them) and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Walks code points; invalid bytes read as U+FFFD one byte at a time.
template <class F> void forEachCodePoint(std::string_view s, F&& f) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeOne(s, i, cp);
        // Stepping one byte keeps a bad lead byte from swallowing the valid bytes after it.
        if (n == 0) {
            cp = kReplacement;
            n = 1;
        }
        f(cp, i, n);
        i += n;
    }
}

// The unreserved URL characters; each url*Allowed set adds the delimiters its component may hold
// unescaped.
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

CharacterSet explicitSet(std::string_view chars) {
    return CharacterSet::fromCharacters(chars);
}

} // namespace

// ---- CharacterSet --------------------------------------------------------------

CharacterSet CharacterSet::fromCharacters(std::string_view utf8) {
    CharacterSet s;
    // Invalid bytes add U+FFFD to the set. Sorting and removing duplicates lets contains()
    // binary-search.
    forEachCodePoint(utf8, [&](char32_t cp, size_t, size_t) { s.chars_.push_back(cp); });
    std::sort(s.chars_.begin(), s.chars_.end());
    s.chars_.erase(std::unique(s.chars_.begin(), s.chars_.end()), s.chars_.end());
    return s;
}

CharacterSet CharacterSet::ofKind(Kind kind) {
    CharacterSet s;
    s.kind_ = kind;
    return s;
}

CharacterSet CharacterSet::whitespace() {
    return ofKind(Kind::Whitespace);
}
CharacterSet CharacterSet::whitespaceAndNewlines() {
    return ofKind(Kind::WhitespaceAndNewlines);
}
CharacterSet CharacterSet::newlines() {
    return ofKind(Kind::Newlines);
}
CharacterSet CharacterSet::alphanumerics() {
    return ofKind(Kind::Alphanumerics);
}
CharacterSet CharacterSet::decimalDigits() {
    return ofKind(Kind::DecimalDigits);
}
CharacterSet CharacterSet::letters() {
    return ofKind(Kind::Letters);
}
CharacterSet CharacterSet::urlQueryAllowed() {
    return explicitSet(std::string(kUnreserved) + "!$&'()*+,;=:@/?");
}
CharacterSet CharacterSet::urlFragmentAllowed() {
    return urlQueryAllowed();
}
CharacterSet CharacterSet::urlPathAllowed() {
    return explicitSet(std::string(kUnreserved) + "!$&'()*+,;=:@/");
}
CharacterSet CharacterSet::urlHostAllowed() {
    // Brackets are added for IP literals, while '/' and '?' stay escaped in hosts.
    return explicitSet(std::string(kUnreserved) + "!$&'()*+,;=:[]");
}
CharacterSet CharacterSet::urlUserAllowed() {
    return explicitSet(std::string(kUnreserved) + "!$&'()*+,;=");
}
CharacterSet CharacterSet::urlPasswordAllowed() {
    return urlUserAllowed();
}
CharacterSet CharacterSet::alphanumericASCII() {
    return explicitSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

// The kind test runs first, then the united parts, and inverted_ flips the combined answer, so an
// inverted union excludes members of either part. Whitespace leaves out the newlines tested here
// (U+000A to U+000D, U+0085, U+2028, U+2029), which WhitespaceAndNewlines keeps.
bool CharacterSet::contains(char32_t c) const {
    bool in = false;
    auto isNewline = [](char32_t c) {
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    };
    switch (kind_) {
    case Kind::Explicit:
        in = std::binary_search(chars_.begin(), chars_.end(), c);
        break;
    case Kind::Whitespace:
        in = u_isUWhiteSpace(static_cast<UChar32>(c)) && !isNewline(c);
        break;
    case Kind::WhitespaceAndNewlines:
        in = u_isUWhiteSpace(static_cast<UChar32>(c));
        break;
    case Kind::Newlines:
        in = isNewline(c);
        break;
    // Letters, marks and every number category count, not only decimal digits, so combining
    // accents and Roman numerals are members.
    case Kind::Alphanumerics: {
        auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        in = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        break;
    }
    case Kind::DecimalDigits:
        in = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
        break;
    case Kind::Letters:
        in = (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
        break;
    }
    if (!in) {
        for (const auto& u : unions_) {
            if (u.contains(c)) {
                in = true;
                break;
            }
        }
    }
    return in != inverted_;
}

CharacterSet CharacterSet::inverted() const {
    CharacterSet s = *this;
    s.inverted_ = !s.inverted_;
    return s;
}

// The result keeps copies of both sets and finds members through unions_; each copy applies its
// own inversion.
CharacterSet CharacterSet::united(const CharacterSet& other) const {
    CharacterSet s;
    s.unions_ = {*this, other};
    return s;
}

// ---- String --------------------------------------------------------------------

namespace String {

// ASCII bytes are skipped without decoding; any sequence decodeOne() rejects makes the text
// invalid.
bool isValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = decodeOne(s, i, cp);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// Requires i < s.size(). On an invalid sequence i moves one byte and U+FFFD is returned, so a loop
// calling this always advances.
char32_t decodeUTF8(std::string_view s, size_t& i) {
    char32_t cp;
    size_t n = decodeOne(s, i, cp);
    if (n == 0) {
        ++i;
        return kReplacement;
    }
    i += n;
    return cp;
}

// Encodes without range checks; fromCodePoints() and fromUTF16() below replace surrogates and
// values past U+10FFFF first. Example: U+00E9 gives C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::string> fromUTF8(std::string_view bytes) {
    if (!isValidUTF8(bytes)) {
        return std::nullopt;
    }
    return std::string(bytes);
}

std::optional<std::string> fromUTF8(std::span<const uint8_t> bytes) {
    return fromUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A code point from U+10000 up counts as two units; each invalid byte counts as one, since it
// reads as U+FFFD.
size_t utf16Length(std::string_view s) {
    size_t n = 0;
    forEachCodePoint(s, [&](char32_t cp, size_t, size_t) { n += cp >= 0x10000 ? 2 : 1; });
    return n;
}

std::u32string codePoints(std::string_view s) {
    std::u32string out;
    forEachCodePoint(s, [&](char32_t cp, size_t, size_t) { out += cp; });
    return out;
}

std::u16string utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 +
    // 0x200).
    forEachCodePoint(s, [&](char32_t cp, size_t, size_t) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    });
    return out;
}

std::string fromCodePoints(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) {
        appendUTF8(out, (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? kReplacement : cp);
    }
    return out;
}

std::string fromUTF16(std::u16string_view u) {
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        // Only a high surrogate followed by a low one forms a pair: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600. A lone or reversed surrogate becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUTF8(out, c);
    }
    return out;
}

// Whole code points are kept while their UTF-16 length fits in `units`, so a surrogate pair is
// never split. Example: "a" followed by U+1F600 with units 2 gives "a", since the second character
// needs two more units.
std::string prefixUTF16(std::string_view s, size_t units) {
    size_t used = 0;
    size_t end = 0;
    bool stop = false;
    forEachCodePoint(s, [&](char32_t cp, size_t i, size_t n) {
        if (stop) {
            return;
        }
        size_t w = cp >= 0x10000 ? 2 : 1;
        if (used + w > units) {
            stop = true;
            return;
        }
        used += w;
        end = i + n;
    });
    return std::string(s.substr(0, end));
}

int compareUTF16(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order; it differs from UTF-16 order only where a
    // supplementary character meets U+E000..U+FFFF, so compare converted units.
    std::u16string x = utf16(a), y = utf16(b);
    int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares case-folded UTF-16; if ICU reports an error, plain UTF-16 order decides.
int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    std::u16string x = utf16(a), y = utf16(b);
    UErrorCode status = U_ZERO_ERROR;
    int r = u_strCaseCompare(reinterpret_cast<const UChar*>(x.data()), static_cast<int32_t>(x.size()),
                             reinterpret_cast<const UChar*>(y.data()), static_cast<int32_t>(y.size()),
                             U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        return compareUTF16(a, b);
    }
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {
// Runs one of ICU's whole-string mappings (`map(dest, capacity, src, length, status)`), growing the output once
// when the first guess is short; a failed mapping leaves the text as it was.
template <typename Map>
std::string mapUTF16(std::string_view s, Map map) {
    // The first guess is the input length plus 16 units. On overflow ICU returns the length it
    // needs, which sizes the second try. A second overflow leaves the loop and returns the text
    // unchanged.
    std::u16string in = utf16(s);
    std::u16string out(in.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                        reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::string(s);
        }
        out.resize(static_cast<size_t>(n));
        return fromUTF16(out);
    }
    return std::string(s);
}

std::string mapCase(std::string_view s, bool upper) {
    return mapUTF16(s, [upper](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* status) {
        return (upper ? u_strToUpper : u_strToLower)(dest, capacity, src, length, "", status);
    });
}
} // namespace

std::string lowercased(std::string_view s) {
    return mapCase(s, false);
}

std::string caseFolded(std::string_view s) {
    return mapUTF16(s, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length, UErrorCode* status) {
        return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
    });
}

std::string uppercased(std::string_view s) {
    return mapCase(s, true);
}

// begin settles on the first code point outside the set and end just past the last one. If every
// code point is in the set, or the text is empty, begin stays at the size and end at 0, giving an
// empty string. Whole code points are cut.
std::string trimming(std::string_view s, const CharacterSet& set) {
    size_t begin = s.size(), end = 0;
    forEachCodePoint(s, [&](char32_t cp, size_t i, size_t n) {
        if (!set.contains(cp)) {
            begin = std::min(begin, i);
            end = i + n;
        }
    });
    if (begin >= end) {
        return {};
    }
    return std::string(s.substr(begin, end - begin));
}

std::string lowercasedASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string uppercasedASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Header names and tokens are nearly always compared with the same spelling: eight bytes that are equal
    // as they stand need no folding. Only bytes that differ are looked at one by one.
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        // The first differing block is examined again byte by byte from its start.
        if (x != y) {
            break;
        }
    }
    for (; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) {
            continue;
        }
        // Two bytes that differ are the same letter only in bit 0x20, and only when that makes a-z.
        const unsigned char lower = x | 0x20;
        // Example: 'A' (0x41) and 'a' both give 0x61, a letter; '@' (0x40) and '`' (0x60) both
        // give 0x60, which is not one, so they differ.
        if (lower != (y | 0x20) || lower < 'a' || lower > 'z') {
            return false;
        }
    }
    return true;
}

std::string_view trimmingSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isASCIIWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmingASCIIWhitespace(std::string_view s) {
    while (!s.empty() && isASCIIWhitespace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isASCIIWhitespace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An empty prefix or suffix never matches.
bool hasPrefix(std::string_view s, std::string_view p) {
    return !p.empty() && s.starts_with(p);
}
bool hasSuffix(std::string_view s, std::string_view p) {
    return !p.empty() && s.ends_with(p);
}

// Empty pieces are kept: "a,,b" split on "," gives "a", "" and "b". An empty separator returns the
// whole text as one piece, and empty text gives one empty piece.
std::vector<std::string> componentsSeparatedBy(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
    }
}

bool isLetter(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
bool isDecimalDigit(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
bool isAlphanumeric(char32_t c) {
    return CharacterSet::alphanumerics().contains(c);
}

// ---- paths ---------------------------------------------------------------------

namespace {
// A lone "/" is kept, so "///" becomes "/" and the root stays the root.
std::string_view stripTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') {
        p.remove_suffix(1);
    }
    return p;
}
} // namespace

// "/a/b/" gives "b"; a path with no slash is returned whole.
std::string lastPathComponent(std::string_view path) {
    std::string_view p = stripTrailingSlashes(path);
    if (p == "/") {
        return "/";
    }
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    std::string last = lastPathComponent(path);
    size_t dot = last.rfind('.');
    // A leading dot (".profile") or a trailing dot ("a.") is no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) {
        return {};
    }
    return last.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
    std::string_view p = stripTrailingSlashes(path);
    std::string ext = pathExtension(p);
    if (ext.empty()) {
        return std::string(p);
    }
    // Example: "x.tar.gz" loses "gz" and its dot, giving "x.tar".
    return std::string(p.substr(0, p.size() - ext.size() - 1));
}

// Leading slashes of the component are dropped so it never restarts the path. "/" plus "b" gives
// "/b", "a/" plus "" gives "a", and an empty path returns the component alone.
std::string appendingPathComponent(std::string_view path, std::string_view component) {
    std::string out(stripTrailingSlashes(path));
    while (!component.empty() && component.front() == '/') {
        component.remove_prefix(1);
    }
    if (out.empty()) {
        return std::string(component);
    }
    if (out.back() != '/' && !component.empty()) {
        out += '/';
    }
    out += component;
    return out;
}

std::string appendingPathExtension(std::string_view path, std::string_view ext) {
    std::string out(stripTrailingSlashes(path));
    if (ext.empty()) {
        return out;
    }
    return out + "." + std::string(ext);
}

// "/a/b" gives "/a", "/a" gives "/", and "a", which has no slash, gives an empty string.
std::string deletingLastPathComponent(std::string_view path) {
    std::string_view p = stripTrailingSlashes(path);
    if (p == "/") {
        return "/";
    }
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(p.substr(0, slash));
}

// ---- percent encoding ------------------------------------------------------------

std::optional<std::string> addingPercentEncoding(std::string_view s, const CharacterSet& allowed) {
    // Invalid UTF-8 is refused. A code point outside `allowed` has each of its bytes escaped in
    // uppercase hex, so "é" becomes "%C3%A9".
    static const char* hex = "0123456789ABCDEF";
    if (!isValidUTF8(s)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(s.size());
    forEachCodePoint(s, [&](char32_t cp, size_t i, size_t n) {
        if (allowed.contains(cp)) {
            out.append(s, i, n);
            return;
        }
        for (size_t k = 0; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    });
    return out;
}

std::optional<std::string> removingPercentEncoding(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The text between escapes is copied a run at a time.
    for (size_t i = 0;;) {
        const size_t escape = s.find('%', i);
        out.append(s.substr(i, escape == std::string_view::npos ? std::string_view::npos : escape - i));
        if (escape == std::string_view::npos) {
            break;
        }
        // An escape needs two characters after the percent sign, so "%4" at the end fails.
        if (escape + 2 >= s.size()) {
            return std::nullopt;
        }
        int hi = hexDigitValue(s[escape + 1]), lo = hexDigitValue(s[escape + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i = escape + 3;
    }
    // Escapes may decode to any byte, so the result is checked as a whole: "%C3%A9" passes and
    // "%FF" fails.
    if (!isValidUTF8(out)) {
        return std::nullopt;
    }
    return out;
}

namespace {

// The bidirectional formatting character that the UTF-8 sequence encodes, or 0.
char32_t bidiControlAt(std::string_view sequence) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(sequence[k]); };
    char32_t cp = 0;
    // Only two- and three-byte sequences are decoded; every control listed below lies there, so a
    // four-byte sequence leaves cp at 0.
    if (sequence.size() == 2)
        cp = (static_cast<char32_t>(byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    else if (sequence.size() == 3)
        cp = (static_cast<char32_t>(byte(0) & 0x0f) << 12) | (static_cast<char32_t>(byte(1) & 0x3f) << 6) |
             (byte(2) & 0x3f);
    // The Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and
    // overrides U+202A to U+202E and the isolates U+2066 to U+2069.
    const bool bidi = cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                      (cp >= 0x2066 && cp <= 0x2069);
    return bidi ? cp : 0;
}

} // namespace

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A whole UTF-8 sequence passes; a byte that starts none is escaped on its own.
            const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            if (length > 1 && i + length <= text.size() &&
                isValidUTF8(text.substr(i, length))) {
                if (const char32_t cp = bidiControlAt(text.substr(i, length)); cp != 0) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        out += kHex[(cp >> shift) & 0xf];
                    i += length;
                    continue;
                }
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f || c >= 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// The cut starts at `limit` bytes and backs off over continuation bytes. Example: "abé" (61 62 C3
// A9) with limit 3 finds A9 at index 3, cuts at 2 and gives "ab... (4 bytes)".
std::string shortened(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return printable(text);
    }
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut; // not inside a UTF-8 sequence
    }
    return printable(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace String

} // namespace plat
