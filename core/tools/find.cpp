/*
 * Serves the folder listing, glob and text search tools. Each coroutine resolves its path and
 * reads its arguments first, then hands on_pool a closure holding its own copies, so the blocking
 * opens and reads happen there. For a walk, that closure opens the start through the path rules
 * and passes on the descriptor; the exported glob_files and list_tree open the start by name and
 * share the same helpers. Results carry "total" and "truncated" only when the cap left something
 * out.
 */
#include "core/tools/find.hpp"

#include "core/tools/device_root.hpp"
#include "core/tools/find_text.hpp"
#include "core/tools/glob.hpp"
#include "core/tools/grep.hpp"
#include "core/tools/on_pool.hpp"
#include "core/tools/rooted_open.hpp"
#include "base/os_error.hpp"
#include "base/system.hpp"
#include "core/tools/text_file.hpp"
#include "core/tools/tool_arguments.hpp"
#include "core/tools/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace qv::tools {
namespace {

// A request for 0 becomes 1 and one for 5000 becomes 1000.
std::uint64_t clamp_cap(std::uint64_t cap) { return std::clamp<std::uint64_t>(cap, 1, 1000); }

// Walks from the start already open as `start_fd`, or from `path` opened by name.
void walk_from(std::optional<int> start_fd, const std::string& path, const WalkSettings& settings,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
    // The walk borrows `start_fd`; the caller keeps it open until this returns.
    if (start_fd) walk_tree(*start_fd, path, settings, visit);
    else walk_tree(path, settings, visit);
}

} // namespace

// An entry whose time could not be read holds 0 and 0, so it sorts behind every file modified
// after the epoch.
void sort_newest_first(std::vector<GlobEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const GlobEntry& a, const GlobEntry& b) {
        if (a.seconds != b.seconds) return a.seconds > b.seconds;
        if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds;
        // The path decides ties, so files written in the same instant come out in the same order
        // whatever order the walk met them in.
        return a.path < b.path;
    });
}

namespace {

// The only error comes from the pattern. All matches are gathered before the cap is applied,
// because the newest file may be the last one the walk reaches.
Result<nlohmann::json> glob_from(const std::string& root, std::optional<int> start_fd,
                                 const std::string& path, std::string_view pattern,
                                 std::optional<std::uint64_t> max) {

    auto matcher = build_glob(pattern);
    if (!matcher) return fail(matcher.error());
    const std::uint64_t cap = clamp_cap(max.value_or(500));
    // Empty when the walk starts at the root itself. With root "/r" and path "/r/src" it is "src",
    // so the entry "a.cpp" becomes "src/a.cpp".
    const std::string start_text = relative_path_text(root, path);
    std::vector<GlobEntry> found;
    walk_from(start_fd, path, {.profile = WalkProfile::search}, [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::file) return WalkStep::next;
        std::string text = start_text;
        // An empty relative path is the start itself, which is then named by `start_text` alone.
        if (!entry.relative.empty()) {
            // A start text of "/" already ends in a slash and must not get a second one.
            if (!text.empty() && text.back() != '/') text += '/';
            text += path_text(entry.relative);
        }
        if (!matcher->matches(text)) return WalkStep::next;
        GlobEntry kept{0, 0, std::move(text)};
        struct stat info {};
        // An empty name means `parent_fd` is the file itself, which fstatat accepts only with
        // AT_EMPTY_PATH. Otherwise a symbolic link under that name is not followed.
        const int flags = entry.name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
        // On failure the zero times stay and the file is still listed.
        if (::fstatat(entry.parent_fd, entry.name, &info, flags) == 0) {
            kept.seconds = info.st_mtim.tv_sec;
            kept.nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
        }
        found.push_back(std::move(kept));
        return WalkStep::next;
    });
    sort_newest_first(found);
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < found.size() && i < cap; ++i)
        files.push_back(std::move(found[i].path));
    nlohmann::json result = {{"files", std::move(files)}};
    // With a cap of 500, 620 matches give 500 paths and a total of 620; exactly 500 matches give
    // neither key.
    if (found.size() > cap) {
        result["total"] = found.size();
        result["truncated"] = true;
    }
    return result;
}

