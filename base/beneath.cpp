#include "base/beneath.hpp"

#include "base/os_error.hpp"
#include "base/system.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <vector>

namespace qv::base {
namespace {

// The kernel's own limit: a longer chain of links cannot be opened.
constexpr int max_link_hops = 40;
// openat2 answers EAGAIN when a rename elsewhere raced its ".." check; it may simply be asked
// again. After this many, the walk takes over.
constexpr int openat2_retries = 8;

// Once the kernel said it has no openat2, it is not asked again.
std::atomic<bool> kernel_lacks_openat2{false};

std::unexpected<Error> os_failure(int error_number) { return fail(os_error(error_number)); }

// The names of a path, without empty components and ".": "a//./b/" gives {"a", "b"}.
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

std::string joined(const std::vector<std::string>& components, std::size_t from = 0) {
    std::string path;
    for (std::size_t i = from; i < components.size(); ++i) {
        if (!path.empty()) path += '/';
        path += components[i];
    }
    return path;
}

// The part of an absolute link target below the root, when it lies below the root by whole
// components; nothing when it lies elsewhere.
std::optional<std::string> below_root(const RootFolder& root, std::string_view absolute) {
    auto root_components = components_of(root.canonical_path());
    auto target_components = components_of(absolute);
    if (target_components.size() < root_components.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_components.size(); ++i)
        if (root_components[i] != target_components[i]) return std::nullopt;
    return joined(target_components, root_components.size());
}

enum class KernelAnswer { opened, failed, ask_the_walk };

struct KernelOpen {
    KernelAnswer answer;
    Result<UniqueFd> result;
};

// openat2 beneath the root. EXDEV (an escape, or an absolute link that may lead back inside)
// and ENOSYS go to the walk, which decides them itself.
KernelOpen kernel_open(const RootFolder& root, std::string_view relative, int flags, mode_t mode) {
    if (kernel_lacks_openat2.load(std::memory_order_relaxed))
        return {KernelAnswer::ask_the_walk, os_failure(ENOSYS)};
    std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without a flag that creates.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, root.fd(), path.c_str(), &how, sizeof how);
        if (fd >= 0) return {KernelAnswer::opened, UniqueFd(static_cast<int>(fd))};
        const int error_number = errno;
        if (error_number == EINTR) continue;
        if (error_number == EAGAIN && attempt < openat2_retries) continue;
        if (error_number == ENOSYS) kernel_lacks_openat2.store(true, std::memory_order_relaxed);
        if (error_number == ENOSYS || error_number == EXDEV || error_number == EAGAIN)
            return {KernelAnswer::ask_the_walk, os_failure(error_number)};
        return {KernelAnswer::failed, os_failure(error_number)};
    }
}

enum class WalkEnd { open_last, parent_of_last };

struct Walked {
    UniqueFd fd;
    std::string name; // with WalkEnd::parent_of_last: the last component's name in `fd`
};

// The component-by-component resolution. Each folder is opened from the one before it with
// O_NOFOLLOW, so a folder swapped for a link between two steps fails the step instead of
// leading elsewhere; links are read here and followed only while they stay beneath the root.
class Walk {
public:
    Walk(const RootFolder& root, std::string_view relative) : root_(root) { push(relative); }

    Result<Walked> run(WalkEnd end, int flags, mode_t mode, MissingFolders missing) {
        // A parent is wanted to create or replace the entry a path names, so links at the end
        // are followed to that entry.
        const bool follow_last = end == WalkEnd::parent_of_last || (flags & O_NOFOLLOW) == 0;
        for (;;) {
            if (pending_.empty()) {
                // The path names a folder reached already (the root, "..", or a link to ".").
                if (end == WalkEnd::parent_of_last) return os_failure(EISDIR);
                auto opened = system::open_at(current(), ".", flags & ~O_NOFOLLOW, mode);
                if (!opened) return fail(opened.error());
                return Walked{std::move(*opened), {}};
            }
            std::string name = std::move(pending_.back());
            pending_.pop_back();
            if (name == "..") {
                if (folders_.empty()) return os_failure(EXDEV);
                folders_.pop_back();
                continue;
            }
            const bool last = pending_.empty();
            if (!last || follow_last) {
                auto link = system::read_link_at(current(), name.c_str());
                if (link) {
                    if (auto followed = follow(*link); !followed) return fail(followed.error());
                    continue;
                }
                const int reason = link.error().os_error_number();
                // EINVAL: not a link. ENOENT: not there, which the open below reports or mends.
                if (reason != EINVAL && reason != ENOENT) return fail(link.error());
            }
            if (!last) {
                auto folder = system::open_at(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
                if (!folder) {
                    const int reason = folder.error().os_error_number();
                    bool again = false;
                    if (reason == ENOENT && missing == MissingFolders::create) {
                        auto made = system::mkdir_at(current(), name.c_str(), 0777);
                        again = made || made.error().os_error_number() == EEXIST;
                    } else if (reason == ENOTDIR || reason == ELOOP) {
                        // Possibly a link put there since it was read: read it again.
                        again = system::read_link_at(current(), name.c_str()).has_value();
                    }
                    if (!again || ++hops_ > max_link_hops) return fail(folder.error());
                    pending_.push_back(std::move(name));
                    continue;
                }
                folders_.push_back(std::move(*folder));
                continue;
            }
            if (end == WalkEnd::parent_of_last) {
                auto folder = system::open_folder_at(current(), ".");
                if (!folder) return fail(folder.error());
                return Walked{std::move(*folder), std::move(name)};
            }
            auto opened = system::open_at(current(), name.c_str(),
                                          flags | (follow_last ? O_NOFOLLOW : 0), mode);
            if (!opened && follow_last && opened.error().os_error_number() == ELOOP &&
                ++hops_ <= max_link_hops) {
                // A link put there since it was read: read it again.
                pending_.push_back(std::move(name));
                continue;
            }
            if (!opened) return fail(opened.error());
            return Walked{std::move(*opened), {}};
        }
    }

private:
    int current() const { return folders_.empty() ? root_.fd() : folders_.back().get(); }

    void push(std::string_view path) {
        auto components = components_of(path);
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            pending_.push_back(std::move(*it));
    }

    Result<void> follow(const std::string& target) {
        if (++hops_ > max_link_hops) return os_failure(ELOOP);
        if (target.empty()) return os_failure(ENOENT);
        if (target.front() != '/') {
            push(target);
            return {};
        }
        auto inside = below_root(root_, target);
        if (!inside) return os_failure(EXDEV);
        folders_.clear();
        push(*inside);
        return {};
    }

    const RootFolder& root_;
    std::vector<UniqueFd> folders_; // opened below the root, the deepest last
    std::vector<std::string> pending_; // components still to walk, the next one last
    int hops_ = 0;
};

} // namespace

