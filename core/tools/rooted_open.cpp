/*
 * Judges a path once by the device root rule, then opens or stats it along one of two routes. An
 * unrestricted path goes to the system calls under its own name; a restricted one is reached from
 * a freshly opened descriptor of the root. resolve_tool_path picks the route and fills the fields
 * the restricted one needs, so it comes first for a path named by a tool call. Errors met beneath
 * the root pass through beneath_error, which words an escape as the rule does.
 */
#include "core/tools/rooted_open.hpp"

#include "base/os_error.hpp"
#include "base/system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qv::tools {
namespace {

namespace system = base::system;

// Same limit as the kernel's: a longer chain of links cannot be opened.
constexpr int max_symbolic_link_hops = 40;

// A slash at position 0 needs its own case: "/a" must give "/", where cutting before the slash
// would leave an empty name.
std::string parent_folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For a path used as it is: the path that an open() of `path` would create or write, with
// links in the last component followed, also dangling ones, so that a rename lands on the
// link's target and not on the link.
Result<std::string> follow_final_links(std::string path) {
    // With hops counted from 0, links 1 to 40 are followed and a 41st fails with ELOOP, which also
    // ends a cycle of links.
    for (int hops = 0;; ++hops) {
        auto status = system::fstat_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!status) {
            // Nothing has this name yet, because the file is new or the last link dangles: this is
            // where a create would put the file.
            if (status.error().os_error_number() == ENOENT) return path;
            return fail(status.error());
        }
        if (!S_ISLNK(status->st_mode)) return path;
        if (hops == max_symbolic_link_hops) return fail(base::os_error(ELOOP));
        auto target = system::read_link_at(AT_FDCWD, path.c_str());
        if (!target) return fail(target.error());
        if (target->empty()) return fail(base::os_error(ENOENT));
        // A relative target counts from the folder that holds the link: "/w/a" pointing to "b"
        // continues as "/w/b".
        path = target->front() == '/' ? *target : parent_folder_of(path) + "/" + *target;
    }
}

} // namespace

Error ToolPath::beneath_error(const Error& error) const {
    // EXDEV is taken as the sign that the path led out of the root. Other errors pass unchanged,
    // so a missing file still reads as missing.
    if (error.os_error_number() == EXDEV) return Error(symlink_escape_refusal(as_received_, use_));
    return error;
}

Result<base::RootFolder> ToolPath::open_root(base::MissingFolders missing) const {
    // Only a caller that asks for missing folders brings the root into being. create_directories
    // reports no error for a folder that already exists, so repeated writes pass through here
    // unharmed.
    if (missing == base::MissingFolders::create) {
        std::error_code error;
        std::filesystem::create_directories(root_, error);
        if (error) return fail(base::os_error(error.value()));
    }
    return base::RootFolder::open(root_);
}

Result<ToolPath> resolve_tool_path(const std::filesystem::path& root, std::string_view path,
                                   const ToolCallOptions& options, PathUse use) {
    auto resolved = resolve_in_device_root(root, path, options, use);
    if (!resolved) return fail(resolved.error());
    ToolPath tool_path(std::move(*resolved));
    // restricted_ stays false and root_ and beneath_ stay empty on this return, so neither may be
    // used before restricted() has been checked.
    if (!keeps_inside_root(options, use)) return tool_path;

    // Allowed only when inside the root, so the lexical path lies below the lexical root.
    const std::string lexical_root = normalize_lexically(std::filesystem::absolute(root).native());
    auto below = path_below(tool_path.path().native(), lexical_root);
    if (!below) return fail(symlink_escape_refusal(path, use));
    tool_path.restricted_ = true;
    tool_path.root_ = lexical_root;
    tool_path.beneath_ = std::move(*below);
    tool_path.as_received_ = std::string(path);
    tool_path.use_ = use;
    return tool_path;
}

Result<base::UniqueFd> open_tool_path(const ToolPath& path, int flags, mode_t mode) {
    if (!path.restricted()) return system::open(path.path().c_str(), flags, mode);
    auto root = path.open_root(base::MissingFolders::fail);
    if (!root) return fail(root.error());
    auto opened = base::open_beneath(*root, path.beneath_, flags, mode);
    if (!opened) return fail(path.beneath_error(opened.error()));
    return opened;
}

Result<base::FolderEntry> open_tool_parent(const ToolPath& path, base::MissingFolders missing) {
    if (path.restricted()) {
        auto root = path.open_root(missing);
        if (!root) return fail(root.error());
        auto opened = base::open_parent_beneath(*root, path.beneath_, missing);
        if (!opened) return fail(path.beneath_error(opened.error()));
        return opened;
    }
    // Missing folders are made before the links are followed: follow_final_links takes ENOENT as
    // the end of the chain, so a missing parent would show up only when the folder is opened
    // below.
    if (missing == base::MissingFolders::create) {
        std::error_code error;
        std::filesystem::create_directories(path.path().parent_path(), error);
        if (error) return fail(base::os_error(error.value()));
    }
    auto target = follow_final_links(path.path().native());
    if (!target) return fail(target.error());
    auto folder = system::open_folder_at(AT_FDCWD, parent_folder_of(*target).c_str());
    if (!folder) return fail(folder.error());
    return base::FolderEntry{std::move(*folder), name_of(*target)};
}

Result<struct stat> stat_tool_path(const ToolPath& path, bool follow_last_link) {
    if (!path.restricted())
        return system::fstat_at(AT_FDCWD, path.path().c_str(), follow_last_link ? 0 : AT_SYMLINK_NOFOLLOW);
    // MissingFolders::fail keeps a stat free of side effects: a root that does not exist is
    // reported, not created.
    auto root = path.open_root(base::MissingFolders::fail);
    if (!root) return fail(root.error());
    auto status = base::stat_beneath(*root, path.beneath_, follow_last_link);
    if (!status) return fail(path.beneath_error(status.error()));
    return status;
}

} // namespace qv::tools
