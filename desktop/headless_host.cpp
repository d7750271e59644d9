#include "desktop/headless_host.hpp"

#include "desktop/app_state.hpp"
#include "desktop/consent_forwarder.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_emitter.hpp"
#include "desktop/folder_commands.hpp"
#include "desktop/session_control.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::desktop {

namespace {

// How long the host waits for a stopped run to say so before it exits anyway.
constexpr std::chrono::seconds stop_report_limit{20};
// How long the calls still running at the end of the input are waited for.
constexpr std::chrono::seconds in_flight_limit{20};

// Shared by the host's threads; the reader may outlive run_headless_host when its input
// never ends, so it holds everything it touches.
struct Host : std::enable_shared_from_this<Host> {
    LinePrinter print;
    CommandContext context;

    std::mutex mutex;
    std::condition_variable changed;
    bool stop_asked = false;
    bool input_ended = false;
    bool closed = false; // no more calls once the host has stopped
    bool stopped_reported = false;
    // Calls dispatched and not answered yet: at the end of the input they are waited for.
    std::size_t in_flight = 0;

    // One call at a time, as on a window's main thread.
    std::mutex dispatch_mutex;

    void call(const std::string& command, nlohmann::json arguments, nlohmann::json id) {
        std::lock_guard lock(dispatch_mutex);
        {
            std::lock_guard state_lock(mutex);
            if (closed) return;
        }
        {
            std::lock_guard state_lock(mutex);
            ++in_flight;
        }
        // A call still running when the host has gone answers without counting.
        dispatch(context, command, std::move(arguments),
                 Reply([printer = print, id, self = weak_from_this()](Answer answer) {
                     printer(answer_line(id, answer.ok, answer.value));
                     if (auto host = self.lock()) host->answered();
                 }));
    }

    void answered() {
        std::lock_guard lock(mutex);
        if (in_flight > 0) --in_flight;
        changed.notify_all();
    }

    void read_calls(std::istream& input) {
        std::string line;
        while (std::getline(input, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto value = protocol::json::read_text(line);
            if (!value || !value->is_object() || !value->contains("cmd") ||
                !(*value)["cmd"].is_string()) {
                print(answer_line(nullptr, false,
                                  value ? std::string("a call is {\"id\":…,\"cmd\":…,\"args\":{…}}")
                                        : "not JSON: " + value.error().message()));
                continue;
            }
            nlohmann::json id = value->contains("id") ? (*value)["id"] : nlohmann::json();
            nlohmann::json arguments =
                value->contains("args") ? (*value)["args"] : nlohmann::json::object();
            call((*value)["cmd"].get<std::string>(), std::move(arguments), std::move(id));
        }
        std::lock_guard lock(mutex);
        input_ended = true;
        changed.notify_all();
    }
};

} // namespace

std::string answer_line(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
    return protocol::json::value_text(nlohmann::json{{"id", id}, {"ok", ok}, {"value", value}});
}

std::string event_line(const std::string& name, const nlohmann::json& payload) {
    return protocol::json::value_text(nlohmann::json{{"event", name}, {"payload", payload}});
}

int run_headless_host(const HeadlessOptions& options, std::istream& input, LinePrinter print,
                      std::function<void()> wait_for_stop) {
    auto host = std::make_shared<Host>();
    host->print = print;
    set_supervisor_timings(options.supervisor_timings);
    set_connection_timings(options.connection_timings);
    std::weak_ptr<Host> weak_host = host;
    set_window_sink([print, weak_host](const std::string& name, const nlohmann::json& payload) {
        print(event_line(name, payload));
        if (name != "qavo-status" || payload != "stopped") return;
        if (auto host = weak_host.lock()) {
            std::lock_guard lock(host->mutex);
            host->stopped_reported = true;
            host->changed.notify_all();
        }
    });

    auto state = std::make_shared<AppState>();
    host->context = CommandContext{state, nullptr};
    install_command_context(host->context);
    install_folder_lookup();
    start_consent_forwarding(state);

    if (options.start_arguments) host->call("start", *options.start_arguments, "start");

    std::thread([host, wait_for_stop = std::move(wait_for_stop)] {
        wait_for_stop();
        std::lock_guard lock(host->mutex);
        host->stop_asked = true;
        host->changed.notify_all();
    }).detach();

    // The input is read on its own thread so that a stop is not held up by a read that waits.
    std::thread reader([host, &input] { host->read_calls(input); });

    // The end of the input ends the run like a stop signal, once the calls it made are answered.
    {
        std::unique_lock lock(host->mutex);
        host->changed.wait(lock, [&] { return host->stop_asked || host->input_ended; });
        if (!host->stop_asked) {
            host->changed.wait_for(lock, in_flight_limit,
                                   [&] { return host->stop_asked || host->in_flight == 0; });
        }
    }
    const bool was_running = session_running(*state);
    host->call("stop", nlohmann::json::object(), "stop");
    if (was_running) {
        std::unique_lock lock(host->mutex);
        host->changed.wait_for(lock, stop_report_limit, [&] { return host->stopped_reported; });
    }
    bool input_ended = false;
    {
        std::lock_guard lock(host->mutex);
        host->closed = true;
        input_ended = host->input_ended;
    }
    // A reader still waiting for input (a terminal) is left behind; it makes no further calls.
    if (input_ended) {
        reader.join();
    } else {
        reader.detach();
    }
    // The forwarder ends once the channel's last sending end is gone.
    state->consent()->replace_channel(std::nullopt);
    set_window_sink(nullptr);
    install_command_context({});
    return 0;
}

} // namespace qv::desktop
