// The device root rule: every path a file tool receives is resolved against the call's work
// folder here, and refused or allowed by the request's access level, before the tool touches
// the disk.
//
// Paths are handled as sequences of components ("/", names, "." and ".."), never as text:
// /home/u/project does not lie inside /home/u/proj.
#pragma once

#include "base/error.hpp"
#include "core/tools/tool_call_options.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// Whether the tool will only look at the path or may create and change what it names.
enum class PathUse { read, write };

// Joins `path` to `root` (an absolute path replaces the root, an empty one gives the root),
// normalises the result lexically and checks that it stays inside `root`, also through
// symbolic links. Gives the lexically normalised path (not the canonical one) or the refusal
// text for the access level in `options`. Looks at the file system, changes nothing.
[[nodiscard]] Result<std::filesystem::path> resolve_in_device_root(
    const std::filesystem::path& root, std::string_view path, const ToolCallOptions& options,
    PathUse use);

// True when the access level in `options` keeps a tool inside the root for this use: paths
// that lead out are refused, and the paths allowed are opened beneath the root
// (core/tools/rooted_open.hpp).
[[nodiscard]] bool keeps_inside_root(const ToolCallOptions& options, PathUse use);

// The refusal for a path that leads out of the root through a symbolic link, as received.
[[nodiscard]] std::string symlink_escape_refusal(std::string_view path_as_received, PathUse use);

// `path` relative to `base` ("" for `base` itself) when its components start with all of
// those of `base`; nothing otherwise. Both are lexically normalised absolute paths.
[[nodiscard]] std::optional<std::string> path_below(std::string_view path, std::string_view base);

// The path made absolute with every symbolic link, "." and ".." resolved by the operating
// system. The path must exist; the error is the system's own text.
[[nodiscard]] Result<std::filesystem::path> canonicalize_plain(const std::filesystem::path& path);

// Lexical normalisation without looking at the disk: repeated separators, a trailing
// separator and "." are dropped, ".." removes the previous component (never climbing above
// "/"; leading ".." of a relative path are kept). An empty relative path gives ".".
[[nodiscard]] std::string normalize_lexically(std::string_view path);

// True when the components of `path` start with all the components of `base`.
[[nodiscard]] bool path_begins_with(std::string_view path, std::string_view base);

} // namespace qv::tools
