#include "desktop/file_manager.hpp"

#include <gio/gio.h>

#include <memory>

namespace qv::desktop {

namespace {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

} // namespace

bool show_in_file_manager(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    GError* raw_error = nullptr;
    const std::unique_ptr<char, GFree> uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!uri) return false;

    // A connection of its own rather than GIO's shared session bus: this runs on a pool thread,
    // rarely, and the shared connection would live for the rest of the process.
    const std::unique_ptr<char, GFree> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    error.reset(raw_error);
    if (!address) return false;
    const std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    error.reset(raw_error);
    if (!bus) return false;

    const char* uris[] = {uri.get(), nullptr};
    // The bus starts a file manager that is installed but not running; an error (no such
    // service, or the call refused) means it is not offered here.
    const std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &raw_error));
    error.reset(raw_error);
    (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return reply != nullptr;
}

} // namespace qv::desktop
