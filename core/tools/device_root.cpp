#include "core/tools/device_root.hpp"

#include "base/os_error.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::tools {
namespace {

// The kernel gives up after this many symbolic links in one resolution (ELOOP); a chain
// longer than that cannot be opened, and one that comes back on itself never ends.
constexpr int max_symbolic_link_hops = 40;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Splits at "/" and drops empty components and ".". ".." is kept for the caller to judge.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") components.push_back(component);
        start = end + 1;
    }
    return components;
}

std::string join_absolute(const std::vector<std::string>& components) {
    if (components.empty()) return "/";
    std::string joined;
    for (const auto& component : components) {
        joined += '/';
        joined += component;
    }
    return joined;
}

std::string parent_of(const std::string& absolute) {
    auto slash = absolute.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return absolute.substr(0, slash);
}

std::string append_component(const std::string& absolute, std::string_view component) {
    std::string joined = absolute == "/" ? std::string() : absolute;
    joined += '/';
    joined += component;
    return joined;
}

Result<std::string> realpath_of(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return fail(base::os_error(errno));
    return std::string(resolved);
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Where the kernel would land when it opens or creates `absolute`, following every symbolic
// link for real, also those that the target of a dangling link runs through. From the first
// component that does not exist on, the rest is taken lexically: the kernel cannot walk
// through a missing folder, so whatever follows cannot lead elsewhere. Gives nothing for a
// chain that loops or is longer than the kernel would follow.
std::optional<std::string> resolve_physically(const std::string& absolute) {
    // Components still to walk, the next one last.
    std::vector<std::string> pending;
    for (auto component : split_components(absolute)) pending.emplace(pending.begin(), component);
    std::string current = "/";
    int hops = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == "..") {
            // `current` holds no links any more, so its lexical parent is its real parent.
            current = parent_of(current);
            continue;
        }
        std::string next = append_component(current, component);
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            std::string rest = next;
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) rest = append_component(rest, *it);
            return normalize_lexically(rest);
        }
        if (!S_ISLNK(status.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++hops > max_symbolic_link_hops) return std::nullopt;
        auto target = read_link(next);
        if (!target) return std::nullopt; // changed under us: take it as leading out
        if (is_absolute(*target)) current = "/";
        auto target_components = split_components(*target);
        for (auto it = target_components.rbegin(); it != target_components.rend(); ++it)
            pending.emplace_back(*it);
    }
    return current;
}

std::string symlink_escape_text(std::string_view path_as_received) {
    return "path escapes device root via symlink: " + std::string(path_as_received);
}

enum class Verdict { inside, escapes };

struct Probe {
    Verdict verdict = Verdict::inside;
    std::string refusal; // E of the decision table when the verdict is "escapes"
};

// Checks the deepest existing path on the way to the candidate: the file itself when it
// exists, else its nearest existing parent, so a link anywhere on the way is judged by where
// it really leads.
Probe probe_symbolic_links(const std::string& root, const std::string& candidate,
                           std::string_view path_as_received) {
    std::string canonical_root = realpath_of(root).value_or(root);
    auto via_symlink = [&] {
        return Probe{Verdict::escapes, symlink_escape_text(path_as_received)};
    };
    std::string probe = candidate;
    for (;;) {
        if (!path_begins_with(probe, root)) return {};
        struct stat status {};
        if (::stat(probe.c_str(), &status) == 0) {
            auto canonical = realpath_of(probe);
            if (!canonical)
                return Probe{Verdict::escapes,
                             "cannot resolve " + probe + ": " + canonical.error().text()};
            if (path_begins_with(*canonical, canonical_root)) return {};
            return via_symlink();
        }
        if (::lstat(probe.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            // A dangling link: a write would create whatever its chain finally names.
            auto destination = resolve_physically(probe);
            if (!destination || !path_begins_with(*destination, canonical_root)) return via_symlink();
        }
        if (probe == "/") return {};
        probe = parent_of(probe);
    }
}

std::string refusal_for_level(const std::string& refusal, PathUse use) {
    if (use == PathUse::write) return refusal + ": writes stay in the project folder for this employee";
    return refusal + ": this employee may only reach the project folder (the administrator sets this)";
}

} // namespace

bool keeps_inside_root(const ToolCallOptions& options, PathUse use) {
    return !(options.access == access_full || (options.access == access_read && use == PathUse::read));
}

std::string symlink_escape_refusal(std::string_view path_as_received, PathUse use) {
    return refusal_for_level(symlink_escape_text(path_as_received), use);
}

std::optional<std::string> path_below(std::string_view path, std::string_view base) {
    if (!path_begins_with(path, base)) return std::nullopt;
    auto path_components = split_components(path);
    std::size_t skipped = split_components(base).size();
    std::string below;
    for (std::size_t i = skipped; i < path_components.size(); ++i) {
        if (!below.empty()) below += '/';
        below += path_components[i];
    }
    return below;
}

std::string normalize_lexically(std::string_view path) {
    const bool absolute = is_absolute(path);
    std::vector<std::string> kept;
    std::size_t leading_parents = 0; // ".." that a relative path cannot resolve
    for (auto component : split_components(path)) {
        if (component != "..") {
            kept.emplace_back(component);
        } else if (!kept.empty()) {
            kept.pop_back();
        } else if (!absolute) {
            ++leading_parents;
        }
    }
    if (absolute) return join_absolute(kept);
    std::string joined;
    for (std::size_t i = 0; i < leading_parents; ++i) joined += joined.empty() ? ".." : "/..";
    for (const auto& component : kept) {
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    return joined.empty() ? "." : joined;
}

bool path_begins_with(std::string_view path, std::string_view base) {
    if (is_absolute(path) != is_absolute(base)) return false;
    auto path_components = split_components(path);
    auto base_components = split_components(base);
    if (base_components.size() > path_components.size()) return false;
    for (std::size_t i = 0; i < base_components.size(); ++i)
        if (path_components[i] != base_components[i]) return false;
    return true;
}

Result<std::filesystem::path> canonicalize_plain(const std::filesystem::path& path) {
    auto resolved = realpath_of(path.native());
    if (!resolved) return fail(resolved.error());
    return std::filesystem::path(std::move(*resolved));
}

Result<std::filesystem::path> resolve_in_device_root(const std::filesystem::path& root_path,
                                                     std::string_view path,
                                                     const ToolCallOptions& options, PathUse use) {
    // The system calls below would end the path at a NUL byte while the rule judged all of it:
    // "..\0x" is a plain name to the rule but the root's parent to the kernel.
    if (path.find('\0') != std::string_view::npos) return fail("invalid path (contains a NUL byte)");

    std::string root = root_path.native();
    if (!is_absolute(root)) {
        std::error_code error;
        auto absolute = std::filesystem::absolute(root_path, error);
        if (error) return fail(base::os_error(error.value()));
        root = absolute.native();
    }
    root = normalize_lexically(root);

    std::string joined;
    if (path.empty()) joined = root;
    else if (is_absolute(path)) joined = std::string(path);
    else joined = root + "/" + std::string(path);
    std::string candidate = normalize_lexically(joined);

    Probe probe;
    if (!path_begins_with(candidate, root))
        probe = Probe{Verdict::escapes, "path escapes device root: " + std::string(path)};
    else
        probe = probe_symbolic_links(root, candidate, path);

    if (probe.verdict == Verdict::inside) return std::filesystem::path(std::move(candidate));
    if (!keeps_inside_root(options, use)) return std::filesystem::path(std::move(candidate));
    return fail(refusal_for_level(probe.refusal, use));
}

} // namespace qv::tools
