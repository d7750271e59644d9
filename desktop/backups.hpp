// The backups of the person's conversations in the folder they chose: names of one fixed form
// whose date and time make byte order the order of time, so the list comes newest first and
// the page keeps the first few and removes the rest.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::desktop {

// "qv-backup-", 8 ASCII digits, "-", 6 ASCII digits, ".tgz": 29 bytes, case-sensitive.
[[nodiscard]] bool is_backup_file_name(std::string_view name);

// {"name", "size"} for one entry of a backup folder that is a regular file (a symbolic link is
// not followed) with a backup name; nothing for any other entry.
[[nodiscard]] std::optional<nlohmann::json> is_backup_name(const std::filesystem::directory_entry& entry);

// Stable sort by the text of each element's "name", greatest byte string first; elements
// without a text "name" go last in their own order.
void sort_by_name(std::vector<nlohmann::json>& entries);

} // namespace qv::desktop
