// Opening paths beneath a folder, so that no symbolic link, "..", or folder swapped for a link
// between a check and the open can reach anything outside it. The check and the use are one
// step: every open starts from an open descriptor of the folder.
//
// The kernel does this itself with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), from
// Linux 5.6 on. Where it is missing (ENOSYS: older kernels, or a sandbox that filters the
// call) the path is walked one component at a time with O_NOFOLLOW | O_DIRECTORY, each from the
// folder opened before it; links are read and followed by this walk, and ".." returns to the
// folder opened before, never through the kernel's own "..".
//
// An absolute link whose target lies inside the folder (by its canonical path) is followed
// from the folder; the kernel refuses such links under RESOLVE_BENEATH, so they are handed to
// the walk. Anything that would leave the folder fails with EXDEV.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::base {

// A folder opened once, with the canonical path it had then.
class RootFolder {
public:
    // Opens `path` (following links, as a root given by the user may be one) as a folder.
    [[nodiscard]] static Result<RootFolder> open(const std::filesystem::path& path);

    int fd() const { return fd_.get(); }
    const std::string& canonical_path() const { return canonical_path_; }

private:
    RootFolder(UniqueFd fd, std::string canonical_path)
        : fd_(std::move(fd)), canonical_path_(std::move(canonical_path)) {}

    UniqueFd fd_;
    std::string canonical_path_;
};

// How a path is resolved: the kernel's openat2 where it exists, or the walk alone (for tests
// of the walk on kernels that have openat2).
enum class BeneathMethod { openat2_first, walk_only };

// Opens `relative` (empty or "." for the folder itself; an absolute path counts as an absolute
// link would) beneath `root` with openat(2)'s
// `flags` and `mode` (O_CLOEXEC is added). O_NOFOLLOW in `flags` opens a link at the last
// component as itself (with O_PATH) or fails with ELOOP, as open(2) does.
[[nodiscard]] Result<UniqueFd> open_beneath(const RootFolder& root, std::string_view relative,
                                            int flags, mode_t mode = 0,
                                            BeneathMethod method = BeneathMethod::openat2_first);

enum class MissingFolders { fail, create };

// The folder that holds the entry `relative` names, and the entry's name in it.
struct FolderEntry {
    UniqueFd folder;
    std::string name;
};

// Opens, beneath `root`, the folder that holds the last component of `relative`, with links at
// the last component followed (beneath the root) to the entry they finally name, also a missing
// one: a file created or renamed there under `name` lands where open(2) of the path would
// create it, and the final name is never resolved again. Missing folders on the way are
// created (0777 less the umask) with MissingFolders::create. The folder is opened for reading
// where it may be (so it can be synced), else as a bare path.
[[nodiscard]] Result<FolderEntry>
open_parent_beneath(const RootFolder& root, std::string_view relative, MissingFolders missing,
                    BeneathMethod method = BeneathMethod::openat2_first);

// fstat of `relative` beneath `root`; with `follow_last_link` false, a link is described itself.
[[nodiscard]] Result<struct stat> stat_beneath(const RootFolder& root, std::string_view relative,
                                               bool follow_last_link,
                                               BeneathMethod method = BeneathMethod::openat2_first);

} // namespace qv::base
