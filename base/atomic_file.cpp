/*
 * Gives a file new content by filling a randomly named temporary in the target's own folder and
 * renaming it into place. The path overload opens the parent folder and hands its descriptor to
 * the folder overload, which runs create_beside and then place. Both steps work through that one
 * descriptor, and the destructor unlinks the temporary when place returns before its rename has
 * succeeded.
 */
#include "base/atomic_file.hpp"

#include "base/os_error.hpp"
#include "base/system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace qv::base {
namespace {

// Enough tries that only a folder full of planted names, or one that refuses new entries,
// fails the write.
constexpr int temporary_name_attempts = 16;
// The longest temporary name is 1 + 100 + 7 + 12 = 120 bytes, under the usual 255-byte limit for a
// folder entry.
constexpr std::size_t kept_name_bytes = 100;

std::string random_suffix() {
    unsigned char bytes[6];
    // GRND_NONBLOCK makes the call fail instead of waiting for an unready entropy pool; after a
    // failed or short read, all six bytes are drawn from random_device.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : bytes) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    return suffix;
}

} // namespace

Result<TemporaryFile> TemporaryFile::create_beside(int folder, std::string_view target_name) {
    // Long names are shortened so that the temporary name still fits in a folder entry.
    const std::string base(target_name.substr(0, kept_name_bytes));
    for (int attempt = 0;; ++attempt) {
        std::string name = "." + base + ".qvtmp-" + random_suffix();
        auto fd = system::open_at(folder, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd) return TemporaryFile(folder, std::move(*fd), std::move(name));
        // Only a name already taken is worth another draw. This check is also the loop's sole
        // limit: the sixteenth EEXIST is returned as the error.
        if (fd.error().os_error_number() != EEXIST || attempt + 1 == temporary_name_attempts)
            return fail(fd.error());
    }
}

TemporaryFile::~TemporaryFile() {
    // A moved-from object has placed_ set, so the name is unlinked only by the object that took it
    // over.
    if (placed_ || name_.empty()) return;
    fd_.reset();
    (void)::unlinkat(folder_, name_.c_str(), 0);
}

Result<void> TemporaryFile::place(std::string_view bytes, std::string_view target_name,
                                  const AtomicWriteOptions& options) {
    if (auto written = system::write_all_at(fd_.get(), bytes, 0); !written) return written;
    if (options.owner) {
        // The owner first: changing it may clear set-user-id bits that the mode then restores.
        if (options.owner->user != ::geteuid() || options.owner->group != ::getegid())
            (void)system::fchown(fd_.get(), options.owner->user, options.owner->group);
    }
    if (auto moded = system::fchmod(fd_.get(), options.mode); !moded) return moded;
    // Syncing before the rename keeps a crash from leaving the target name on content that never
    // reached the disk.
    if (auto synced = system::fsync(fd_.get()); !synced) return synced;
    if (auto closed = system::close(std::move(fd_)); !closed) return closed;
    const std::string target(target_name);
    auto renamed = options.when_target_exists == WhenTargetExists::replace
                       ? system::rename_at(folder_, name_.c_str(), folder_, target.c_str())
                       : system::rename_at_without_replacing(folder_, name_.c_str(), folder_,
                                                             target.c_str());
    if (!renamed) return renamed;
    placed_ = true;
    sync_folder(folder_);
    return {};
}

Result<void> write_file_atomically(int folder, std::string_view name, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    auto temporary = TemporaryFile::create_beside(folder, name);
    if (!temporary) return fail(temporary.error());
    return temporary->place(bytes, name, options);
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    // A bare name such as notes.txt has no parent part, and an empty path cannot be opened, so the
    // current folder stands in.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    auto folder = system::open_folder_at(AT_FDCWD, parent.c_str());
    if (!folder) return fail(folder.error());
    return write_file_atomically(folder->get(), path.filename().native(), bytes, options);
}

void sync_folder(int folder) { (void)system::fsync(folder); }

} // namespace qv::base
