#include "desktop/window/window_host.hpp"
#include "base/private_folders.hpp"

#include "runtime/runtime.hpp"
#include "desktop/app_state.hpp"
#include "desktop/bridge.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/consent_forwarder.hpp"
#include "desktop/event_emitter.hpp"
#include "desktop/folder_commands.hpp"
#include "desktop/interface_font.hpp"
#include "desktop/remembered_paths.hpp"
#include "desktop/window/gobject.hpp"
#include "desktop/window/page_scheme.hpp"
#include "desktop/window/ui_thread.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace qv::desktop::window {

namespace json = protocol::json;

struct WindowHost::Impl {
    ApplicationContext context;
    std::shared_ptr<AppState> state;
    runtime::Runtime& runtime;
    std::shared_ptr<WindowApplication> handle;
    Ref<GtkApplication> application;
    GtkWindow* main_window = nullptr;
    WebKitWebView* view = nullptr;
    // Read by the bridge on the runtime thread: whether a window "main" exists (shown or hidden).
    std::shared_ptr<std::atomic<bool>> main_window_open = std::make_shared<std::atomic<bool>>(false);
    int exit_code = 0;
    bool set_up = false;
    // Drag and drop over the page.
    bool drag_inside = false;
    bool dropping = false;
    std::vector<std::string> dragged_paths;
    // The window tests cannot look inside the page: with QV_TEST_PAGE_EVENTS naming a file, each
    // event that only the page hears is also written there, one event message a line, when it is
    // handed to the page.
    std::optional<std::filesystem::path> page_event_record;

    Impl(ApplicationContext context_, std::shared_ptr<AppState> state_, runtime::Runtime& runtime_)
        : context(std::move(context_)), state(std::move(state_)), runtime(runtime_) {}

    void app_setup();
    void create_main_window();
    void bring_main_window_back();
    void evaluate(const std::string& script);
    void emit_to_page(const std::string& name, const nlohmann::json& payload);
};

namespace {

// The page's own folders are made 0700 even where they already exist with looser bits; the
// data folder above them is created 0700 but left as it is when it exists.
std::filesystem::path private_folder(const std::filesystem::path& path) {
    (void)base::create_private_folders(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

// The page's call: {"cmd": name, "args": object}. The answer goes back as the JSON text
// {"ok": bool, "value": value}; the page interface turns it into a resolved or rejected promise.
// A call from the page waiting for its answer: WebKit's reply object and the script context the
// answer is made in, each held by a reference of its own until the answer is given. Copyable, so
// it travels in the command's reply and in the function posted back to the main thread.
struct PageCall {
    Ref<WebKitScriptMessageReply, ScriptReplyRefs> reply;
    Ref<JSCContext> js;

    // Main thread only.
    void answer(bool ok, const nlohmann::json& value) const {
        std::string text = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
        json::write_value(text, value);
        text += '}';
        auto answer = Ref<JSCValue>::adopt(jsc_value_new_string(js.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), answer.get());
    }
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    PageCall page_call{Ref<WebKitScriptMessageReply, ScriptReplyRefs>::share(reply),
                       Ref<JSCContext>::share(jsc_value_get_context(message))};
    // Only our own page may call the shell; a page elsewhere (it cannot get there, but still)
    // is refused before anything of its message is read.
    const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
    if (!uri || !is_own_page(uri) || !jsc_value_is_string(message)) {
        page_call.answer(false, "calls are accepted from the program's own page only");
        return TRUE;
    }
    OwnedText raw(jsc_value_to_string(message));
    auto call = json::read_text(raw ? raw.get() : "");
    raw.reset();
    if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
        page_call.answer(false, "bad call from the page");
        return TRUE;
    }
    std::string command = (*call)["cmd"].get<std::string>();
    nlohmann::json arguments = call->contains("args") ? (*call)["args"] : nlohmann::json::object();
    if (arguments.is_null()) arguments = nlohmann::json::object();

    // The reply may come on the runtime thread (asynchronous commands); WebKit's reply object is
    // only touched on the main thread, where the last copy of the call is also released.
    dispatch(std::move(command), std::move(arguments),
             Reply([page_call = std::move(page_call)](Answer answer) mutable {
                 post_to_ui([page_call = std::move(page_call), answer = std::move(answer)] {
                     page_call.answer(answer.ok, answer.value);
                 });
             }));
    return TRUE;
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    if (!impl->state->keep_running()) return FALSE;  // the close goes ahead
    gtk_widget_hide(widget);
    return TRUE;
}

// The page's own window.close(), its way out when the shell cannot end the program (the owner
// declined the privacy notice): closed as by the window's close button, so keep-running still
// only hides it.
void on_page_close(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    if (impl->main_window) gtk_window_close(impl->main_window);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    impl->main_window_open->store(false);
    impl->main_window = nullptr;
    impl->view = nullptr;
}

std::vector<std::string> local_paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    OwnedTexts uris(gtk_selection_data_get_uris(selection));
    if (!uris) return paths;
    for (gchar** uri = uris.get(); *uri; ++uri) {
        OwnedText path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path) paths.emplace_back(path.get());
    }
    return paths;
}

