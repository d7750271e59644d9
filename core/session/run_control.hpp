// The user's hold on a running device session: the stop, pause and network-back signals that
// the shell's commands give and the supervisor obeys. Beside it, the process-wide settings
// every connection attempt reads: the connect timeout, the takeover flag and the notifier
// that tells a live session the network has come back.
#pragma once

#include "runtime/notify.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv::session {

// Shared by the shell (as its current run until `stop`), the run's supervisor and the run's
// status sink. All flags start clear; stop is never cleared, so a stopped run is never reused
// and each `start` makes a new one. Every call is safe from any thread.
class RunControl {
public:
    void request_stop() { stop_.exchange(true); }
    bool stop_requested() const { return stop_.load(); }

    void pause_session() { paused_.exchange(true); }
    void resume_session() { paused_.exchange(false); }
    bool is_paused() const { return paused_.load(); }

    // Sets the flag first, so a supervisor waiting between attempts tries again at once, then
    // wakes every running session so that it checks its connection.
    void signal_network_back();

    // Reads and clears the network-back flag in one step (the supervisor's side).
    bool take_network_back() { return network_back_.exchange(false); }

private:
    std::atomic<bool> paused_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> network_back_{false};
};

using RunControlPtr = std::shared_ptr<RunControl>;

[[nodiscard]] RunControlPtr run_control_new();

// Wakes the sessions that wait on it at the moment of the signal; it stores nothing for a
// session that starts waiting later. Made on first use.
[[nodiscard]] runtime::Notify& network_back_notify();

// How long one connection attempt may take to open, in seconds.
inline constexpr std::uint64_t default_connect_timeout_seconds = 15;
inline constexpr std::uint64_t min_connect_timeout_seconds = 5;
inline constexpr std::uint64_t max_connect_timeout_seconds = 600;

// Stores `seconds` held to 5..600; the next attempt uses it.
void set_connect_timeout(std::uint64_t seconds);
[[nodiscard]] std::uint64_t connect_timeout_seconds();

// The takeover flag: set when a supervisor starts, taken by the hello that goes out next, so
// only the first hello actually sent in a run asks the server to take the device over.
void set_takeover_flag();
[[nodiscard]] bool take_takeover_flag();

} // namespace qv::session
