// The program's entry point: the shell's state, the application context built on its own
// thread, the runtime for every task, and the window loop on the main thread until the program
// ends. It takes no command-line options and connects to nothing by itself: the device session
// starts only when the page calls `start`.
#include "runtime/runtime.hpp"
#include "core/browser/browser_launch.hpp"
#include "desktop/app_context.hpp"
#include "desktop/app_state.hpp"
#include "desktop/assets_table.hpp"
#include "desktop/bridge.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/page_painting.hpp"
#include "desktop/screen_grab/screen_grab.hpp"
#include "desktop/window/ui_thread.hpp"
#include "desktop/window/window_host.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
// The exit code of a program that failed while it was being put together.
constexpr int failed_start_code = 101;

struct ContextBuild {
    std::optional<qv::Result<qv::desktop::ApplicationContext>> result;
};

void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    build->result.emplace(qv::desktop::generate_context(qv::desktop::asset_table(),
                                                        qv::desktop::script_hashes()));
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    // A peer that goes away must cost a failed write, never the whole program.
    ::signal(SIGPIPE, SIG_IGN);
    // Before the first thread: it sets a variable of the environment.
    qv::desktop::choose_page_painting();

    ContextBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_t thread;
    if (pthread_attr_setstacksize(&attributes, context_thread_stack) != 0 ||
        pthread_create(&thread, &attributes, build_context, &build) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return failed_start_code;
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!build.result || !*build.result) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     build.result ? build.result->error().message().c_str() : "no result");
        return failed_start_code;
    }

    // The runtime outlives the state: the state's consent channel wakes a task on it when the
    // state goes.
    qv::runtime::Runtime runtime;
    qv::tools::set_screen_capture_step(
        qv::desktop::screen_grab::window_capture_step(qv::desktop::window::post_to_ui));
    auto state = std::make_shared<qv::desktop::AppState>();
    int code = 0;
    {
        qv::desktop::window::WindowHost host(std::move(**build.result), state, runtime);
        code = host.run(argc, argv);
        // The exit event: the browser the browser tools started ends with the program (unless
        // a tool call is starting or closing it this moment; the next run then finds it).
        runtime.block_on(qv::browser::shutdown_browser());
    }
    qv::desktop::install_command_context({});
    state.reset();
    runtime.stop();
    // A bridge client still connected at exit lets go of its queues while the stopped runtime
    // still exists.
    qv::desktop::release_bridge_clients();
    return code;
}
