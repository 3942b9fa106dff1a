/*
 * Parses URL text into one shared immutable string plus positions and lengths of its scheme,
 * authority, userinfo, host, port, path, query and fragment. A position or length of npos marks a
 * part the text lacks. Accessors slice that string, and some of them percent-decode the slice.
 * file, the path-component editors and resolved build new text and pass it back through parse, so
 * every URL they return meets parse's byte and authority rules.
 */
#include "platform/net/URL.hpp"

#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/PercentCoding.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace plat {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// What a byte of a URL string asks of the parser: the device refuses controls, space, DEL, bytes above
// ASCII and " < > \\ ^ ` { | } anywhere in it, and a '%' must start an escape. One table lookup a byte:
// every URL a request is made with passes here.
enum class ByteKind : unsigned char { plain = 0, refused = 1, percent = 2 };

// refused is 1 and percent is 2, distinct bits, so charactersAcceptable can OR kinds together and
// tell from the result which kinds occurred.
constexpr std::array<ByteKind, 256> kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        kinds[c] = c <= 0x20 || c >= 0x7f ? ByteKind::refused : ByteKind::plain;
    }
    for (const char c : std::string_view("\"<>\\^`{|}")) {
        kinds[static_cast<unsigned char>(c)] = ByteKind::refused;
    }
    kinds['%'] = ByteKind::percent;
    return kinds;
}();

// An escape needs two hex digits after the '%'. "a%2" fails because i + 2 reaches the end, while
// "a%20" passes.
bool charactersAcceptable(std::string_view text) {
    // Most URLs hold neither a refused byte nor an escape: one pass that only gathers the kinds seen
    // settles those; the rest are looked at byte by byte.
    unsigned char seen = 0;
    for (const char c : text) {
        seen |= static_cast<unsigned char>(kByteKinds[static_cast<unsigned char>(c)]);
    }
    if (seen == static_cast<unsigned char>(ByteKind::plain)) {
        return true;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (kByteKinds[static_cast<unsigned char>(text[i])]) {
        case ByteKind::plain:
            break;
        case ByteKind::refused:
            return false;
        case ByteKind::percent:
            if (i + 2 >= text.size() || String::hexDigitValue(text[i + 1]) < 0 ||
                String::hexDigitValue(text[i + 2]) < 0) {
                return false;
            }
            break;
        }
    }
    return true;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string input(in);
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.erase(0, 3);
        } else if (input.starts_with("./")) {
            input.erase(0, 2);
        } else if (input.starts_with("/./")) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // "/.." becomes "/" and "/../x" becomes "/x"; the output loses its last segment, back
            // to its last '/', or entirely when it has none.
            input = input.size() == 3 ? std::string("/") : input.substr(3);
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts at 1, so a leading slash moves to the output together with its
            // segment.
            auto next = input.find('/', 1);
            if (next == std::string::npos) {
                next = input.size();
            }
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

// Text that does not decode is returned as written rather than failing the accessor.
std::string decodedOrRaw(std::string_view text) {
    auto decoded = net::percentDecode(text);
    return decoded ? *decoded : std::string(text);
}

} // namespace

const std::string& URL::emptyText() {
    static NeverDestroyed<std::string> empty;
    return *empty;
}

