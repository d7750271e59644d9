// screen_capture: a JPEG picture of the device's screen, in base64 with its size.
//
// The capture itself depends on the desktop (an X11 server, a Wayland compositor through the
// desktop portal) and on the program (the window program owns a GTK main loop, the headless
// driver does not), so the program installs the step that takes the picture; without one,
// every call answers that screen capture is not offered. The step writes a JPEG file into a
// private temporary folder that the tool creates for the call and removes afterwards, whatever
// the outcome.
#pragma once

#include "base/error.hpp"
#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qv::tools {

inline constexpr std::string_view screen_not_offered_text =
    "screen capture is not offered on this device's system";

// Writes a JPEG picture of the screen to `path` (an empty file the tool created), or fails with
// its own text. Called on the pool for blocking work; it may block while the desktop asks the
// person.
using ScreenCaptureStep = std::function<Result<void>(const std::filesystem::path& path)>;

// Installs the step every later call uses (an empty function: none, capture not offered).
void set_screen_capture_step(ScreenCaptureStep step);

struct PictureSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size in a JPEG's first start-of-frame header, found by hopping from segment to segment
// from the third byte on; nothing when the bytes run out first or a hop lands on no marker.
[[nodiscard]] std::optional<PictureSize> jpeg_size(std::string_view bytes);

// The tool: {"base64", "height", "media_type": "image/jpeg", "width"}. No argument is read.
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
screen_capture(ToolContext context, nlohmann::json arguments, ToolCallOptions options);

} // namespace qv::tools
