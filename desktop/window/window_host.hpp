// The window host: the GtkApplication (one instance per desktop session through D-Bus), the
// "main" window with its webview, the page interface between page and shell, window events,
// and the set-up step that starts the consent forwarding and the local bridge.
#pragma once

#include "desktop/app_context.hpp"
#include "desktop/dispatcher.hpp"

#include <memory>

namespace qv::runtime {
class Runtime;
}

namespace qv::desktop {
class AppState;
}

namespace qv::desktop::window {

class WindowHost;

// The application handle the commands get: the window host behind it.
class WindowApplication : public ApplicationHandle {
public:
    explicit WindowApplication(WindowHost& host) : host_(host) {}
    WindowHost& host() { return host_; }

    void request_exit(int code) override;
    // The folder of the program file: where the installer leaves its resources beside it.
    std::optional<std::filesystem::path> resource_folder() const override;
    // Shows the native dialog (GtkFileChooserNative, which uses the desktop portal where there
    // is one) from the GTK main loop; callable from any thread (file_dialog.cpp).
    void show_file_dialog(FileDialogRequest request, FileDialogDone done) override;

private:
    WindowHost& host_;
};

class WindowHost {
public:
    WindowHost(ApplicationContext context, std::shared_ptr<AppState> state,
               runtime::Runtime& runtime);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Runs the application until it ends; the process's exit code.
    int run(int argc, char** argv);

    // Asks the application to end with `code` (main thread).
    void quit(int code);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qv::desktop::window
