/*
 * Percent-encodes text for a chosen URL component and checks whether text is already validly
 * encoded. Each CharacterSet maps to a foundation set built once by allowedSet. Its ASCII members
 * are copied once into a 128-entry table by asciiAllowed, indexed by the enum's value. All-ASCII
 * text is encoded byte by byte from that table. Other text goes through foundation's UTF-8-aware
 * encoder, with the byte-wise escape as the fallback.
 */
#include "platform/net/PercentCoding.hpp"

#include "platform/foundation/String.hpp"

#include <algorithm>
#include <array>

namespace plat::net {
namespace {

// The sets are function-local statics, built on the first call and shared afterwards. The return
// after the switch covers a value outside the enum's members.
const plat::CharacterSet& allowedSet(CharacterSet set) {
    static const auto path = plat::CharacterSet::urlPathAllowed();
    static const auto query = plat::CharacterSet::urlQueryAllowed();
    static const auto fragment = plat::CharacterSet::urlFragmentAllowed();
    static const auto host = plat::CharacterSet::urlHostAllowed();
    static const auto user = plat::CharacterSet::urlUserAllowed();
    static const auto password = plat::CharacterSet::urlPasswordAllowed();
    // A name or value must not end its pair or item early.
    static const auto queryItem = plat::CharacterSet::fromCharacters(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*+,;:@/?");
    static const auto queryParameter =
        plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/?");
    static const auto pathSegment =
        plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:");
    static const auto unreserved =
        plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    static const auto folderName =
        plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~");
    switch (set) {
    case CharacterSet::folderName:
        return folderName;
    case CharacterSet::path:
        return path;
    case CharacterSet::query:
        return query;
    case CharacterSet::fragment:
        return fragment;
    case CharacterSet::host:
        return host;
    case CharacterSet::user:
        return user;
    case CharacterSet::password:
        return password;
    case CharacterSet::queryItem:
        return queryItem;
    case CharacterSet::queryParameter:
        return queryParameter;
    case CharacterSet::pathSegment:
        return pathSegment;
    case CharacterSet::unreserved:
        return unreserved;
    }
    return path;
}

using AsciiAllowed = std::array<bool, 128>;

// The set's ASCII members as a table: paths and query items are nearly always ASCII, and a look-up per byte
// spares them the UTF-8 walk and a search of the set per character.
const AsciiAllowed& asciiAllowed(CharacterSet set) {
    // Sized and indexed by the enum's numeric value. A new CharacterSet member must grow this
    // array and be added to the list below, or its table is out of range or never filled.
    static const auto tables = [] {
        std::array<AsciiAllowed, 11> made{};
        for (CharacterSet s : {CharacterSet::path, CharacterSet::query, CharacterSet::fragment, CharacterSet::host,
                               CharacterSet::user, CharacterSet::password, CharacterSet::queryItem,
                               CharacterSet::queryParameter, CharacterSet::pathSegment,
                               CharacterSet::unreserved, CharacterSet::folderName})
            for (char32_t c = 0; c < 128; ++c)
                made[static_cast<std::size_t>(s)][c] = allowedSet(s).contains(c);
        return made;
    }();
    return tables[static_cast<std::size_t>(set)];
}

// Every byte outside the set's ASCII members as its own escape.
std::string escapeBytesOutside(std::string_view text, const AsciiAllowed& allowed) {
    // Uppercase hex, two digits per byte: a space (0x20) becomes "%20", and the UTF-8 bytes 0xC3
    // 0xA9 become "%C3%A9".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && allowed[c]) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

} // namespace

std::string percentEncode(std::string_view text, CharacterSet set) {
    const AsciiAllowed& table = asciiAllowed(set);
    // A cheap check first: text with no byte of 0x80 or above never needs the UTF-8 walk.
    if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        return escapeBytesOutside(text, table);
    // Non-ASCII text is encoded character by character against the full set, which may allow
    // non-ASCII characters the ASCII table cannot hold.
    if (auto encoded = String::addingPercentEncoding(text, allowedSet(set))) {
        return *encoded;
    }
    // Bytes that are not UTF-8 (a file name from disk) are still carried, each as its own escape.
    return escapeBytesOutside(text, table);
}

std::optional<std::string> percentDecode(std::string_view text) {
    return String::removingPercentEncoding(text);
}

// Empty text counts as encoded. A '%' needs two hex digits after it ("%4" is false, "%41" is
// true), and any byte of 0x80 or above is false.
bool isPercentEncoded(std::string_view text, CharacterSet set) {
    const AsciiAllowed& allowed = asciiAllowed(set);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || String::hexDigitValue(text[i + 1]) < 0 ||
                String::hexDigitValue(text[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (c >= 0x80 || !allowed[c]) {
            return false;
        }
    }
    return true;
}

} // namespace plat::net
