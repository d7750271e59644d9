#include "desktop/screen_grab/portal_screenshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace qv::desktop::screen_grab {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* refused_text = "the desktop did not give a screen picture";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, Unref>;

std::string error_text(GError* error, const std::string& what) {
    std::string text = what + ": " + (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return text;
}

// The thread's own main context for the time of one call: the request's Response signal is
// delivered to it, and nothing else of the program runs on it.
class OwnContext {
public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

struct Answer {
    // The portal's unique name on the bus, from the reply to our call: only its Response counts.
    std::string portal;
    bool arrived = false;
    bool timed_out = false;
    guint32 response = 2;
    std::string uri;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->arrived || sender == nullptr || answer->portal != sender) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) answer->uri = uri;
    g_variant_unref(results);
    answer->arrived = true;
}

gboolean on_time_limit(gpointer data) {
    static_cast<Answer*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

// The request object path the portal uses for our token: the unique name without ":" and with
// "." as "_".
std::string request_path(const std::string& unique_name, const std::string& token) {
    std::string sender = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
    for (auto& c : sender)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

Result<void> write_as_jpeg(const std::string& picture_file, const std::filesystem::path& jpeg_path) {
    GError* error = nullptr;
    GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file(picture_file.c_str(), &error));
    if (!picture) return fail(error_text(error, "reading the desktop's screen picture"));
    if (!gdk_pixbuf_save(picture.get(), jpeg_path.c_str(), "jpeg", &error, "quality", "90", nullptr))
        return fail(error_text(error, "writing the screen picture"));
    return {};
}

} // namespace

Result<void> portal_screenshot(const std::filesystem::path& jpeg_path, std::chrono::milliseconds limit) {
    OwnContext context;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail(error_text(error, "reaching the desktop portal"));
    // A connection of its own: its signals come to this thread's context only, and closing it
    // ends every subscription with it.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) return fail(error_text(error, "reaching the desktop portal"));

    static std::atomic<unsigned> calls{0};
    const std::string token = "qavo" + std::to_string(::getpid()) + "_" + std::to_string(++calls);
    std::string handle = request_path(g_dbus_connection_get_unique_name(bus.get()), token);
    Answer answer;
    // Subscribed before the call, so an answer that comes at once is not missed. The sender is
    // checked in on_response against the name that answered the call itself, rather than by
    // the bus name: the portal may only be started by this call.
    guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(
        portal_name, portal_path, "org.freedesktop.portal.Screenshot", "Screenshot"));
    g_dbus_message_set_body(call.get(), g_variant_new("(sa{sv})", "", &options));
    GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        bus.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<int>(limit.count()),
        nullptr, nullptr, &error));
    if (reply && g_dbus_message_to_gerror(reply.get(), &error)) reply.reset();
    GVariant* body = reply ? g_dbus_message_get_body(reply.get()) : nullptr;
    const gchar* replier = reply ? g_dbus_message_get_sender(reply.get()) : nullptr;
    if (!reply || body == nullptr || replier == nullptr ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return fail(error_text(error, "asking the desktop portal for a screen picture"));
    }
    answer.portal = replier;
    const gchar* returned = nullptr;
    g_variant_get(body, "(&o)", &returned);
    if (returned != nullptr && handle != returned) {
        // An older portal names the request itself.
        handle = returned;
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", handle.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    }

    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, on_time_limit, &answer, nullptr);
    g_source_attach(timer, context.get());
    while (!answer.arrived && !answer.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);

    if (!answer.arrived) return fail("the desktop did not answer in time for the screen picture");
    if (answer.response != 0 || answer.uri.empty()) return fail(refused_text);
    gchar* file = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
    if (file == nullptr) return fail(refused_text);
    const std::string picture_file = file;
    g_free(file);
    return write_as_jpeg(picture_file, jpeg_path);
}

} // namespace qv::desktop::screen_grab
