#include "core/tools/file_io.hpp"

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/system.hpp"
#include "base/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::tools {
namespace {

namespace system = base::system;
using base::UniqueFd;

constexpr std::size_t read_chunk = 1 << 16;

auto os_failure(int error_number) {
    return fail(base::os_error(error_number));
}

// Opens for reading without ever waiting: a FIFO without a writer would otherwise block the
// open itself. The kind of file is checked on the open descriptor, so a file swapped in
// between a check and the open cannot slip through.
Result<std::pair<UniqueFd, struct stat>>
open_regular_for_reading(const ToolPath& path) {
    auto fd = open_tool_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    auto status = system::fstat(fd->get());
    if (!status) return fail(status.error());
    // A folder opens fine; reading it would fail with this very error.
    if (S_ISDIR(status->st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(status->st_mode)) return fail(std::string(not_regular_file_text));
    return std::pair{std::move(*fd), *status};
}

// A file with this status keeps its mode and, where the system allows, its owner; a new file
// gets the mode an open() would have given it.
base::AtomicWriteOptions options_keeping(const struct stat* existing) {
    base::AtomicWriteOptions options;
    if (existing == nullptr) {
        options.mode = new_file_mode();
        return options;
    }
    options.mode = existing->st_mode & 07777;
    options.owner = base::FileOwner{existing->st_uid, existing->st_gid};
    return options;
}

// For files whose identity must stay (hard links) or whose folder is closed to us: the new
// size is reserved before the first byte is overwritten, so a full disk or a size limit
// fails the write while the old content is still whole.
Result<void> rewrite_in_place(int fd, std::string_view bytes, const struct stat& existing) {
    if (bytes.size() > static_cast<std::uint64_t>(existing.st_size)) {
        auto reserved = system::fallocate(fd, static_cast<off_t>(bytes.size()));
        if (!reserved && reserved.error().os_error_number() != EOPNOTSUPP &&
            reserved.error().os_error_number() != ENOSYS)
            return reserved;
    }
    if (auto result = system::write_all_at(fd, bytes, 0); !result) return result;
    if (auto result = system::ftruncate(fd, static_cast<off_t>(bytes.size())); !result)
        return result;
    return system::fsync(fd);
}

} // namespace

mode_t new_file_mode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            auto mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            return 0666 & ~mask;
        } catch (...) {
            break;
        }
    }
    return 0600;
}

Result<std::string> read_whole_regular_file(const ToolPath& path,
                                            std::optional<std::uint64_t> max_bytes) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    auto& [fd, status] = *opened;
    const auto size_at_open = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t limit = max_bytes ? *max_bytes : size_at_open + growth_allowance;
    if (size_at_open > limit) return os_failure(EFBIG);

    // One byte more than the file holds, so that the read which finds its end needs no
    // larger buffer (growing a large one would copy it whole).
    // Left unfilled: the reads below write every byte that is kept.
    std::string bytes;
    bytes.resize_and_overwrite(static_cast<std::size_t>(size_at_open) + 1,
                               [](char*, std::size_t size) { return size; });
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Past the size seen at open: the file grew, or reports no size at all (/proc).
            if (filled > limit) return os_failure(EFBIG);
            bytes.resize(filled + read_chunk);
        }
        auto got = system::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > limit) return os_failure(EFBIG);
    bytes.resize(filled);
    return bytes;
}

Result<void> read_regular_file_in_pieces(const ToolPath& path, std::size_t piece_bytes,
                                         const std::function<bool(std::string_view piece)>& take) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    auto& [fd, status] = *opened;
    const std::uint64_t limit = static_cast<std::uint64_t>(status.st_size) + growth_allowance;
    std::string piece(std::max<std::size_t>(piece_bytes, 1), '\0');
    std::uint64_t total = 0;
    for (;;) {
        auto got = system::read(fd.get(), piece.data(), piece.size());
        if (!got) return fail(got.error());
        if (*got == 0) return {};
        total += *got;
        if (total > limit) return os_failure(EFBIG);
        if (!take(std::string_view(piece.data(), *got))) return {};
    }
}

Result<FileHead> read_regular_file_head(const ToolPath& path, std::uint64_t count,
                                        Oversize oversize) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    auto& [fd, status] = *opened;
    FileHead head;
    head.size = static_cast<std::uint64_t>(status.st_size);
    if (head.size > count && oversize == Oversize::read_nothing) return head;
    // The file may have shrunk or grown since; what is read is what is there, up to `count`.
    head.bytes.resize(static_cast<std::size_t>(std::min(count, head.size)));
    std::size_t filled = 0;
    while (filled < head.bytes.size()) {
        auto got = system::read(fd.get(), head.bytes.data() + filled, head.bytes.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    head.bytes.resize(filled);
    return head;
}

Result<void> replace_file_contents(const ToolPath& path, std::string_view bytes) {
    auto target = open_tool_parent(path, base::MissingFolders::fail);
    if (!target) return fail(target.error());
    const int folder = target->folder.get();
    const char* name = target->name.c_str();

    // Opening for writing without truncating proves that the file may be written (a
    // read-only file must stay refused, although its folder would allow a rename over it)
    // and never waits on a FIFO: without a reader it fails at once with ENXIO.
    auto existing_fd = system::open_at(folder, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    std::optional<struct stat> existing;
    if (!existing_fd) {
        if (existing_fd.error().os_error_number() != ENOENT) return fail(existing_fd.error());
    } else {
        auto status = system::fstat(existing_fd->get());
        if (!status) return fail(status.error());
        if (!S_ISREG(status->st_mode)) return fail(std::string(not_regular_file_text));
        existing = *status;
        // A rename would give the other names of a hard-linked file the old content.
        if (existing->st_nlink > 1) return rewrite_in_place(existing_fd->get(), bytes, *existing);
    }

    // The temporary file is made in the opened folder and renamed within it.
    auto temporary = base::TemporaryFile::create_beside(folder, target->name);
    if (!temporary) {
        const int reason = temporary.error().os_error_number();
        // The folder refuses new entries, but the file itself may be written.
        if (existing && (reason == EACCES || reason == EPERM))
            return rewrite_in_place(existing_fd->get(), bytes, *existing);
        return fail(temporary.error());
    }
    return temporary->place(bytes, target->name, options_keeping(existing ? &*existing : nullptr));
}

} // namespace qv::tools
