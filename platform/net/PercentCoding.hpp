#pragma once
// Percent-encoding per URL component for the URL types of this folder, on top of foundation's
// encoder, plus the validity check the components' percent-encoded setters need.

#include <optional>
#include <string>
#include <string_view>

namespace plat::net {

// queryParameter: the query's characters without the delimiters ":#[]@!$&'()*+,;=", for a form or query
// parameter's name or value, which must not end its pair, its list or the query early.
// pathSegment: the unreserved characters and ":", for text that must stay one segment of a path ("/" and
// every other delimiter escaped).
// unreserved: only ASCII letters, digits and "-._~"; every other byte is escaped, so the text can stand as one
// path segment or one query name or value whatever it holds ('/', '?', '&', '=', '+', spaces).
// folderName: letters, digits, "-", "_" and "~" only, for a name made into one entry of a folder; "." and
// "/" are escaped, so no name, "." and ".." included, reaches outside the folder.
enum class CharacterSet { path, query, fragment, host, user, password, queryItem, queryParameter, pathSegment,
                          unreserved, folderName };

std::string percentEncode(std::string_view text, CharacterSet allowed);
// Decodes %XX escapes; none for a bad escape or bytes that are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// True when every byte is in the set or part of a valid %XX escape.
bool isPercentEncoded(std::string_view text, CharacterSet allowed);

} // namespace plat::net
