// The operating system's own words for a failed call. Tools report them with the number,
// "No such file or directory (os error 2)"; messages of the program's own (a pipe that could
// not be made, a file that could not be replaced) use the words alone.
#pragma once

#include "base/error.hpp"

#include <string>

namespace qv::base {

enum class OsErrorForm { with_number, words_only };

[[nodiscard]] std::string os_error_text(int error_number,
                                        OsErrorForm form = OsErrorForm::with_number);

// An Error for a failed system call: the text with its number, and the number itself.
[[nodiscard]] Error os_error(int error_number);

} // namespace qv::base
