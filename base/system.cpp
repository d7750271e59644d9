/*
 * Turns thin calls into the kernel into values: success carries the descriptor, count or status,
 * and failure carries an Error built from errno. Opening, reading and writing loop until the call
 * gets past an interruption, and the two writers also loop over partial writes. Descriptors that
 * are opened here leave as a UniqueFd, so the caller owns them.
 */
#include "base/system.hpp"

#include "base/os_error.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace qv::base::system {
namespace {

// Call this straight after the failed call, since another library call in between may change
// errno.
std::unexpected<Error> last_error() { return fail(os_error(errno)); }

} // namespace

Result<UniqueFd> open_at(int folder, const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return last_error();
    }
}

Result<UniqueFd> open(const char* path, int flags, mode_t mode) {
    return open_at(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd> open_folder_at(int folder, const char* path, int extra_flags) {
    auto opened = open_at(folder, path, O_RDONLY | O_DIRECTORY | extra_flags);
    // Only a refusal is tried again; a missing folder or a name that is no folder is reported as
    // it is.
    if (opened || opened.error().os_error_number() != EACCES) return opened;
    return open_at(folder, path, O_PATH | O_DIRECTORY | extra_flags);
}

Result<struct stat> fstat(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return last_error();
    return status;
}

Result<struct stat> fstat_at(int folder, const char* path, int flags) {
    struct stat status {};
    if (::fstatat(folder, path, &status, flags) != 0) return last_error();
    return status;
}

// May return fewer bytes than `count` before the end, so only 0 marks the end when `count` is not
// 0.
Result<std::size_t> read(int fd, char* into, std::size_t count) {
    for (;;) {
        ssize_t got = ::read(fd, into, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return last_error();
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The kernel may take only part: if 6 of 10 bytes are written, the next round sends the
        // other 4.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        // pwrite leaves the file's own offset alone, so the position is advanced here: 6 bytes
        // written at 100 continue at 106.
        offset += written;
    }
    return {};
}

Result<void> fsync(int fd) {
    if (::fsync(fd) != 0) return last_error();
    return {};
}

Result<void> fchmod(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return last_error();
    return {};
}

Result<void> fchown(int fd, uid_t owner, gid_t group) {
    if (::fchown(fd, owner, group) != 0) return last_error();
    return {};
}

Result<void> ftruncate(int fd, off_t size) {
    if (::ftruncate(fd, size) != 0) return last_error();
    return {};
}

// A file shorter than `size` also grows to it; a longer one keeps its length.
Result<void> fallocate(int fd, off_t size) {
    if (::fallocate(fd, 0, 0, size) != 0) return last_error();
    return {};
}

// The caller moves its descriptor in. Releasing it before the close leaves `fd` empty, so its
// destructor does not close the same number again.
Result<void> close(UniqueFd fd) {
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

Result<void> rename_at(int from_folder, const char* from, int to_folder, const char* to) {
    if (::renameat(from_folder, from, to_folder, to) != 0) return last_error();
    return {};
}

Result<void> rename_at_without_replacing(int from_folder, const char* from, int to_folder,
                                         const char* to) {
    if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
    // These two numbers mean that the file system or the kernel lacks the flag; others, EEXIST
    // among them, are final.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // linkat fails with EEXIST when `to` exists, so the check and the creation stay one step.
    if (::linkat(from_folder, from, to_folder, to, 0) != 0) return last_error();
    (void)::unlinkat(from_folder, from, 0);
    return {};
}

Result<void> unlink_at(int folder, const char* path, int flags) {
    if (::unlinkat(folder, path, flags) != 0) return last_error();
    return {};
}

// The umask can still take bits away from `mode`.
Result<void> mkdir_at(int folder, const char* path, mode_t mode) {
    if (::mkdirat(folder, path, mode) != 0) return last_error();
    return {};
}

Result<std::string> read_link_at(int folder, const char* path) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(folder, path, target.data(), target.size());
    if (length < 0) return last_error();
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it
    // and is refused.
    if (static_cast<std::size_t>(length) >= target.size()) return fail(os_error(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(length));
    return target;
}

} // namespace qv::base::system
