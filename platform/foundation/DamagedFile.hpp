#pragma once
// Setting aside a stored file that can no longer be read as what it should hold. The owner then starts
// afresh, and the damaged bytes stay on disk beside it for whoever wants to look at them, instead of being
// overwritten by the next write.

#include "platform/foundation/Error.hpp"

#include <string>
#include <string_view>

namespace plat {

// Renames the file to "<path>.damaged", or "<path>.damaged-2", "-3", ... when that name is taken, and
// answers the new path. Fails (with the rename's error) when the file cannot be moved.
Result<std::string> setAsideDamagedFile(std::string_view path);

// setAsideDamagedFile, then one line on standard error, whatever the logging settings:
// "<owner>: <path> <reason>; set aside as <new path>, starting empty" (or "; could not set it aside (<error>)").
// Answers whether the file is out of the way.
bool setAsideDamagedFileReporting(std::string_view owner, std::string_view path, std::string_view reason);

} // namespace plat