// Entries stay in the order of the walk. Counting goes on past the cap, so the whole walk runs
// even when the list is already full.
nlohmann::json list_tree_from(std::optional<int> start_fd, const std::string& path,
                              std::uint64_t depth, std::uint64_t cap) {
    nlohmann::json entries = nlohmann::json::array();
    std::uint64_t total = 0;
    walk_from(start_fd, path, {.profile = WalkProfile::listing, .max_depth = std::min(depth, max_list_depth)},
              [&](const WalkEntry& entry) {
                  // Depth 0 is the start, which is neither shown nor counted.
                  if (entry.depth == 0) return WalkStep::next;
                  ++total;
                  if (entries.size() < cap) {
                      std::string text = path_text(entry.relative);
                      if (entry.kind == EntryKind::folder) text += '/';
                      entries.push_back(std::move(text));
                  }
                  return WalkStep::next;
              });
    nlohmann::json result = {{"entries", std::move(entries)}};
    if (total > cap) {
        result["total"] = total;
        result["truncated"] = true;
    }
    return result;
}

// Takes over `dir`.
Result<nlohmann::json> list_open_folder(DIR* dir) {
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        // Some file systems do not report a type, so the entry is looked up. Links are not
        // followed, which matches DT_LNK: a link to a folder gets no "/".
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            folder = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        std::string text = path_text(name);
        if (folder) text += '/';
        names.push_back(std::move(text));
    }
    // Taken before closedir, which may change errno.
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) return fail(base::os_error_text(read_error));
    // Sorting comes before the cut, so the names kept are the first 500 of the whole folder. The
    // added "/" takes part: "a.txt" precedes "a/" because "." is the smaller byte.
    std::sort(names.begin(), names.end());
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < names.size() && i < list_entry_cap; ++i)
        entries.push_back(std::move(names[i]));
    nlohmann::json result = {{"entries", std::move(entries)}};
    if (names.size() > list_entry_cap) {
        result["total"] = names.size();
        result["truncated"] = true;
    }
    return result;
}

// The start of a walk opened through the path rules: a folder or a regular file for reading,
// anything else (or what cannot be read) with O_PATH, which the walk visits and reads nothing
// of. A start that cannot be opened at all gives -1, an empty walk as a missing start always
// has; a start that turned out to lead outside the root is refused.
Result<base::UniqueFd> open_walk_start(const ToolPath& path) {
    // O_PATH finds out what the start is without needing read permission on it and without waiting
    // on a pipe.
    auto located = open_tool_path(path, O_PATH);
    if (!located) {
        // A nonzero number marks a failure of the system, such as a missing path; zero marks a
        // refusal by the path rules, which must reach the caller.
        if (located.error().os_error_number() != 0) return base::UniqueFd();
        return fail(located.error());
    }
    auto status = base::system::fstat(located->get());
    if (!status) return base::UniqueFd();
    int flags = -1;
    // The path is opened a second time, so it may have changed since fstat. O_DIRECTORY fails if
    // it is no longer a folder, and O_NONBLOCK avoids waiting on a pipe that took a file's place.
    if (S_ISDIR(status->st_mode)) flags = O_RDONLY | O_DIRECTORY;
    else if (S_ISREG(status->st_mode)) flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (flags == -1) return located;
    auto readable = open_tool_path(path, flags);
    if (readable) return readable;
    // A refusal on the second open still counts. A system error, such as missing read permission,
    // falls back to the O_PATH descriptor.
    if (readable.error().os_error_number() == 0) return fail(readable.error());
    return located;
}

} // namespace

Result<nlohmann::json> glob_files(const std::string& root, const std::string& path,
                                  std::string_view pattern, std::optional<std::uint64_t> max) {
    return glob_from(root, std::nullopt, path, pattern, max);
}

nlohmann::json list_tree(const std::string& path, std::uint64_t depth, std::uint64_t cap) {
    return list_tree_from(std::nullopt, path, depth, cap);
}

Result<nlohmann::json> list_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return fail(base::os_error_text(errno));
    // The stream is closed by list_open_folder, whether it succeeds or fails.
    return list_open_folder(dir);
}

