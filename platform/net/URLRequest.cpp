/*
 * Implements the request's copy-on-write fields: reads go through fields(), which falls back to
 * one shared default set for a request that has none, and every setter goes through edit(), which
 * gives this request its own copy before the first change. Header setters refuse a name or value
 * holding CR, LF or NUL and then change nothing. Setting a body clears the body stream, and
 * setting a stream clears the body.
 */
#include "platform/net/URLRequest.hpp"

#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"

namespace plat {

URLRequest::URLRequest(std::optional<URL> url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : fields_(std::make_shared<Fields>()) {
    fields_->url = std::move(url);
    fields_->cachePolicy = cachePolicy;
    fields_->timeoutInterval = timeoutInterval;
}

const URLRequest::Fields& URLRequest::defaultFields() {
    static NeverDestroyed<Fields> fields;
    return *fields;
}

// A default-constructed request has no block yet; a use count above one means another copy still
// reads it. The copy shares the body, since that is held by pointer.
URLRequest::Fields& URLRequest::edit() {
    if (!fields_) {
        fields_ = std::make_shared<Fields>();
    } else if (fields_.use_count() > 1) {
        fields_ = std::make_shared<Fields>(*fields_);
    }
    return *fields_;
}

bool URLRequest::isSafeHeaderText(std::string_view text) {
    // CR or LF would let a value start a new header line (or a body) on the wire; NUL cuts it short.
    return String::findAnyOf(text, std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool URLRequest::setValue(std::optional<std::string_view> value, std::string_view field) {
    // An absent value removes the field instead of setting it.
    if (field.empty() || !isSafeHeaderText(field) || (value && !isSafeHeaderText(*value))) {
        return false;
    }
    if (!value) {
        edit().headers.remove(field);
    } else {
        edit().headers.set(field, *value);
    }
    return true;
}

void URLRequest::addCheckedFieldsNotSet(const HTTPHeaderFields& fields) {
    if (fields.empty()) {
        return;
    }
    HTTPHeaderFields& headers = edit().headers;
    headers.reserve(headers.size() + fields.size());
    // The fields given name each field once: checking against what is there so far is checking against
    // the request's own.
    for (const auto& [name, value] : fields) {
        headers.addIfAbsent(name, value);
    }
}

bool URLRequest::addValue(std::string_view value, std::string_view field) {
    if (field.empty() || !isSafeHeaderText(field) || !isSafeHeaderText(value)) {
        return false;
    }
    edit().headers.add(field, value);
    return true;
}

bool URLRequest::setAllHTTPHeaderFields(const HTTPHeaderFields& fields) {
    // Every field is checked before any is stored, so a refused set leaves the old headers whole.
    for (const auto& [name, value] : fields) {
        if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) {
            return false;
        }
    }
    edit().headers = fields;
    return true;
}

const std::optional<std::vector<std::uint8_t>>& URLRequest::httpBody() const {
    static const std::optional<std::vector<std::uint8_t>> none;
    const auto& body = fields().body;
    // The static empty optional keeps the returned reference valid when no body was ever set.
    return body ? *body : none;
}

std::shared_ptr<const std::vector<std::uint8_t>> URLRequest::sharedHTTPBody() const {
    const auto& body = fields().body;
    if (!body || !*body) {
        return nullptr;
    }
    // Aliasing constructor: it points at the vector but owns the optional's block, so the bytes
    // outlive a later setHTTPBody on this request.
    return std::shared_ptr<const std::vector<std::uint8_t>>(body, &**body);
}

void URLRequest::setHTTPBody(std::optional<std::vector<std::uint8_t>> body) {
    Fields& f = edit();
    if (body) {
        f.body = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(std::move(body));
        f.bodyStream.reset();
    } else {
        // Clearing the body leaves any stream in place.
        f.body.reset();
    }
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
    Fields& f = edit();
    f.bodyStream = std::move(stream);
    if (f.bodyStream) {
        f.body.reset();
    }
}

} // namespace plat
