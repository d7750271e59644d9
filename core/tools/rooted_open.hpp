// The one way a tool opens a path. A path that a tool reads, writes, edits, lists or stats
// is first judged by the device root rule (core/tools/device_root.hpp); when the call's access
// level keeps the tool inside the root, every open then starts from an open descriptor of the
// root (base/beneath.hpp), so a folder swapped for a link after the judgement reaches nothing
// outside: the judgement and the use cannot be told apart by a racing writer.
//
//   auto path = resolve_tool_path(context.root, *argument, options, PathUse::read);
//   if (!path) co_return fail(path.error());            // the rule's refusal text
//   auto fd = open_tool_path(*path, O_RDONLY | O_NONBLOCK);
//
// A race caught at the open is refused with the same text the rule gives for a link that
// leads out ("path escapes device root via symlink: …").
#pragma once

#include "base/beneath.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/tool_call_options.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::tools {

// A path a tool was allowed to use, and how it must be opened.
class ToolPath {
public:
    // A path used as it is: the program's own files, and tool calls whose access level lets
    // them leave the root anyway.
    ToolPath(std::filesystem::path path) : path_(std::move(path)) {}

    // The lexically normalised absolute path (what resolve_in_device_root gives): for texts
    // shown to the owner, never for opening when restricted() holds.
    const std::filesystem::path& path() const { return path_; }
    // True when every open goes beneath the root.
    bool restricted() const { return restricted_; }

private:
    friend Result<ToolPath> resolve_tool_path(const std::filesystem::path&, std::string_view,
                                              const ToolCallOptions&, PathUse);
    friend Result<base::UniqueFd> open_tool_path(const ToolPath&, int, mode_t);
    friend Result<base::FolderEntry> open_tool_parent(const ToolPath&, base::MissingFolders);
    friend Result<struct stat> stat_tool_path(const ToolPath&, bool);

    // The error of an open beneath the root, with an escape told as the rule tells it.
    Error beneath_error(const Error& error) const;
    Result<base::RootFolder> open_root(base::MissingFolders missing) const;

    std::filesystem::path path_;
    // The root is opened for each use rather than once: a root that does not exist yet is
    // created by a write, as any missing folder on the way is.
    bool restricted_ = false;
    std::string root_;    // lexically normalised, absolute
    std::string beneath_; // the path below the root
    std::string as_received_;                      // for the refusal text of a race
    PathUse use_ = PathUse::read;
};

// resolve_in_device_root, and the root opened when the access level keeps the tool inside it
// for this use. Refusals are the rule's texts.
[[nodiscard]] Result<ToolPath> resolve_tool_path(const std::filesystem::path& root,
                                                 std::string_view path,
                                                 const ToolCallOptions& options, PathUse use);

// open(2) of the path with `flags` and `mode` (O_CLOEXEC added). The usual open(2) rules for a
// link at the end hold (O_NOFOLLOW).
[[nodiscard]] Result<base::UniqueFd> open_tool_path(const ToolPath& path, int flags,
                                                    mode_t mode = 0);

// The folder holding the entry the path names and the entry's name there, links at the end
// followed to the entry they name (see base::open_parent_beneath). Create and rename the file
// through these two: its final name is then never resolved again.
[[nodiscard]] Result<base::FolderEntry> open_tool_parent(const ToolPath& path,
                                                         base::MissingFolders missing);

// stat(2) (or lstat(2), with `follow_last_link` false) of the path.
[[nodiscard]] Result<struct stat> stat_tool_path(const ToolPath& path, bool follow_last_link);

} // namespace qv::tools
