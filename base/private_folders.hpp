// Folders for the program's private files (keys, the bridge's discovery file, the page's
// data): each folder the program creates is 0700, so what it holds is hidden from other users
// whatever the umask. A folder that already exists is left as it is, also with wider rights:
// the user may have chosen them, and the files written inside are 0600 either way.
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace qv::base {

// Creates `path` and its missing parents, each 0700. Fails with the system's error (ENOTDIR
// when something on the way is not a folder).
[[nodiscard]] Result<void> create_private_folders(const std::filesystem::path& path);

} // namespace qv::base
