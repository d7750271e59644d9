// The two directory walks behind fs_search, fs_glob and fs_list. Both go depth first, each
// folder's entries sorted by name byte by byte, a folder before its contents; symbolic links
// are never followed, and what cannot be read is passed over without a word. Both honour
// ".gitignore", ".ignore" and a repository's ".git/info/exclude", also those of the folders
// above the start, with no repository required (the user's global ignore file is never read).
//
//   walk_tree(start, {.profile = WalkProfile::search}, [&](const WalkEntry& entry) {
//       if (entry.kind == EntryKind::file) search(entry.open());
//       return WalkStep::next;
//   });
//
// Folders are opened one below the other by descriptor, so no path is looked up again while
// the walk goes on, and a folder swapped for a link mid-walk is not followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <array>

namespace qv::tools {

// Folders that the search walk leaves out and the listing walk does not enter, by exact name.
inline constexpr std::array<std::string_view, 10> skipped_dir_names = {
    ".git", ".venv", "node_modules", "target", "dist", "build", "__pycache__", "obj", "bin", "Library"};

[[nodiscard]] bool is_skipped_dir_name(std::string_view name);

enum class WalkProfile {
    // fs_search, fs_glob: hidden entries left out (folders not entered), skipped folder names
    // left out, depth unlimited.
    search,
    // fs_list: everything but ".git", the contents of skipped folders and ignored entries, to
    // a depth.
    listing,
};

enum class EntryKind { file, folder, symlink, other };

struct WalkSettings {
    WalkProfile profile = WalkProfile::search;
    // Entries deeper than this are not visited (the start is depth 0).
    std::size_t max_depth = SIZE_MAX;
};

struct WalkEntry {
    // The folder descriptor that holds the entry and its name in it; for the start itself, its
    // own descriptor and an empty name (use AT_EMPTY_PATH).
    int parent_fd;
    const char* name;
    // The path from the start ("a/b.txt"), empty for the start itself.
    std::string_view relative;
    EntryKind kind;
    std::size_t depth;

    // Opens the entry for reading without following a link and without blocking on a FIFO or
    // device: -1 when it cannot be opened. The caller closes it.
    [[nodiscard]] int open_for_reading() const;
};

enum class WalkStep { next, stop };

// Visits the start (depth 0) and, when it is a folder, everything the profile lets through
// below it, in walk order, until the visitor answers stop. A start that does not exist or
// cannot be read gives no visit, or only the start's.
void walk_tree(const std::string& start, const WalkSettings& settings,
               const std::function<WalkStep(const WalkEntry&)>& visit);

// The same walk from a start already open as `start_fd` (borrowed; a folder opened for reading,
// a file opened for reading, or either opened with O_PATH when it could not be read), so that
// the start is never looked up by name again. `start` is its path, for the ignore files of
// the folders above it and for nothing else. A negative `start_fd` gives no visit.
void walk_tree(int start_fd, const std::string& start, const WalkSettings& settings,
               const std::function<WalkStep(const WalkEntry&)>& visit);

} // namespace qv::tools