namespace {

// fs_list of one level: the folder opened through the path rules, then read from that
// descriptor.
Result<nlohmann::json> list_folder(const ToolPath& path) {
    // O_DIRECTORY makes a path to a regular file fail here with the system's error.
    auto opened = open_tool_path(path, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        // System failures give the same bare error text as the overload that takes a string; a
        // refusal keeps its own error.
        if (opened.error().os_error_number() != 0)
            return fail(base::os_error_text(opened.error().os_error_number()));
        return fail(opened.error());
    }
    // On success the stream owns the descriptor, so `opened` must release it or it would be closed
    // twice. On failure `opened` still closes it.
    DIR* dir = ::fdopendir(opened->get());
    if (dir == nullptr) return fail(base::os_error_text(errno));
    (void)opened->release();
    return list_open_folder(dir);
}


// Where fs_search and fs_glob start ("path", the device root when it is absent) and their
// pattern; a bad path is reported before a missing pattern.
struct SearchStart {
    // Resolved but not yet open; the pool closure opens it.
    ToolPath folder;
    std::string pattern;
};

Result<SearchStart> search_start(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolCallOptions& options) {
    // "." resolves to the root of the context.
    const std::string path = arg_optional_str(arguments, "path").value_or(".");
    auto resolved = resolve_tool_path(context.root, path, options, PathUse::read);
    if (!resolved) return fail(resolved.error());
    auto pattern = arg_str(arguments, "pattern");
    if (!pattern) return fail(pattern.error());
    return SearchStart{std::move(*resolved), std::move(*pattern)};
}

} // namespace

boost::asio::awaitable<ToolOutcome> fs_list(ToolContext context, nlohmann::json arguments,
                                            ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    const std::uint64_t depth = arg_u64(arguments, "depth").value_or(1);
    // An absent depth, 0 and 1 all take the plain listing, which is sorted and unfiltered. From 2
    // on, the walk with the listing profile decides what appears and in which order.
    if (depth <= 1) {
        auto one_level = [folder = *resolved] { return list_folder(folder); };
        co_return co_await on_pool(std::move(one_level));
    }
    // `start` lives in the closure's body, so the descriptor stays open for the whole walk.
    auto tree = [folder = *resolved, depth]() -> Result<nlohmann::json> {
        auto start = open_walk_start(folder);
        if (!start) return fail(start.error());
        return list_tree_from(start->get(), folder.path().native(), depth, list_entry_cap);
    };
    co_return co_await on_pool(std::move(tree));
}

boost::asio::awaitable<ToolOutcome> fs_search(ToolContext context, nlohmann::json arguments,
                                              ToolCallOptions options) {
    auto start = search_start(context, arguments, options);
    if (!start) co_return fail(start.error());
    // Only the pattern is moved out of `start`; its folder is still needed for the closure below.
    // The context is capped here, while `max` goes to grep_files as given.
    GrepOptions grep{
        .pattern = std::move(start->pattern),
        .literal = arg_bool(arguments, "literal"),
        .ignore_case = arg_bool(arguments, "ignore_case"),
        .glob = arg_optional_str(arguments, "glob"),
        .context = std::min(arg_u64(arguments, "context").value_or(0), max_context_lines),
        .mode = arg_optional_str(arguments, "mode").value_or("content"),
        .max = arg_u64(arguments, "max"),
    };
    auto search = [root = context.root.native(), folder = start->folder, grep = std::move(grep)]()
        -> Result<nlohmann::json> {
        // A start that does not exist gives an empty search rather than an error.
        auto opened = open_walk_start(folder);
        if (!opened) return fail(opened.error());
        return grep_files(root, opened->get(), folder.path().native(), grep);
    };
    co_return co_await on_pool(std::move(search));
}

boost::asio::awaitable<ToolOutcome> fs_glob(ToolContext context, nlohmann::json arguments,
                                            ToolCallOptions options) {
    auto start = search_start(context, arguments, options);
    if (!start) co_return fail(start.error());
    // The closure owns the root, folder and pattern, so nothing on the pool refers back to the
    // coroutine's locals.
    auto glob = [root = context.root.native(), folder = start->folder,
                 pattern = std::move(start->pattern),
                 max = arg_u64(arguments, "max")]() -> Result<nlohmann::json> {
        auto opened = open_walk_start(folder);
        if (!opened) return fail(opened.error());
        return glob_from(root, opened->get(), folder.path().native(), pattern, max);
    };
    co_return co_await on_pool(std::move(glob));
}

} // namespace qv::tools
