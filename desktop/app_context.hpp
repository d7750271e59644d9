// The application context: every fixed value the window host needs before it can build the
// application — identity and version, the one main window, the window icon, the embedded front
// end, and the page interface injected into the page. Built once at start from compiled-in
// constants; nothing is read at run time and nothing in it changes while the program runs.
#pragma once

#include "base/error.hpp"
#include "desktop/assets_table.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

inline constexpr std::string_view product_name = "QV Rozaz";
inline constexpr std::string_view program_version = "0.1.38";
inline constexpr std::string_view package_name = "qavo-desktop";
// Also the GApplication id (the single-instance name on the session bus) and the folder name
// of the application's data.
inline constexpr std::string_view app_identifier = "com.qvrozaz.Rozaz";

// The custom scheme that serves the embedded front end; the page's origin is "qavo://app".
inline constexpr std::string_view page_scheme = "qavo";
inline constexpr std::string_view page_origin = "qavo://app";
inline constexpr std::string_view page_address = "qavo://app/index.html";

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" with no pre-release or build part and no leading zeros.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool file_drop = true;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool zoom_hotkeys = false;
};

inline constexpr int icon_size = 32;
using IconPixels = std::array<std::uint8_t, icon_size * icon_size * 4>;  // RGBA, rows from the top

struct ApplicationContext {
    std::string product_name;
    std::string version;
    SemanticVersion package_version;
    std::string package_name;
    std::string identifier;
    WindowConfig main_window;
    IconPixels default_window_icon{};
    std::span<const AssetEntry> assets;
    std::span<const std::string_view> script_hashes;
    std::string page_interface_script;
};

// Straight-line construction; fails only if the version constant were not a semantic version.
[[nodiscard]] Result<ApplicationContext> generate_context(std::span<const AssetEntry> assets,
                                                          std::span<const std::string_view> hashes);

// The dark blue rounded square with "QV" in white over a small orange bar.
IconPixels make_default_window_icon();

// The script injected at document start into the top frame: the one global object
// `window.__QV_SHELL__` with invoke(cmd, args), listen(name, handler) and version().
std::string page_interface_script(std::string_view version);

// Where the application keeps its files: $XDG_DATA_HOME (when absolute) or ~/.local/share, then
// the identifier. Fails when neither gives a folder.
[[nodiscard]] Result<std::filesystem::path> application_data_folder();

} // namespace qv::desktop
