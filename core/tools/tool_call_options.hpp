// What a single tool call carries besides its arguments: the request's time limit and the
// access level that decides whether paths outside the work folder may be used.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::tools {

// Access levels as the request pump hands them over (one byte; any other value counts as
// project-folder only).
inline constexpr std::uint8_t access_project_folder_only = 0;
inline constexpr std::uint8_t access_read = 1;
inline constexpr std::uint8_t access_full = 2;

struct ToolCallOptions {
    // Seconds, exactly as the request gave them; the command tool clamps them itself.
    std::optional<std::uint64_t> timeout;
    std::uint8_t access = access_project_folder_only;
};

} // namespace qv::tools
