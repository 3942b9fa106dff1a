/*
 * Holds a response's URL, status, HTTP version and headers, and derives length, media type,
 * charset and file name from the headers on each call, with nothing cached. Content-Type and
 * Content-Disposition are read through parameter. parameter walks the ';'-separated parameters
 * while honouring quotes, and unquote strips one pair of quotes and backslash escapes.
 */
#include "platform/net/HTTPURLResponse.hpp"

#include "platform/foundation/String.hpp"

#include <charconv>

namespace plat {
namespace {

// Trims spaces and tabs, then for a quoted value drops the quotes and lets a backslash take the
// next character literally: "a\"b" in quotes gives a"b. A backslash just before the closing quote
// is kept as it stands.
std::string unquote(std::string_view v) {
    v = String::trimmingSpacesAndTabs(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) {
                ++i;
            }
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

// The value of a ';'-separated parameter of a header such as Content-Type or Content-Disposition, its
// name given in lower case and matched in any case. Quoted values may hold ';'.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
    // Starts after the first ';', so the main value such as "attachment" is never taken for a
    // parameter.
    std::size_t i = header.find(';');
    while (i != std::string_view::npos && i < header.size()) {
        std::size_t start = i + 1;
        std::size_t end = start;
        bool quoted = false;
        while (end < header.size() && (quoted || header[end] != ';')) {
            if (header[end] == '"') {
                quoted = !quoted;
            } else if (header[end] == '\\' && quoted) {
                // Inside quotes a backslash skips the next character, so an escaped quote does not
                // end the quoted run; this can push end past the size, hence the min below.
                ++end;
            }
            ++end;
        }
        // For example, `attachment; filename="a;b.txt"` yields the parameter `filename="a;b.txt"`
        // and the value a;b.txt.
        const std::string_view param = header.substr(start, std::min(end, header.size()) - start);
        const auto eq = param.find('=');
        if (eq != std::string_view::npos &&
            String::equalsIgnoringASCIICase(String::trimmingSpacesAndTabs(param.substr(0, eq)), name)) {
            return unquote(param.substr(eq + 1));
        }
        i = end;
    }
    return std::nullopt;
}

} // namespace

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 HTTPHeaderFields headerFields)
    : url_(std::move(url)), statusCode_(statusCode), httpVersion_(std::move(httpVersion)),
      headers_(std::move(headerFields)) {}

// Returns -1 when the header is absent, empty, negative, out of range or has trailing text: " 42 "
// gives 42, "12abc" gives -1.
std::int64_t HTTPURLResponse::expectedContentLength() const {
    const std::string* v = headers_.valuePointer("Content-Length");
    if (!v) {
        return -1;
    }
    const std::string_view text = String::trimmingSpacesAndTabs(*v);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
        return -1;
    }
    return n;
}

// Takes the text before the first ';', trimmed and lowercased: "Text/HTML; charset=utf-8" gives
// "text/html".
std::optional<std::string> HTTPURLResponse::mimeType() const {
    const std::string* v = headers_.valuePointer("Content-Type");
    if (!v) {
        return std::nullopt;
    }
    const std::string_view type = String::trimmingSpacesAndTabs(std::string_view(*v).substr(0, v->find(';')));
    if (type.empty()) {
        return std::nullopt;
    }
    return String::lowercasedASCII(type);
}

// The charset is returned as sent, not lowercased; an empty value counts as none.
std::optional<std::string> HTTPURLResponse::textEncodingName() const {
    const std::string* v = headers_.valuePointer("Content-Type");
    if (!v) {
        return std::nullopt;
    }
    auto charset = parameter(*v, "charset");
    if (!charset || charset->empty()) {
        return std::nullopt;
    }
    return charset;
}

std::string HTTPURLResponse::suggestedFilename() const {
    if (const std::string* disposition = headers_.valuePointer("Content-Disposition")) {
        if (auto name = parameter(*disposition, "filename"); name && !name->empty()) {
            // A server-chosen name must not lead anywhere but into the folder it is saved in.
            const auto slash = name->find_last_of("/\\");
            // Keeps only what follows the last '/' or '\\': "../../x.txt" gives "x.txt". A bare
            // "." or ".." falls through to the URL's last path component, and then to "Unknown".
            std::string base = slash == std::string::npos ? *name : name->substr(slash + 1);
            if (!base.empty() && base != "." && base != "..") {
                return base;
            }
        }
    }
    const std::string last = url_.lastPathComponent();
    if (!last.empty() && last != "/") {
        return last;
    }
    return "Unknown";
}

} // namespace plat