Result<RootFolder> RootFolder::open(const std::filesystem::path& path) {
    auto fd = system::open(path.c_str(), O_PATH | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    // The canonical path of the folder that was opened, not of the name, which may have
    // changed since.
    std::string proc_path = "/proc/self/fd/" + std::to_string(fd->get());
    auto canonical = system::read_link_at(AT_FDCWD, proc_path.c_str());
    if (!canonical || canonical->empty() || canonical->front() != '/') {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return os_failure(errno);
        canonical = std::string(resolved);
    }
    return RootFolder(std::move(*fd), std::move(*canonical));
}

Result<UniqueFd> open_beneath(const RootFolder& root, std::string_view relative, int flags,
                              mode_t mode, BeneathMethod method) {
    std::optional<std::string> inside;
    if (relative.starts_with('/')) {
        // An absolute path is taken as an absolute link would be.
        inside = below_root(root, relative);
        if (!inside) return os_failure(EXDEV);
        relative = *inside;
    }
    if (method == BeneathMethod::openat2_first) {
        auto kernel = kernel_open(root, relative, flags, mode);
        if (kernel.answer != KernelAnswer::ask_the_walk) return std::move(kernel.result);
    }
    auto walked = Walk(root, relative).run(WalkEnd::open_last, flags, mode, MissingFolders::fail);
    if (!walked) return fail(walked.error());
    return std::move(walked->fd);
}

Result<FolderEntry> open_parent_beneath(const RootFolder& root, std::string_view relative,
                                        MissingFolders missing, BeneathMethod method) {
    std::optional<std::string> inside;
    if (relative.starts_with('/')) {
        inside = below_root(root, relative);
        if (!inside) return os_failure(EXDEV);
        relative = *inside;
    }
    if (method == BeneathMethod::openat2_first) {
        auto components = components_of(relative);
        for (int hops = 0; !components.empty() && components.back() != ".."; ++hops) {
            const std::string name = components.back();
            components.pop_back();
            const std::string parent = joined(components);
            auto kernel = kernel_open(root, parent, O_RDONLY | O_DIRECTORY, 0);
            if (kernel.answer == KernelAnswer::failed &&
                kernel.result.error().os_error_number() == EACCES)
                kernel = kernel_open(root, parent, O_PATH | O_DIRECTORY, 0);
            if (kernel.answer == KernelAnswer::ask_the_walk) break;
            if (!kernel.result) {
                if (kernel.result.error().os_error_number() == ENOENT &&
                    missing == MissingFolders::create)
                    break; // the walk creates what is missing
                return fail(kernel.result.error());
            }
            auto link = system::read_link_at(kernel.result->get(), name.c_str());
            if (!link) {
                const int reason = link.error().os_error_number();
                if (reason != EINVAL && reason != ENOENT) return fail(link.error());
                return FolderEntry{std::move(*kernel.result), name};
            }
            // A link at the end: the entry it names is the one to create or replace.
            if (hops == max_link_hops) return os_failure(ELOOP);
            if (link->empty()) return os_failure(ENOENT);
            if (link->front() == '/') {
                auto inside = below_root(root, *link);
                if (!inside) break; // the walk gives EXDEV
                components = components_of(*inside);
            } else {
                for (auto& component : components_of(*link)) components.push_back(std::move(component));
            }
        }
    }
    auto walked = Walk(root, relative).run(WalkEnd::parent_of_last, 0, 0, missing);
    if (!walked) return fail(walked.error());
    return FolderEntry{std::move(walked->fd), std::move(walked->name)};
}

Result<struct stat> stat_beneath(const RootFolder& root, std::string_view relative,
                                 bool follow_last_link, BeneathMethod method) {
    auto fd = open_beneath(root, relative, O_PATH | (follow_last_link ? 0 : O_NOFOLLOW), 0, method);
    if (!fd) return fail(fd.error());
    return system::fstat(fd->get());
}

} // namespace qv::base
