#include "core/tools/file_io.hpp"

#include "core/tools/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <expected>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::tools {
namespace {

// Same limit as the kernel's: a longer chain of links cannot be opened.
constexpr int max_symbolic_link_hops = 40;
constexpr std::size_t read_chunk = 1 << 16;

auto os_failure(int error_number) {
    return fail(os_error_text(error_number));
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Opens for reading without ever waiting: a FIFO without a writer would otherwise block the
// open itself. The kind of file is checked on the open descriptor, so a file swapped in
// between a check and the open cannot slip through.
Result<std::pair<FileDescriptor, struct stat>>
open_regular_for_reading(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return os_failure(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
    // A folder opens fine; reading it would fail with this very error.
    if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(status.st_mode)) return fail(std::string(not_regular_file_text));
    return std::pair{std::move(fd), status};
}

Result<std::size_t> read_some(int fd, char* into, std::size_t count) {
    for (;;) {
        ssize_t got = ::read(fd, into, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return os_failure(errno);
    }
}

Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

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

// The path that an open() of `path` would create or write: symbolic links in the last
// component are followed, also dangling ones, so that a rename lands on the link's target
// and not on the link. Links in the folders above need no care: the temporary file and the
// target share the same folder path, which leads to the same folder.
Result<std::string> follow_final_links(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) return path;
            return os_failure(errno);
        }
        if (!S_ISLNK(status.st_mode)) return path;
        if (hops == max_symbolic_link_hops) return os_failure(ELOOP);
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return os_failure(errno);
        if (static_cast<std::size_t>(length) >= target.size()) return os_failure(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(length));
        if (target.empty()) return os_failure(ENOENT);
        path = target.front() == '/' ? target : parent_folder_of(path) + "/" + target;
    }
}

// 0666 less the process's umask, for a file this write creates. The umask can only be read
// race-free from /proc; without it the file stays private rather than becoming readable.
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

std::string random_suffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : bytes) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    return suffix;
}

using Temporary = std::pair<FileDescriptor, std::string>;

struct TemporaryFailure {
    int error_number;
};

// A fresh private file beside `target`. Never follows a link and never opens a file that
// already exists, so nothing planted under the temporary name can be written through.
std::expected<Temporary, TemporaryFailure> create_temporary_beside(const std::string& target) {
    // Long names are shortened so that the temporary name still fits in a folder entry.
    std::string base = name_of(target).substr(0, 100);
    for (int attempt = 0;; ++attempt) {
        std::string temporary =
            parent_folder_of(target) + "/." + base + ".qvtmp-" + random_suffix();
        int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) return std::pair{FileDescriptor(fd), std::move(temporary)};
        if (errno != EEXIST || attempt == 16) return std::unexpected(TemporaryFailure{errno});
    }
}

void sync_folder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has happened either way; a folder that cannot be synced only loses the
    // guarantee that the new name survives a power cut.
    if (fd.valid()) (void)::fsync(fd.get());
}

Result<void> replace_by_rename(const std::string& target, std::string_view bytes,
                               const struct stat* existing, Temporary created) {
    auto& [fd, temporary] = created;
    auto written = [&]() -> Result<void> {
        if (auto result = write_all_at(fd.get(), bytes, 0); !result) return result;
        if (existing != nullptr) {
            // The owner first: changing it may clear set-user-id bits that fchmod then restores.
            // Only a privileged program may give a file away; otherwise the file becomes ours.
            if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
                (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
            if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) return os_failure(errno);
        } else if (::fchmod(fd.get(), new_file_mode()) != 0) {
            return os_failure(errno);
        }
        if (::fsync(fd.get()) != 0) return os_failure(errno);
        if (::close(fd.release()) != 0) return os_failure(errno);
        if (::rename(temporary.c_str(), target.c_str()) != 0) return os_failure(errno);
        return {};
    }();
    if (!written) {
        fd.reset();
        ::unlink(temporary.c_str());
        return written;
    }
    sync_folder(parent_folder_of(target));
    return {};
}

// For files whose identity must stay (hard links) or whose folder is closed to us: the new
// size is reserved before the first byte is overwritten, so a full disk or a size limit
// fails the write while the old content is still whole.
Result<void> rewrite_in_place(int fd, std::string_view bytes, const struct stat& existing) {
    if (bytes.size() > static_cast<std::uint64_t>(existing.st_size)) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size())) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return os_failure(errno);
    }
    if (auto result = write_all_at(fd, bytes, 0); !result) return result;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return os_failure(errno);
    if (::fsync(fd) != 0) return os_failure(errno);
    return {};
}

} // namespace

Result<std::string> read_whole_regular_file(const std::filesystem::path& path,
                                            std::optional<std::uint64_t> max_bytes) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    auto& [fd, status] = *opened;
    const auto size_at_open = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t limit = max_bytes ? *max_bytes : size_at_open + growth_allowance;
    if (size_at_open > limit) return os_failure(EFBIG);

    // One byte more than the file holds, so that the read which finds its end needs no
    // larger buffer (growing a large one would copy it whole).
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size_at_open) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Past the size seen at open: the file grew, or reports no size at all (/proc).
            if (filled > limit) return os_failure(EFBIG);
            bytes.resize(filled + read_chunk);
        }
        auto got = read_some(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > limit) return os_failure(EFBIG);
    bytes.resize(filled);
    return bytes;
}

Result<void> read_regular_file_in_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                                         const std::function<bool(std::string_view piece)>& take) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return fail(opened.error());
    auto& [fd, status] = *opened;
    const std::uint64_t limit = static_cast<std::uint64_t>(status.st_size) + growth_allowance;
    std::string piece(std::max<std::size_t>(piece_bytes, 1), '\0');
    std::uint64_t total = 0;
    for (;;) {
        auto got = read_some(fd.get(), piece.data(), piece.size());
        if (!got) return fail(got.error());
        if (*got == 0) return {};
        total += *got;
        if (total > limit) return os_failure(EFBIG);
        if (!take(std::string_view(piece.data(), *got))) return {};
    }
}

Result<FileHead> read_regular_file_head(const std::filesystem::path& path, std::uint64_t count,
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
        auto got = read_some(fd.get(), head.bytes.data() + filled, head.bytes.size() - filled);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    head.bytes.resize(filled);
    return head;
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    auto target = follow_final_links(path.native());
    if (!target) return fail(target.error());

    // Opening for writing without truncating proves that the file may be written (a
    // read-only file must stay refused, although its folder would allow a rename over it)
    // and never waits on a FIFO: without a reader it fails at once with ENXIO.
    FileDescriptor existing_fd(
        ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!existing_fd.valid()) {
        if (errno != ENOENT) return os_failure(errno);
        auto created = create_temporary_beside(*target);
        if (!created) return os_failure(created.error().error_number);
        return replace_by_rename(*target, bytes, nullptr, std::move(*created));
    }
    struct stat existing {};
    if (::fstat(existing_fd.get(), &existing) != 0) return os_failure(errno);
    if (!S_ISREG(existing.st_mode)) return fail(std::string(not_regular_file_text));

    // A rename would give the other names of a hard-linked file the old content.
    if (existing.st_nlink > 1) return rewrite_in_place(existing_fd.get(), bytes, existing);
    auto created = create_temporary_beside(*target);
    if (!created) {
        const int reason = created.error().error_number;
        // The folder refuses new entries, but the file itself may be written.
        if (reason == EACCES || reason == EPERM)
            return rewrite_in_place(existing_fd.get(), bytes, existing);
        return os_failure(reason);
    }
    return replace_by_rename(*target, bytes, &existing, std::move(*created));
}

} // namespace qv::tools
