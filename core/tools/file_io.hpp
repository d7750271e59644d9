// The blocking file operations of the file tools, for the pool for blocking work. Every file
// is reached through core/tools/rooted_open.hpp, so a path the device root holds a tool to is
// opened beneath the root. They read
// only regular files, so a FIFO, a device or a socket can neither hang a call nor fill memory,
// and they replace a file's content so that a write that fails half-way (a full disk, a size
// limit) leaves the old content in place.
#pragma once

#include "base/error.hpp"
#include "core/tools/rooted_open.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// What a whole-file read refuses to open: FIFOs, character and block devices, sockets.
inline constexpr std::string_view not_regular_file_text = "not a regular file";

// A file may grow while it is read (a live log) or report a size of 0 and still hold text
// (/proc): the read goes on to its end, but no further than this beyond the size it had when
// it was opened.
inline constexpr std::uint64_t growth_allowance = 64ull << 20;

// The whole content of a regular file. With `max_bytes`, a file holding more fails with the
// system's "File too large" text instead of being cut: callers may write what they read
// back, so a silently shortened read would lose data.
[[nodiscard]] Result<std::string>
read_whole_regular_file(const ToolPath& path,
                        std::optional<std::uint64_t> max_bytes = std::nullopt);

// Reads a regular file from its start in pieces of at most `piece_bytes`, handing each to
// `take` in order until the end, or until `take` answers false. The same files are refused and
// the same growth limit holds as for read_whole_regular_file, but only one piece is held at a
// time, so a large file costs no more memory than its piece.
[[nodiscard]] Result<void>
read_regular_file_in_pieces(const ToolPath& path, std::size_t piece_bytes,
                            const std::function<bool(std::string_view piece)>& take);

struct FileHead {
    std::uint64_t size = 0; // the whole file's size when it was opened
    std::string bytes;      // its first bytes, at most the count asked for
};

// What to read of a file larger than the count asked for.
enum class Oversize { read_head, read_nothing };

// A regular file's size and its first `count` bytes (none, with Oversize::read_nothing, when
// the file holds more than `count`).
[[nodiscard]] Result<FileHead> read_regular_file_head(const ToolPath& path,
                                                      std::uint64_t count, Oversize oversize);

// 0666 less the process's umask: the mode a file this program creates gets. The umask can only
// be read race-free from /proc; without it the answer is 0600, private rather than readable.
[[nodiscard]] mode_t new_file_mode();

// Gives the file at `path` exactly `bytes`, creating it when missing (0666 less the umask).
// Symbolic links are followed to the file they name. An existing file keeps its mode, and its
// owner where the system allows; the old content stays whole until the new one is on disk:
// the bytes go to a private temporary file beside the target, which is synced and renamed
// over it. A file with several hard links, or in a folder where no temporary file may be
// created, is rewritten in place instead, with its new size reserved first so that a full
// disk is found before any old byte is overwritten. Missing parent folders are an error. The
// temporary file is made in the target's opened folder and renamed within it, so the final
// name is never resolved again.
[[nodiscard]] Result<void> replace_file_contents(const ToolPath& path,
                                                 std::string_view bytes);

} // namespace qv::tools
