/*
 * Creates a folder path from its first component down with `system::mkdir_at`, then checks that
 * the whole path leads to a folder.
 */
#include "base/private_folders.hpp"

#include "base/os_error.hpp"
#include "base/system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qv::base {

Result<void> create_private_folders(const std::filesystem::path& path) {
    std::filesystem::path made;
    for (const auto& component : path) {
        made /= component;
        if (component == "/" || component.empty()) continue;
        auto created = system::mkdir_at(AT_FDCWD, made.c_str(), 0700);
        // EEXIST also comes back for a plain file, which the check after the loop turns into
        // ENOTDIR.
        if (!created && created.error().os_error_number() != EEXIST) return created;
    }
    auto status = system::fstat_at(AT_FDCWD, path.c_str(), 0);
    if (!status) return fail(status.error());
    if (!S_ISDIR(status->st_mode)) return fail(os_error(ENOTDIR));
    return {};
}

} // namespace qv::base
