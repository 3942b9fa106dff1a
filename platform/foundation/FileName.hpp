#pragma once
// Whether text from outside (a bundle identifier, a preferences domain) can name one file in a folder without
// leaving it: not empty, no separator, no NUL, no "..", not ".".

#include <string_view>

namespace plat {

inline bool isSingleFileName(std::string_view name) {
    return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

} // namespace plat
