// A fresh git worktree of the repository that holds a project folder, for a conversation of its
// own: beside the repository's top folder as "{name}-qv-{tag}" on the new branch "qv/{tag}",
// the tag made from the current time. The work is done by the system's `git`, started with its
// arguments as a list (never through a shell) and stopped at a time limit. Blocks: run it on
// the pool for blocking work.
//
//   auto folder = create_worktree("/home/u/app");   // "/home/u/app-qv-34r9c0"
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

// How long one git command may take before it is stopped with its process group.
inline constexpr std::chrono::seconds git_time_limit{300};

// The whole seconds from 2020-01-01 00:00:00 UTC to `now` in base 36, most significant digit
// first ("0" for a clock before that moment).
[[nodiscard]] std::string worktree_base_tag(std::chrono::system_clock::time_point now);

// Runs `git` from the search path with exactly `arguments`, no standard input and the
// program's environment. Its trimmed standard output (invalid UTF-8 replaced by U+FFFD) on
// success; its trimmed standard error on failure (possibly empty); "git is not available on
// this computer: {}" when it cannot be started; "git did not finish within {} s" at the limit.
[[nodiscard]] Result<std::string> run_git(const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds time_limit = git_time_limit);

// Adds the worktree for the project folder `folder` (as the front end sent it) and gives the
// new folder's canonical path. The texts of the project-folder check, "{} is not in a Git
// repository", "the repository has no parent folder", or git's own.
[[nodiscard]] Result<std::string> create_worktree(std::string_view folder);

// The same at a given time and with a given limit per git command, for tests.
[[nodiscard]] Result<std::string> create_worktree(std::string_view folder,
                                                  std::chrono::system_clock::time_point now,
                                                  std::chrono::milliseconds time_limit = git_time_limit);

} // namespace qv::tools