// Empty text or any refused byte or bad escape yields nullopt before anything is stored.
std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty() || !charactersAcceptable(text)) {
        return std::nullopt;
    }
    URL url;
    url.text_ = std::make_shared<const std::string>(text);
    const std::string& s = *url.text_;
    std::size_t pos = 0;

    // A scheme is a letter, then letters, digits, '+', '-' or '.', ending in ':'. In "a/b:c" the
    // '/' stops the scan, so there is no scheme and the parse restarts at 0.
    if (isAlpha(s[0])) {
        std::size_t i = 1;
        while (i < s.size() &&
               (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
            ++i;
        }
        if (i < s.size() && s[i] == ':') {
            url.schemeLen_ = i;
            pos = i + 1;
        }
    }

    if (s.compare(pos, 2, "//") == 0) {
        const std::size_t start = pos + 2;
        std::size_t end = String::findAnyOf(s, "/?#", start);
        if (end == npos) {
            end = s.size();
        }
        url.authorityPos_ = start;
        url.authorityLen_ = end - start;
        const std::string_view authority(s.data() + start, end - start);
        std::size_t hostStart = 0;
        // The last '@' ends the userinfo, so in "u@x@h" the userinfo is "u@x".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userInfoLen_ = at;
            hostStart = at + 1;
        }
        std::size_t hostEnd;
        std::size_t portColon = npos;
        // A bracketed host must close and be followed only by the end or a ':' port.
        if (hostStart < authority.size() && authority[hostStart] == '[') {
            const auto close = authority.find(']', hostStart);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            hostEnd = close + 1;
            if (hostEnd < authority.size()) {
                if (authority[hostEnd] != ':') {
                    return std::nullopt;
                }
                portColon = hostEnd;
            }
        } else {
            const auto colon = authority.find(':', hostStart);
            hostEnd = colon == std::string_view::npos ? authority.size() : colon;
            portColon = colon == std::string_view::npos ? npos : colon;
        }
        // Brackets are allowed in a host only as the enclosing pair of a bracketed literal.
        if (String::findAnyOf(authority.substr(hostStart, hostEnd - hostStart), "[]") !=
                std::string_view::npos &&
            authority[hostStart] != '[') {
            return std::nullopt;
        }
        url.hostPos_ = start + hostStart;
        url.hostLen_ = hostEnd - hostStart;
        if (portColon != npos) {
            const std::string_view port = authority.substr(portColon + 1);
            if (port.size() > 5) {
                return std::nullopt;
            }
            // At most five digits: the number is taken as they are checked, without a string for it.
            int number = 0;
            for (char c : port) {
                if (!isDigit(c)) {
                    return std::nullopt;
                }
                number = number * 10 + (c - '0');
            }
            // "h:" with nothing after the colon is accepted but records no port.
            if (!port.empty()) {
                if (number > 65535) {
                    return std::nullopt;
                }
                url.portPos_ = start + portColon + 1;
                url.portLen_ = port.size();
            }
        }
        pos = end;
    }

    // The path runs up to '?' or '#', the query up to '#', and the fragment to the end of the
    // text.
    std::size_t pathEnd = String::findAnyOf(s, "?#", pos);
    if (pathEnd == npos) {
        pathEnd = s.size();
    }
    url.pathPos_ = pos;
    url.pathLen_ = pathEnd - pos;
    pos = pathEnd;
    if (pos < s.size() && s[pos] == '?') {
        std::size_t queryEnd = s.find('#', pos + 1);
        if (queryEnd == npos) {
            queryEnd = s.size();
        }
        url.queryPos_ = pos + 1;
        url.queryLen_ = queryEnd - pos - 1;
        pos = queryEnd;
    }
    if (pos < s.size() && s[pos] == '#') {
        url.fragmentPos_ = pos + 1;
    }
    return url;
}

URL URL::file(std::string_view path, bool isDirectory) {
    std::string absolute(path);
    if (absolute.empty() || absolute[0] != '/') {
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        if (ec) {
            cwd = "/";
        }
        absolute = (std::filesystem::path(cwd) / absolute).string();
    }
    std::string text = "file://" + net::percentEncode(absolute, net::CharacterSet::path);
    if (isDirectory && text.back() != '/') {
        text += '/';
    }
    // Every byte outside the path set was encoded, so the text always parses.
    return *parse(text);
}

std::string_view URL::piece(std::size_t pos, std::size_t len) const {
    return std::string_view(text()).substr(pos, len);
}

