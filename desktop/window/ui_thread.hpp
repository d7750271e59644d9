// The one way onto the main thread, where GTK lives: post_to_ui queues a function for the main
// loop. Functions queued from one thread run in the order they were queued, also relative to
// functions queued from the main thread itself.
#pragma once

#include <functional>

namespace qv::desktop::window {

void post_to_ui(std::function<void()> function);

} // namespace qv::desktop::window
