// The commands that run the device's connection: start, stop, pause, resume, is_running and
// network_back. `start` applies the connection settings, makes the device root, makes the
// run's RunControl and starts the session task, which runs the supervisor with a status sink
// that routes every line to the front end.
#pragma once

#include "base/error.hpp"
#include "core/session/consent_policy.hpp"
#include "core/session/supervisor.hpp"
#include "protocol/mux.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::desktop {

class AppState;

// What one run connects with.
struct SessionSettings {
    std::string url;                   // as the front end gave it, not trimmed
    std::optional<std::string> invite; // trimmed, none when blank
    std::filesystem::path root;        // canonical
    session::ConsentPolicyPtr consent;
};

// Makes the session attempts of one run. By default each attempt is the device session
// against the server; tests install a stand-in (nothing restores the default).
using SessionLauncher = std::function<session::SessionFactory(const SessionSettings&)>;

void set_session_launcher(SessionLauncher launcher);

// The timings every new run uses: the supervisor's steps and the connection's keep-alive and
// silence limits (tests and the headless driver shorten them).
void set_supervisor_timings(session::SupervisorTimings timings);
void set_connection_timings(protocol::MuxTimings timings);

// Where the default device root comes from, so each source can be tested on its own.
struct HomeSources {
    std::optional<std::string> home_variable;   // HOME
    std::optional<std::string> user_home;       // the user's entry in the user database
    std::optional<std::string> temp_variable;   // TMPDIR
};

[[nodiscard]] HomeSources home_sources_of_this_process();

// "QV Rozaz" in the home folder (HOME when set and not empty, else the user database's home);
// without either, "qavo-cloud" in the temporary folder (TMPDIR when set, else /tmp).
[[nodiscard]] std::filesystem::path default_device_root(const HomeSources& sources);

struct StartRequest {
    std::string url;
    std::string invite;
    std::string root;
    std::string pin;
    std::optional<std::uint64_t> wait;
    std::optional<std::string> profile;
};

// The body of `start`. Pin, profile and wait take effect even when a later step fails.
[[nodiscard]] Result<void> start_session(const std::shared_ptr<AppState>& state,
                                         const StartRequest& request);

void stop_session(AppState& state);
void pause_session(AppState& state);
void resume_session(AppState& state);
[[nodiscard]] bool session_running(const AppState& state);
void signal_network_back(AppState& state);

} // namespace qv::desktop
