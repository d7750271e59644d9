// Files downloaded from the person's space on the service into their Downloads folder: the
// parts go to a hidden staging file, which is made durable and then given the first free
// name (an existing file is never replaced), and only files finished in this run can be shown
// in the file manager.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::desktop {

// At most this many downloads are open at once.
inline constexpr std::size_t max_open_downloads = 8;

// The name a download gets from the name the service gave: its last path part, without control
// characters, the characters file managers on other systems refuse, leading dots, trailing dots
// and blanks, and the device names those systems reserve; never empty, at most 150 characters.
[[nodiscard]] std::string safe_download_name(std::string_view name);

// The free name for counter n: the safe name for 0, else "stem (n).ext" when the name has an
// extension of at most 12 characters after its last dot (not its first character), else
// "name (n)".
[[nodiscard]] std::string unique_download_name(std::string_view safe_name, unsigned n);

} // namespace qv::desktop
