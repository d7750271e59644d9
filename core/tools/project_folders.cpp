/*
 * Keeps one process-wide list of canonical folder paths behind a mutex. Setting the list
 * canonicalises the given folders and swaps the result in whole; a check canonicalises the
 * requested folder the same way and looks for an equal entry. The list starts empty, so checks
 * fail until it has been set. File system work happens before the mutex is taken, so a slow folder
 * does not hold up other callers.
 */
#include "core/tools/project_folders.hpp"

#include "core/tools/device_root.hpp"

#include <mutex>
#include <utility>

namespace qv::tools {

namespace {

std::mutex folders_mutex;
std::vector<std::filesystem::path> folders_list;

bool same_components(const std::filesystem::path& left, const std::filesystem::path& right) {
    // Both are canonical, so component-wise equality is path equality.
    return path_begins_with(left.native(), right.native()) &&
           path_begins_with(right.native(), left.native());
}

} // namespace

void set_allowed_folders(const std::vector<std::string>& folders) {
    std::vector<std::filesystem::path> canonical;
    canonical.reserve(folders.size());
    for (const auto& folder : folders) {
        if (auto path = canonicalize_plain(folder)) canonical.push_back(std::move(*path));
    }
    // Declared before the lock and therefore destroyed after it: the old list is freed once the
    // mutex is released.
    std::vector<std::filesystem::path> previous;
    std::lock_guard lock(folders_mutex);
    previous = std::exchange(folders_list, std::move(canonical));
}

Result<std::filesystem::path> check_project_folder(std::string_view folder) {
    auto canonical = canonicalize_plain(std::filesystem::path(std::string(folder)));
    if (!canonical) {
        return fail("the folder " + std::string(folder) + " does not exist on this computer");
    }
    {
        std::lock_guard lock(folders_mutex);
        for (const auto& known : folders_list) {
            if (same_components(*canonical, known)) return std::move(*canonical);
        }
    }
    return fail("the folder " + std::string(folder) +
                " is not one of this computer's project folders (add it in the app)");
}

std::vector<std::filesystem::path> project_folders() {
    std::lock_guard lock(folders_mutex);
    return folders_list;
}

} // namespace qv::tools
