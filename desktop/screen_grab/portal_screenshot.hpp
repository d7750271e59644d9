// The desktop portal's Screenshot call (org.freedesktop.portal.Screenshot) over the session
// bus, through GIO: the portal answers with a request object whose Response signal carries the
// picture's URI once the desktop has taken it (and asked the person, where it does).
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <filesystem>

namespace qv::desktop::screen_grab {

// How long the person may take to answer the desktop's question.
inline constexpr std::chrono::seconds portal_answer_limit{120};

// Takes a picture through the portal and writes it to `jpeg_path` as JPEG. Blocks; runs on a
// thread of the blocking pool with a main context of its own, so it needs no main loop.
[[nodiscard]] Result<void> portal_screenshot(const std::filesystem::path& jpeg_path,
                                             std::chrono::milliseconds limit = portal_answer_limit);

} // namespace qv::desktop::screen_grab
