// The system calls the program makes on files, each wrapped once: a failure comes back as a
// Result whose Error carries the system's text and number (base/os_error.hpp), so callers
// never read errno, and EINTR is retried here rather than in every caller.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::base::system {

// openat(2), always with O_CLOEXEC added. `folder` is an open folder or AT_FDCWD.
[[nodiscard]] Result<UniqueFd> open_at(int folder, const char* path, int flags, mode_t mode = 0);
[[nodiscard]] Result<UniqueFd> open(const char* path, int flags, mode_t mode = 0);

// A folder opened to create, rename and remove names in it, and to be synced. A folder the
// program may write but not list (mode -wx) cannot be opened for reading; it is opened as a
// bare path then, which serves every use but the sync.
[[nodiscard]] Result<UniqueFd> open_folder_at(int folder, const char* path, int extra_flags = 0);

[[nodiscard]] Result<struct stat> fstat(int fd);
// fstatat(2); AT_SYMLINK_NOFOLLOW in `flags` describes a link itself.
[[nodiscard]] Result<struct stat> fstat_at(int folder, const char* path, int flags);

// read(2): the count read, 0 at the end.
[[nodiscard]] Result<std::size_t> read(int fd, char* into, std::size_t count);
// Writes all of `bytes` from the file's current offset, or from `offset` with pwrite.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);
[[nodiscard]] Result<void> write_all_at(int fd, std::string_view bytes, off_t offset);

[[nodiscard]] Result<void> fsync(int fd);
[[nodiscard]] Result<void> fchmod(int fd, mode_t mode);
[[nodiscard]] Result<void> fchown(int fd, uid_t owner, gid_t group);
[[nodiscard]] Result<void> ftruncate(int fd, off_t size);
// fallocate(2) with no flags: reserves `size` bytes from the start.
[[nodiscard]] Result<void> fallocate(int fd, off_t size);
// Closes the descriptor and reports what close(2) says (a deferred write error on some file
// systems), which a UniqueFd going out of scope cannot.
[[nodiscard]] Result<void> close(UniqueFd fd);

[[nodiscard]] Result<void> rename_at(int from_folder, const char* from, int to_folder,
                                     const char* to);
// Moves `from` to `to` only when `to` does not exist (the Error's number is EEXIST when it
// does). File systems without the no-replace rename get the same effect from a hard link.
[[nodiscard]] Result<void> rename_at_without_replacing(int from_folder, const char* from,
                                                       int to_folder, const char* to);
[[nodiscard]] Result<void> unlink_at(int folder, const char* path, int flags = 0);
[[nodiscard]] Result<void> mkdir_at(int folder, const char* path, mode_t mode);
[[nodiscard]] Result<std::string> read_link_at(int folder, const char* path);

} // namespace qv::base::system
