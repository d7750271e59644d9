// What the file commands of the shell share: decoding a part that the page sends, reading a
// range of an open file, digesting a file, and giving a finished file its final name only once
// its bytes are on stable storage.
//
//   auto bytes = decode_part(data);               // the decoder's own messages on a bad text
//   auto fd = open_file(path, O_RDONLY);          // the system's words on a failure
//   auto piece = read_range(fd->get(), offset, max_part_bytes);
//
// Failures are texts: the page shows them as they are.
#pragma once

#include "base/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

// The largest part the page sends or reads back at once (1 MiB).
inline constexpr std::size_t max_part_bytes = 1'048'576;

template <typename T>
using FileResult = std::expected<T, std::string>;

// The system's text for errno value `error_number`.
[[nodiscard]] std::string system_error_text(int error_number);

// Decodes standard base64 with canonical "=" padding and no stray bits. A refusal is one of
// "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol {byte}, offset {offset}.",
// "Invalid input length: {length}" and "Invalid padding".
[[nodiscard]] FileResult<std::vector<std::uint8_t>> decode_part(std::string_view text);

using OwnedFd = base::UniqueFd;

// open(2) with O_CLOEXEC added; a failure is the system's text.
[[nodiscard]] FileResult<OwnedFd> open_file(const std::filesystem::path& path, int flags,
                                            unsigned mode = 0);

// Writes every byte, repeating short and interrupted writes.
[[nodiscard]] FileResult<void> write_all(int fd, const void* data, std::size_t size);

// The size of the open file.
[[nodiscard]] FileResult<std::uint64_t> file_size(int fd);

// Up to `length` bytes from `offset` (fewer at the end of the file, none past it).
[[nodiscard]] FileResult<std::string> read_range(int fd, std::uint64_t offset,
                                                 std::uint64_t length);

// SHA-256 of every byte of the file, read in 8 KiB blocks, as 64 lower-case hexadecimal digits,
// with the number of bytes hashed.
struct FileDigest {
    std::string digest;
    std::uint64_t size = 0;
};
[[nodiscard]] FileResult<FileDigest> file_digest(const std::filesystem::path& path);

// Flushes `staging` to stable storage, renames it to `final_path` (replacing what was there)
// and flushes the folder so that the rename itself survives a crash; a failure of that last
// flush is ignored, the file being complete under its final name either way. (The parts of a
// conversation or backup arrive in separate calls into a staging file of their own, so the
// one-buffer write of base/atomic_file does not fit; its folder sync is used.)
[[nodiscard]] FileResult<void> sync_and_rename(const std::filesystem::path& staging,
                                               const std::filesystem::path& final_path);

// Flushes the folder that holds `path`; failures are ignored.
void sync_parent_folder(const std::filesystem::path& path);

} // namespace qv::desktop
