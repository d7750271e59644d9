// The capture steps of screen_capture on a Linux desktop (core/tools/screen.hpp):
//
// - Wayland (WAYLAND_DISPLAY set): the desktop portal's Screenshot call over D-Bus, which lets
//   the desktop ask the person; the picture it hands back is written as JPEG.
// - X11 (DISPLAY set): the root window read through GDK and written as JPEG by gdk-pixbuf.
// - Neither: the step is not offered.
//
// GDK belongs to one thread. The window program reads the screen on its GTK main thread through
// the display it already has; the headless driver opens a connection of its own for each
// picture and closes it afterwards.
#pragma once

#include "core/tools/screen.hpp"

#include <functional>

namespace qv::desktop::screen_grab {

// Runs a function on the GTK main thread (the window program's post_to_ui).
using MainThreadPost = std::function<void(std::function<void()>)>;

// For a program with a GTK main loop on its display.
[[nodiscard]] tools::ScreenCaptureStep window_capture_step(MainThreadPost post);

// For a program without GTK: each X11 picture through a short-lived connection.
[[nodiscard]] tools::ScreenCaptureStep headless_capture_step();

} // namespace qv::desktop::screen_grab
