#include "base/os_error.hpp"

#include <string.h>

namespace qv::base {

std::string os_error_text(int error_number, OsErrorForm form) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    std::string text = strerror_r(error_number, buffer, sizeof buffer);
    if (form == OsErrorForm::words_only) return text;
    return text + " (os error " + std::to_string(error_number) + ")";
}

Error os_error(int error_number) {
    return Error::from_os(error_number, os_error_text(error_number));
}

} // namespace qv::base
