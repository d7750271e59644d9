#include "desktop/window/ui_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace qv::desktop::window {

namespace {

// One queue and one wake-up for all senders, so the order of what one sender queued can never
// be changed by how GLib orders its sources.
// Functions still queued when the program ends are neither run nor destroyed: the references to
// GTK and WebKit objects they may hold would be released after GTK has gone.
std::mutex queue_mutex;
auto& queued = *new std::deque<std::function<void()>>;
bool wake_pending = false;

gboolean drain(gpointer) {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(queue_mutex);
            if (queued.empty()) {
                wake_pending = false;
                return G_SOURCE_REMOVE;
            }
            next = std::move(queued.front());
            queued.pop_front();
        }
        next();
    }
}

} // namespace

void post_to_ui(std::function<void()> function) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex);
        queued.push_back(std::move(function));
        wake = !std::exchange(wake_pending, true);
    }
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

} // namespace qv::desktop::window
