// Showing a file in the desktop's file manager through its D-Bus interface
// (org.freedesktop.FileManager1), which opens the folder with the file selected.
#pragma once

#include <chrono>
#include <filesystem>

namespace qv::desktop {

// Asks the session's file manager to show `file`. False when the session has no D-Bus, no file
// manager offers the interface (none running and none that D-Bus can start), or the call fails
// or takes longer than `limit`; the caller then opens the folder another way. Blocks: call it
// on the blocking pool.
[[nodiscard]] bool show_in_file_manager(const std::filesystem::path& file,
                                        std::chrono::milliseconds limit);

} // namespace qv::desktop
