// The discovery file "bridge.json": how another front end of the same user finds the bridge's
// port and token. One compact JSON object {pid, port, token, version}, no line end, owner-only.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::desktop {

inline constexpr std::string_view discovery_file_name = "bridge.json";

// {"pid":…,"port":…,"token":"…","version":"…"}, keys in that order.
std::string discovery_text(std::int64_t pid, std::uint16_t port, std::string_view token,
                           std::string_view version);

// Creates `folder` (and its missing parents, 0700; an existing folder keeps its mode) and writes the file there atomically: a private temporary
// file, created 0600, synced and renamed over any old file, so a reader never sees half a
// token and an old file's looser mode never carries over.
[[nodiscard]] Result<std::filesystem::path> write_discovery_file(const std::filesystem::path& folder,
                                                                 std::string_view text);

} // namespace qv::desktop