void finish_drop(WindowHost::Impl* impl) {
    impl->dropping = false;
    impl->drag_inside = false;
    std::vector<std::string> paths = std::move(impl->dragged_paths);
    impl->dragged_paths.clear();
    if (paths.empty()) return;
    // Remembered before the page hears of the drop, so that its first read of a dropped file
    // is already allowed.
    remembered_paths().add(paths);
    // The page gets text: a name that is not UTF-8 is shown with U+FFFD, while the set above
    // keeps the bytes the system gave.
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& path : paths) {
        OwnedText text(g_utf8_make_valid(path.data(), static_cast<gssize>(path.size())));
        texts.push_back(std::string(text.get()));
    }
    emit_event("qavo-drop", nlohmann::json{{"paths", std::move(texts)}});
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    if (!impl->drag_inside) {
        impl->drag_inside = true;
        emit_event("qavo-drag-enter", nlohmann::json::object());
    }
    return FALSE;  // WebKit goes on tracking the drag over the page
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    // GTK sends a leave right before each drop as well, so a drop reaches the page as
    // "qavo-drag-leave" then "qavo-drop"; a leave without an enter, or during a drop, is not told.
    if (impl->dropping || !impl->drag_inside) return;
    impl->drag_inside = false;
    emit_event("qavo-drag-leave", nlohmann::json::object());
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    auto paths = local_paths_of(selection);
    if (!paths.empty()) impl->dragged_paths = std::move(paths);
    if (impl->dropping) {
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        gtk_drag_finish(drag, !impl->dragged_paths.empty(), FALSE, time);
        finish_drop(impl);
    }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                      gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    // The drop is the shell's, never WebKit's: WebKit would navigate to a dropped file.
    impl->dropping = true;
    // The paths are asked of this drop itself: ones seen while an earlier drag passed over the
    // page must never be taken for files the user dropped.
    impl->dragged_paths.clear();
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    gtk_drag_get_data(widget, drag, uri_list, time);
    return TRUE;
}

// With QV_TEST_LOAD_MARKER set, one plain line when the page has loaded, so start-up can be
// timed from outside; an ordinary start keeps standard error for warnings and errors.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static const bool marker = [] {
        const char* value = std::getenv("QV_TEST_LOAD_MARKER");
        return value && *value;
    }();
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (marker) std::fprintf(stderr, "page loaded\n");
}

void on_startup(GApplication*, gpointer data) { static_cast<WindowHost::Impl*>(data)->app_setup(); }

int on_command_line(GApplication*, GApplicationCommandLine*, gpointer data) {
    auto* impl = static_cast<WindowHost::Impl*>(data);
    // The arguments and working folder of a launch have no effect; a later launch only brings
    // the window back.
    if (!impl->main_window && !impl->main_window_open->load()) {
        impl->create_main_window();
    } else {
        impl->bring_main_window_back();
    }
    return 0;
}

struct FontDescriptionRelease {
    void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};

// The page's generic sans-serif family becomes the font GTK draws its own widgets in.
void use_interface_font(WebKitSettings* settings) {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    const OwnedText font_name(name);
    if (!font_name) return;
    const std::unique_ptr<PangoFontDescription, FontDescriptionRelease> description(
        pango_font_description_from_string(font_name.get()));
    const char* families = pango_font_description_get_family(description.get());
    if (!families) return;
    auto family = interface_font_family(families, [](const std::string& candidate) {
        return pango_font_map_get_family(pango_cairo_font_map_get_default(), candidate.c_str()) !=
               nullptr;
    });
    if (family) webkit_settings_set_sans_serif_font_family(settings, family->c_str());
}

} // namespace

void WindowHost::Impl::app_setup() {
    if (set_up) return;
    set_up = true;
    install_command_context({.state = state, .application = handle});
    install_folder_lookup();
    if (const char* record = std::getenv("QV_TEST_PAGE_EVENTS"); record && *record) {
        page_event_record = std::filesystem::path(record);
    }
    set_window_sink([this](const std::string& name, const nlohmann::json& payload) {
        emit_to_page(name, payload);
    });
    start_consent_forwarding(state);

    BridgeOptions options;
    auto open = main_window_open;
    options.evaluate_in_main_window = [this, open](std::string script) {
        if (!open->load()) return false;
        post_to_ui([this, script = std::move(script)] { evaluate(script); });
        return true;
    };
    if (auto folder = application_data_folder()) options.data_folder = *folder;
    // The bridge's failures are silent by design: without it the window works as before.
    (void)start_bridge_listener(runtime, std::move(options));
}

