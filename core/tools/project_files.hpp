// What the shell's files panel, file tree, file links and undo button do inside a project
// folder: list a folder, read a text file, find a file by the path a conversation named, and
// put back a change that a tool made. Each starts with the project-folder check
// (core/tools/project_folders.hpp) and answers a value or the one error text the shell shows.
//
// Every path is opened beneath the project folder's open descriptor (base/beneath.hpp), so a
// link swapped in after a check reaches nothing outside it. All of these block: run them on
// the pool for blocking work.
//
//   auto entries = list_folder(root, "src");      // folders first, at most 1000
//   auto hits = find_in_folder(root, "./src\\main.rs");
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

inline constexpr std::string_view not_inside_folder_text = "not a path inside the folder";
inline constexpr std::string_view changed_since_text = "the file has changed since; nothing was undone";

// The panel's limits.
inline constexpr std::size_t listing_limit = 1000;
inline constexpr std::uint64_t panel_text_limit = 512 * 1024;

// How far a search for a file goes: entries read, folders entered below the project folder,
// hits kept.
struct FindLimits {
    std::size_t entries = 50'000;
    std::size_t depth = 10;
    std::size_t hits = 5;
};

struct FolderEntry {
    std::string name; // invalid UTF-8 replaced by U+FFFD
    bool is_dir;      // the entry's own type: a link to a folder is not a folder
    friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// The canonical path that `rel` names inside the project folder `folder` (empty `rel`: the
// folder itself). A `rel` that is absolute, holds "..", or leads out through a link fails with
// "not a path inside the folder"; one that does not exist with the system's text.
[[nodiscard]] Result<std::filesystem::path> resolve_in_project_folder(std::string_view folder,
                                                                      std::string_view rel);

// The folder's entries without ".git", ".venv", "target", ".DS_Store", "__pycache__" and
// "node_modules": folders first, then by the Unicode lower-case form of the name, byte by
// byte, equal names in the order the system gave them; the first `listing_limit` only. A
// folder of any size is read with memory for that many entries.
[[nodiscard]] Result<std::vector<FolderEntry>> list_folder(std::string_view folder,
                                                           std::string_view rel);

// The whole text of a UTF-8 file of at most 512 KiB. Larger: "the file is {} KB; the panel
// opens files up to 512 KB"; other bytes: "not a text file".
[[nodiscard]] Result<std::string> read_folder_text(std::string_view folder, std::string_view rel);

// The files that `rel` names: the cleaned name alone when it names a file directly, else the
// paths (relative, "/" between components) of the files found by a bounded search whose paths
// end with `rel`, sorted; the first hits in walk order when the search stopped at a limit.
[[nodiscard]] Result<std::vector<std::string>> find_in_folder(std::string_view folder,
                                                              std::string_view rel,
                                                              const FindLimits& limits = {});

// Puts back one change of fs_write (`edit` false: `old` the text before, none when the write
// created the file; `new_text` the text written) or of fs_edit (`edit` true: the snippets and
// replace_all as `all`), in the file's own encoding. Fails with "the file has changed since;
// nothing was undone" and changes nothing when the file no longer holds what the change left.
[[nodiscard]] Result<void> undo_file_change(std::string_view folder, std::string_view rel,
                                            const std::optional<std::string>& old,
                                            std::string_view new_text, bool edit, bool all);

// The Unicode lower-case form of a UTF-8 name, for ordering listings (invalid bytes kept): each
// character by the C library's Unicode case table, with the two mappings that table cannot
// give (capital I with dot above becomes "i" and a combining dot; capital sigma at the end of a
// word becomes final sigma).
[[nodiscard]] std::string lower_case_for_sorting(std::string_view name);

} // namespace qv::tools
