// Replacing a file's content so that no reader ever sees it half-written and a failure never
// leaves it truncated: the bytes go to a private temporary file in the same folder, which is
// synced and renamed over the target, and then the folder is synced so the new name survives
// a power cut. The temporary file is created with O_EXCL | O_NOFOLLOW, so nothing planted
// under its name is written through, and it is 0600 from its first moment.
//
// Everything happens relative to an open folder: a caller that opened the folder safely
// (beneath a root, say) knows the final name is never resolved again through another path.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::base {

enum class WhenTargetExists {
    replace, // the usual case: the new content takes the name
    keep,    // the name is only created; an existing file wins (the Error's number is EEXIST)
};

struct FileOwner {
    uid_t user = 0;
    gid_t group = 0;
};

struct AtomicWriteOptions {
    // The file's final mode, set on the temporary file before it takes the name.
    mode_t mode = 0600;
    // Given to the file where the system allows it (only a privileged program may give a file
    // away); otherwise the file stays the program's own.
    std::optional<FileOwner> owner;
    WhenTargetExists when_target_exists = WhenTargetExists::replace;
};

// A fresh temporary file beside a target, in an open folder. Removed when dropped, unless
// placed.
class TemporaryFile {
public:
    // Creates "." + the target's name (cut to 100 bytes) + ".qvtmp-" + 12 random hex digits in
    // `folder`, which must stay open while this object lives.
    [[nodiscard]] static Result<TemporaryFile> create_beside(int folder,
                                                             std::string_view target_name);

    TemporaryFile(TemporaryFile&& other) noexcept
        : folder_(other.folder_), fd_(std::move(other.fd_)), name_(std::move(other.name_)),
          placed_(std::exchange(other.placed_, true)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }

    // Writes `bytes`, gives the file its owner and mode, syncs and closes it, renames it to
    // `target_name` in the same folder, and syncs the folder. On failure the temporary file is
    // removed and the target is as it was.
    [[nodiscard]] Result<void> place(std::string_view bytes, std::string_view target_name,
                                     const AtomicWriteOptions& options);

private:
    TemporaryFile(int folder, UniqueFd fd, std::string name)
        : folder_(folder), fd_(std::move(fd)), name_(std::move(name)) {}

    int folder_;
    UniqueFd fd_;
    std::string name_;
    bool placed_ = false;
};

// The whole atomic write of `bytes` to `name` in the open folder `folder`. Errors are the
// system's (base/os_error.hpp), without context.
[[nodiscard]] Result<void> write_file_atomically(int folder, std::string_view name,
                                                 std::string_view bytes,
                                                 const AtomicWriteOptions& options = {});

// The same for a path: its folder is opened first. A path ending in a link replaces the link,
// not the file it names.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 const AtomicWriteOptions& options = {});

// Syncs an open folder, so that names just created or renamed in it survive a power cut. The
// rename has happened either way; a folder that cannot be synced only loses that guarantee,
// so a failure is not reported.
void sync_folder(int folder);

} // namespace qv::base
