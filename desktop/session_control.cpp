#include "desktop/session_control.hpp"

#include "runtime/runtime.hpp"
#include "core/session/key_store.hpp"
#include "core/session/login.hpp"
#include "core/session/pinned_cert.hpp"
#include "core/session/run_control.hpp"
#include "base/utf8.hpp"
#include "desktop/app_state.hpp"
#include "desktop/command_table.hpp"
#include "desktop/status_router.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::desktop {

namespace {

std::mutex launcher_mutex;
SessionLauncher session_launcher;
session::SupervisorTimings supervisor_timings;
protocol::MuxTimings connection_timings;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> user_database_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

// The run's whole life: the supervisor with a sink that routes its lines to the front end.
boost::asio::awaitable<void> run_session_task(std::shared_ptr<const AppState> state,
                                              session::RunControlPtr run,
                                              session::SessionFactory factory,
                                              session::SupervisorTimings timings) {
    session::StatusSink sink = make_status_sink(std::move(state), run);
    co_await session::supervise(std::move(run), std::move(sink), std::move(factory), timings);
}

// Every attempt of a run is one device session with the run's settings.
session::SessionFactory device_session_factory(const SessionSettings& settings,
                                               protocol::MuxTimings timings) {
    // The program's one consent policy: without it nobody could be asked and every write and
    // command would be refused.
    session::SessionSettings session_settings{settings.url, settings.invite, settings.root.string(),
                                              settings.consent};
    return [session_settings, timings](session::StatusSink sink) {
        return session::device_session(session_settings, std::move(sink), timings);
    };
}

std::string trimmed(std::string_view text) { return std::string(base::trim_white_space(text)); }

} // namespace

void set_session_launcher(SessionLauncher launcher) {
    std::lock_guard lock(launcher_mutex);
    session_launcher = std::move(launcher);
}

void set_supervisor_timings(session::SupervisorTimings timings) {
    std::lock_guard lock(launcher_mutex);
    supervisor_timings = timings;
}

void set_connection_timings(protocol::MuxTimings timings) {
    std::lock_guard lock(launcher_mutex);
    connection_timings = timings;
}

HomeSources home_sources_of_this_process() {
    return HomeSources{environment("HOME"), user_database_home(), environment("TMPDIR")};
}

std::filesystem::path default_device_root(const HomeSources& sources) {
    if (sources.home_variable && !sources.home_variable->empty()) {
        return std::filesystem::path(*sources.home_variable) / "QV Rozaz";
    }
    if (sources.user_home && !sources.user_home->empty()) {
        return std::filesystem::path(*sources.user_home) / "QV Rozaz";
    }
    // TMPDIR "when set"; an empty value would make a relative folder, so it counts as unset.
    const std::string temp =
        sources.temp_variable && !sources.temp_variable->empty() ? *sources.temp_variable : "/tmp";
    return std::filesystem::path(temp) / "qavo-cloud";
}

Result<void> start_session(const std::shared_ptr<AppState>& state, const StartRequest& request) {
    // The settings first: they hold even when the start itself is refused below.
    session::set_cert_pin(trimmed(request.pin));
    session::set_key_profile(request.profile.value_or(""));
    if (request.wait) session::set_connect_timeout(*request.wait);

    if (auto current = state->current_run(); current && !current->stop_requested()) {
        return fail("already running — stop first");
    }

    std::optional<std::string> invite;
    if (std::string text = trimmed(request.invite); !text.empty()) invite = std::move(text);

    std::string root_text = trimmed(request.root);
    const std::filesystem::path root = root_text.empty()
                                           ? default_device_root(home_sources_of_this_process())
                                           : std::filesystem::path(root_text);
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return fail("create root: " + error.message());
    std::filesystem::path canonical = std::filesystem::canonical(root, error);
    if (error) return fail("canonicalize root: " + error.message());

    runtime::Runtime* runtime = runtime::Runtime::current();
    if (runtime == nullptr) return fail("the asynchronous runtime is not running");

    SessionSettings settings{request.url, std::move(invite), std::move(canonical), state->consent()};
    session::SessionFactory factory;
    session::SupervisorTimings timings;
    {
        std::lock_guard lock(launcher_mutex);
        factory = session_launcher ? session_launcher(settings)
                                    : device_session_factory(settings, connection_timings);
        timings = supervisor_timings;
    }

    session::RunControlPtr run = session::run_control_new();
    (void)state->replace_run(run);
    runtime::spawn_reporting(runtime->executor(),
                             run_session_task(state, run, std::move(factory), timings),
                             "device session");
    return {};
}

void stop_session(AppState& state) {
    if (auto run = state.replace_run(nullptr)) run->request_stop();
}

void pause_session(AppState& state) {
    if (auto run = state.current_run()) run->pause_session();
}

void resume_session(AppState& state) {
    if (auto run = state.current_run()) run->resume_session();
}

bool session_running(const AppState& state) {
    auto run = state.current_run();
    return run && !run->stop_requested();
}

void signal_network_back(AppState& state) {
    if (auto run = state.current_run()) run->signal_network_back();
}

std::vector<CommandRow> session_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command(
        "start",
        std::tuple{args::Text{"url"}, args::Text{"invite"}, args::Text{"root"}, args::Text{"pin"},
                   args::OptionalCount{"wait"}, args::OptionalText{"profile"}},
        [](const CommandContext& context, std::string url, std::string invite, std::string root,
           std::string pin, std::optional<std::uint64_t> wait,
           std::optional<std::string> profile) -> CommandResult {
            StartRequest request{std::move(url), std::move(invite), std::move(root),
                                 std::move(pin), wait, std::move(profile)};
            if (auto started = start_session(context.state, request); !started) {
                return std::unexpected(started.error().message());
            }
            return nullptr;
        }));
    rows.push_back(sync_command("stop", std::tuple{}, [](const CommandContext& context) -> CommandResult {
        stop_session(*context.state);
        return nullptr;
    }));
    rows.push_back(sync_command("pause", std::tuple{}, [](const CommandContext& context) -> CommandResult {
        pause_session(*context.state);
        return nullptr;
    }));
    rows.push_back(sync_command("resume", std::tuple{}, [](const CommandContext& context) -> CommandResult {
        resume_session(*context.state);
        return nullptr;
    }));
    rows.push_back(sync_command("is_running", std::tuple{},
                                [](const CommandContext& context) -> CommandResult {
                                    return session_running(*context.state);
                                }));
    rows.push_back(sync_command("network_back", std::tuple{},
                                [](const CommandContext& context) -> CommandResult {
                                    signal_network_back(*context.state);
                                    return nullptr;
                                }));
    return rows;
}

} // namespace qv::desktop
