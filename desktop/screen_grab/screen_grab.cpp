#include "desktop/screen_grab/screen_grab.hpp"

#include "desktop/screen_grab/portal_screenshot.hpp"

#include <gdk/gdk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace qv::desktop::screen_grab {
namespace {

// How long a picture may wait for the window program's main thread.
constexpr std::chrono::seconds main_thread_limit{30};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

enum class Desktop { wayland, x11, none };

// A Wayland session may also offer an X11 server for older programs, whose root window shows
// none of the Wayland windows: the portal is the way there.
Desktop current_desktop() {
    if (!environment("WAYLAND_DISPLAY").empty()) return Desktop::wayland;
    if (!environment("DISPLAY").empty()) return Desktop::x11;
    return Desktop::none;
}

// The root window of `display` as JPEG at `path`. GDK's thread only.
Result<void> save_root_window(GdkDisplay* display, const std::filesystem::path& path) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (picture == nullptr) return fail("the screen could not be read");
    GError* error = nullptr;
    const bool saved =
        gdk_pixbuf_save(picture, path.c_str(), "jpeg", &error, "quality", "90", nullptr);
    g_object_unref(picture);
    if (!saved) {
        std::string text = std::string("writing the screen picture: ") +
                           (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

// GDK's global state is not safe to share between threads: one picture at a time.
std::mutex own_connection_mutex;

Result<void> capture_over_own_connection(const std::filesystem::path& path) {
    std::lock_guard lock(own_connection_mutex);
    const std::string name = environment("DISPLAY");
    static std::once_flag backends;
    std::call_once(backends, [] { gdk_set_allowed_backends("x11"); });
    GdkDisplay* display = gdk_display_open(name.c_str());
    if (display == nullptr) return fail("cannot open the display " + name);
    auto saved = save_root_window(display, path);
    gdk_display_close(display);
    return saved;
}

Result<void> capture_on_main_thread(const MainThreadPost& post, const std::filesystem::path& path) {
    auto result = std::make_shared<std::promise<Result<void>>>();
    auto future = result->get_future();
    post([result, path] {
        GdkDisplay* display = gdk_display_get_default();
        result->set_value(display != nullptr ? save_root_window(display, path)
                                             : Result<void>(fail("the program has no display")));
    });
    if (future.wait_for(main_thread_limit) != std::future_status::ready)
        return fail("the window did not take the screen picture in time");
    return future.get();
}

tools::ScreenCaptureStep step_with(std::function<Result<void>(const std::filesystem::path&)> x11) {
    return [x11 = std::move(x11)](const std::filesystem::path& path) -> Result<void> {
        switch (current_desktop()) {
        case Desktop::wayland: return portal_screenshot(path);
        case Desktop::x11: return x11(path);
        case Desktop::none: break;
        }
        return fail(std::string(tools::screen_not_offered_text));
    };
}

} // namespace

tools::ScreenCaptureStep window_capture_step(MainThreadPost post) {
    return step_with([post = std::move(post)](const std::filesystem::path& path) {
        return capture_on_main_thread(post, path);
    });
}

tools::ScreenCaptureStep headless_capture_step() {
    return step_with(capture_over_own_connection);
}

} // namespace qv::desktop::screen_grab
