// Checking a downloaded build against the kept, verified release manifest, and replacing the
// running AppImage with it. The program ends right after self_update_appimage succeeds, so the
// AppImage is no longer in use when a detached shell copies the build over it.
#pragma once

#include "base/error.hpp"
#include "core/session/update_notice.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

inline constexpr std::string_view not_an_appimage =
    "this copy was not started as an AppImage; download the new version from the download page "
    "and install it";

// The 64 lower-case hexadecimal digits of the SHA-256 of the file's content; fails with
// "reading {path}: {system text}".
[[nodiscard]] Result<std::string> file_sha256(const std::filesystem::path& path);

// Whether the file is this platform's build of `manifest`: the digest compared without regard
// to the letter case of the hexadecimal digits, the manifest's text trimmed first.
[[nodiscard]] Result<void> verify_update_file(const std::filesystem::path& path,
                                              const Manifest& manifest);

// verify_update_file against the kept manifest; answers a copy of it.
[[nodiscard]] Result<Manifest> check_downloaded_update(const std::filesystem::path& path);

// The path quoted for sh: its text (invalid UTF-8 replaced) inside single quotes, every "'"
// written '\''.
[[nodiscard]] std::string single_quote_path(const std::filesystem::path& path);

// The shell line that, two seconds after it starts, copies `build` beside `appimage`, makes
// the copy executable, moves it over the AppImage and starts it in a new session.
[[nodiscard]] std::string self_update_command(const std::filesystem::path& build,
                                              const std::filesystem::path& appimage);

// Starts the replacement for the AppImage that "APPIMAGE" names (read from `appimage`, which
// is that variable's value or none) and returns at once; the caller ends the program next.
[[nodiscard]] Result<void> self_update_appimage(const std::filesystem::path& build,
                                                const std::optional<std::string>& appimage);
// The same with the program's own "APPIMAGE".
[[nodiscard]] Result<void> self_update_appimage(const std::filesystem::path& build);

} // namespace qv::session
