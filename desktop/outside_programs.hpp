// The commands that reach outside the program through the desktop's own tools: a web link in
// the user's browser ("xdg-open"), a project file in the user's editor, a desktop notification
// ("notify-send"), a sign-in code from the clipboard ("wl-paste" or "xclip"), and the end of
// the program. Every program gets its arguments as a list, is found through PATH, and gets the
// program's environment without its secrets (runtime::environment_without_secrets). None is
// waited for except the clipboard reader, which runs off the main thread with a time limit.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// " " → "%20", "#" → "%23", "%" → "%25", "?" → "%3F"; every other character as it is.
[[nodiscard]] std::string escape_url_char(char32_t character);
[[nodiscard]] std::string escape_url_path(std::string_view text);

// "{editor}://file/{escaped path}{:line}": the path's "\" turned into "/", its leading "/"
// dropped, the rest escaped.
[[nodiscard]] std::string editor_link(std::string_view editor, std::string_view path_text,
                                      std::optional<std::uint32_t> line);

// Whether a trimmed clipboard text is a sign-in code: at most 600 bytes, prefix "#" suffix,
// each 20 to 256 of A-Z a-z 0-9 "-" "_", one "#" only.
[[nodiscard]] bool is_sign_in_code(std::string_view text);

// Starts "xdg-open" with `target` as its only argument, without waiting for it.
[[nodiscard]] Result<void> open_with_xdg(std::string_view target);

// The JetBrains launchers, in the order they are tried.
inline constexpr std::string_view jetbrains_launchers[] = {
    "rider", "idea", "webstorm", "pycharm", "clion", "goland", "phpstorm", "rustrover"};

// The look-up behind open_in_editor: the paths, relative to the project folder `root`, of the
// files that `rel` names there (at most five), or the error text of the look-up (a folder that
// is not a project folder, a `rel` that leaves it). The project-folder file operations install
// theirs at start-up; until then every look-up fails.
using FolderLookup =
    std::function<std::expected<std::vector<std::string>, std::string>(std::string_view root,
                                                                       std::string_view rel)>;
void set_folder_lookup(FolderLookup lookup);

// How long the clipboard tools may take before the code is given up for null.
void set_clipboard_limit_for_tests(std::chrono::milliseconds limit);

} // namespace qv::desktop