// Brackets of a literal are stripped: "[::1]" gives "::1".
std::string_view URL::hostText() const {
    if (hostPos_ == npos) {
        return {};
    }
    auto host = piece(hostPos_, hostLen_);
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::optional<std::string> URL::scheme() const {
    if (schemeLen_ == npos) {
        return std::nullopt;
    }
    return std::string(piece(0, schemeLen_));
}

std::string_view URL::schemeText() const {
    return schemeLen_ == npos ? std::string_view() : piece(0, schemeLen_);
}

std::optional<std::string> URL::host() const {
    if (hostPos_ == npos || hostLen_ == 0) {
        return std::nullopt;
    }
    return decodedOrRaw(hostText());
}

bool URL::hasHost() const {
    // Decoding turns each escape into one byte, so a host text that is not empty never decodes to nothing.
    return hostPos_ != npos && hostLen_ != 0 && !hostText().empty();
}

std::optional<int> URL::port() const {
    if (portPos_ == npos) {
        return std::nullopt;
    }
    // parse admitted only one to five digits no greater than 65535, so the conversion gets a valid
    // number.
    return std::stoi(std::string(piece(portPos_, portLen_)));
}

// The user is the userinfo up to its first ':'; password below is the rest, or nullopt when there
// is no colon.
std::optional<std::string> URL::user() const {
    if (userInfoLen_ == npos) {
        return std::nullopt;
    }
    const auto info = piece(authorityPos_, userInfoLen_);
    return decodedOrRaw(info.substr(0, info.find(':')));
}

std::optional<std::string> URL::password() const {
    if (userInfoLen_ == npos) {
        return std::nullopt;
    }
    const auto info = piece(authorityPos_, userInfoLen_);
    const auto colon = info.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return decodedOrRaw(info.substr(colon + 1));
}

std::optional<std::string> URL::authority() const {
    if (authorityPos_ == npos) {
        return std::nullopt;
    }
    return std::string(piece(authorityPos_, authorityLen_));
}

std::string URL::percentEncodedPath() const {
    return std::string(piece(pathPos_, pathLen_));
}

// One trailing slash is dropped except from "/": "/a/b/" gives "/a/b".
std::string URL::path() const {
    std::string p = decodedOrRaw(piece(pathPos_, pathLen_));
    if (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

bool URL::hasDirectoryPath() const {
    return pathLen_ > 0 && text()[pathPos_ + pathLen_ - 1] == '/';
}

std::optional<std::string> URL::query() const {
    if (queryPos_ == npos) {
        return std::nullopt;
    }
    return std::string(piece(queryPos_, queryLen_));
}

// The fragment has no stored length; it runs to the end of the text.
std::optional<std::string> URL::fragment() const {
    if (fragmentPos_ == npos) {
        return std::nullopt;
    }
    return std::string(piece(fragmentPos_, npos));
}

bool URL::isFileURL() const {
    const auto s = scheme();
    return s && String::equalsIgnoringASCIICase(*s, "file");
}

// "/a/b.txt" gives "b.txt"; a path without a slash, such as "x", is returned whole because rfind's
// npos plus one is 0.
std::string URL::lastPathComponent() const {
    const std::string p = path();
    if (p.empty() || p == "/") {
        return p;
    }
    return p.substr(p.rfind('/') + 1);
}

// "a.tar.gz" gives "gz"; ".profile" and "a." give an empty extension.
std::string URL::pathExtension() const {
    const std::string last = lastPathComponent();
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) {
        return {};
    }
    return last.substr(dot + 1);
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    std::string path = percentEncodedPath();
    const bool needsSlash = path.empty() ? hasAuthority() : path.back() != '/';
    if (needsSlash) {
        path += '/';
    }
    std::string_view rest = component;
    while (!rest.empty() && rest.front() == '/' && !path.empty() && path.back() == '/') {
        rest.remove_prefix(1);
    }
    path += net::percentEncode(rest, net::CharacterSet::path);
    if (isDirectory && (path.empty() || path.back() != '/')) {
        path += '/';
    }
    std::string joined = text().substr(0, pathPos_) + path + text().substr(pathPos_ + pathLen_);
    if (auto url = parse(joined)) {
        return *url;
    }
    return *this;
}

// "/a/b/" and "/a/b" both give "/a/"; a path without a slash gives "./"; "" and "/" are returned
// unchanged.
URL URL::deletingLastPathComponent() const {
    std::string path = percentEncodedPath();
    if (path.empty() || path == "/") {
        return *this;
    }
    if (path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    std::string joined = text().substr(0, pathPos_) + path + text().substr(pathPos_ + pathLen_);
    if (auto url = parse(joined)) {
        return *url;
    }
    return *this;
}

std::optional<URL> URL::resolved(const URL& base) const {
    std::optional<std::string> scheme, authority, query;
    std::string path;
    if (isAbsolute()) {
        scheme = this->scheme();
        authority = this->authority();
        path = removeDotSegments(percentEncodedPath());
        query = this->query();
    } else {
        if (hasAuthority()) {
            authority = this->authority();
            path = removeDotSegments(percentEncodedPath());
            query = this->query();
        } else {
            const std::string refPath = percentEncodedPath();
            if (refPath.empty()) {
                path = base.percentEncodedPath();
                query = this->query() ? this->query() : base.query();
            } else {
                if (refPath.front() == '/') {
                    path = removeDotSegments(refPath);
                } else {
                    std::string merged;
                    const std::string basePath = base.percentEncodedPath();
                    if (base.hasAuthority() && basePath.empty()) {
                        merged = "/" + refPath;
                    } else {
                        const auto slash = basePath.rfind('/');
                        merged =
                            (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) +
                            refPath;
                    }
                    path = removeDotSegments(merged);
                }
                query = this->query();
            }
            authority = base.authority();
        }
        scheme = base.scheme();
    }
    std::string text;
    if (scheme) {
        text += *scheme + ":";
    }
    if (authority) {
        text += "//" + *authority;
    }
    text += path;
    if (query) {
        text += "?" + *query;
    }
    if (const auto f = fragment()) {
        text += "#" + *f;
    }
    return parse(text);
}

} // namespace plat
