// The operating system's own words for a failed call, in the one form every tool reports:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace qv::tools {

[[nodiscard]] std::string os_error_text(int error_number);

} // namespace qv::tools
