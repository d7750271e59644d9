// The project folders that the front end configured: the only folders, besides the device
// root, that a device request may name as its work folder. Each is kept in its canonical
// form, in the order the front end sent them.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

// Replaces the list. A folder that cannot be canonicalised (missing, unreachable) is left out
// without a message. Never fails.
void set_allowed_folders(const std::vector<std::string>& folders);

// The canonical form of `folder` when it is one of the project folders (equal by components,
// not merely inside one). Fails with "the folder {} does not exist on this computer" or "the
// folder {} is not one of this computer's project folders (add it in the app)", the folder as
// given.
[[nodiscard]] Result<std::filesystem::path> check_project_folder(std::string_view folder);

// A copy of the list.
[[nodiscard]] std::vector<std::filesystem::path> project_folders();

} // namespace qv::tools
