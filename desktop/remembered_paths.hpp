// The files the user handed to this program during this run: every path dropped on the window
// or chosen in the open-files dialog. Only these may later be read back for the page, so a page
// (or a bridge client acting as the page) cannot read an arbitrary file of the user.
//
//   qv::desktop::remembered_paths().add({"/home/ana/report.pdf"});
//   qv::desktop::remembered_paths().contains("/home/ana//report.pdf");  // true
//
// Paths are kept as the bytes the system gave: nothing is resolved on disk, no link followed.
// Membership compares paths component by component: repeated separators, a trailing separator
// and "." components after the first one do not matter; letter case, a leading "./" and ".."
// components do.
//
// The set holds at most `remembered_paths_bound` members: an add that would go beyond it
// empties the set first (a single add larger than the bound to an empty set is kept whole).
// Nothing is ever refused and nothing is written to disk.
//
// Threads: any thread. One lock guards the set, held for one test or one add only; a caller
// opens a file only after contains() has returned.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::desktop {

inline constexpr std::size_t remembered_paths_bound = 2000;

class RememberedPaths {
public:
    // Remembers every path of one drop or one pick, clearing the set first when the set is not
    // empty and its size plus paths.size() would pass the bound. Cannot fail.
    void add(const std::vector<std::string>& paths);

    [[nodiscard]] bool contains(std::string_view path) const;

    // How many distinct paths are held.
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // Each member under its comparison form (see path_comparison_form), so that two spellings
    // of one path are one member.
    std::unordered_set<std::string> members_;
};

// The process-wide set, made empty on first use and kept until the process ends.
[[nodiscard]] RememberedPaths& remembered_paths();

// The form under which two paths are equal exactly when they have the same components: a
// leading "/" for an absolute path, a leading "." for a relative path that starts with "./"
// (or is "."), then the other components joined by single "/"; empty and later "." components
// dropped.
[[nodiscard]] std::string path_comparison_form(std::string_view path);

} // namespace qv::desktop