void WindowHost::Impl::evaluate(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowHost::Impl::emit_to_page(const std::string& name, const nlohmann::json& payload) {
    std::string script = "window.__QV_SHELL__&&window.__QV_SHELL__.__emit(";
    json::write_string(script, name);
    script += ',';
    json::write_value(script, payload);
    script += ')';
    std::string record;
    if (page_event_record && is_page_only_event_name(name)) record = event_message_text(name, payload);
    post_to_ui([this, script = json_as_script_literal(std::move(script)), record = std::move(record)] {
        evaluate(script);
        if (!record.empty()) std::ofstream(*page_event_record, std::ios::app) << record << '\n';
    });
}

void WindowHost::Impl::create_main_window() {
    const WindowConfig& config = context.main_window;
    auto data_folder = application_data_folder();
    std::filesystem::path base = data_folder ? *data_folder
                                             : std::filesystem::temp_directory_path() / "qavo-web";
    auto web_data = private_folder(base / "webview");
    auto web_cache = private_folder(base / "webview-cache");
    auto web_context = [&] {
        auto data_manager = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(),
            nullptr));
        return Ref<WebKitWebContext>::adopt(
            webkit_web_context_new_with_website_data_manager(data_manager.get()));
    }();
    register_page_scheme(web_context.get());

    auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    {
        auto script = Ref<WebKitUserScript, UserScriptRefs>::adopt(webkit_user_script_new(
            context.page_interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    g_signal_connect(content.get(), "script-message-with-reply-received::qv",
                     G_CALLBACK(on_page_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "qv",
                                                                           nullptr);

    // The view holds the context and the content manager from here on; their first references
    // go at the end of this function.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                        "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (std::getenv("QV_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    use_interface_font(settings);
    guard_navigation(view);

    GtkWidget* widget = gtk_application_window_new(application.get());
    main_window = GTK_WINDOW(widget);
    gtk_window_set_title(main_window, config.title.c_str());
    gtk_window_set_default_size(main_window, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(main_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(main_window, config.resizable);
    gtk_window_set_decorated(main_window, config.decorated);
    {
        auto icon = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            context.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
            icon_size * 4, nullptr, nullptr));
        gtk_window_set_icon(main_window, icon.get());
    }

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed), this);
    GtkWidget* page = GTK_WIDGET(view);
    g_signal_connect(page, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(page, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(page, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(page, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(page, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(page, "close", G_CALLBACK(on_page_close), this);

    gtk_container_add(GTK_CONTAINER(widget), page);
    main_window_open->store(true);
    webkit_web_view_load_uri(view, std::string(page_address).c_str());
    gtk_widget_show_all(widget);
    gtk_window_present(main_window);
}

void WindowHost::Impl::bring_main_window_back() {
    if (!main_window) return;
    gtk_window_deiconify(main_window);
    gtk_widget_show(GTK_WIDGET(main_window));
    gtk_window_present(main_window);
}

WindowHost::WindowHost(ApplicationContext context, std::shared_ptr<AppState> state,
                       runtime::Runtime& runtime)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(state), runtime)) {
    impl_->handle = std::make_shared<WindowApplication>(*this);
}

WindowHost::~WindowHost() {
    set_window_sink({});
    // Released before anything else of the host: the application's end may still call into it.
    impl_->application = {};
}

int WindowHost::run(int argc, char** argv) {
    std::string id(impl_->context.identifier);
    // The window's class on X11 is the application id, as the desktop entry's StartupWMClass
    // says, so docks match the window to its entry (on Wayland the id itself does).
    g_set_prgname(id.c_str());
    gdk_set_program_class(id.c_str());
    impl_->application = Ref<GtkApplication>::adopt(
        gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    GApplication* application = G_APPLICATION(impl_->application.get());
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), impl_.get());
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), impl_.get());

    GError* raw_error = nullptr;
    bool registered = g_application_register(application, nullptr, &raw_error);
    OwnedError error(raw_error);
    if (!registered) {
        std::fprintf(stderr, "error while building the QAVO Reri application: %s\n",
                     error ? error->message : "registration failed");
        return 1;
    }
    if (!g_application_get_is_remote(application) &&
        !g_application_get_dbus_connection(application)) {
        std::fprintf(stderr, "no D-Bus session bus: this copy launches normally, without the "
                             "single-instance hand-off\n");
    }
    int status = g_application_run(application, argc, argv);
    return status != 0 ? status : impl_->exit_code;
}

void WindowApplication::request_exit(int code) {
    // Commands answer first; the quit runs on the main thread after the current call.
    post_to_ui([host = &host_, code] { host->quit(code); });
}

std::optional<std::filesystem::path> WindowApplication::resource_folder() const {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.has_parent_path()) return std::nullopt;
    return program.parent_path();
}

void WindowHost::quit(int code) {
    impl_->exit_code = code;
    if (impl_->application) g_application_quit(G_APPLICATION(impl_->application.get()));
}

} // namespace qv::desktop::window
