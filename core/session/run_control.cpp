#include "core/session/run_control.hpp"

#include <algorithm>

namespace qv::session {

namespace {

std::atomic<std::uint64_t> connect_timeout{default_connect_timeout_seconds};
std::atomic<bool> takeover{false};

} // namespace

void RunControl::signal_network_back() {
    network_back_.exchange(true);
    network_back_notify().notify_waiters();
}

RunControlPtr run_control_new() { return std::make_shared<RunControl>(); }

runtime::Notify& network_back_notify() {
    // Never destroyed: sessions on the runtime thread may still hold a wait on it at exit.
    static runtime::Notify* notify = new runtime::Notify();
    return *notify;
}

void set_connect_timeout(std::uint64_t seconds) {
    connect_timeout.exchange(
        std::clamp(seconds, min_connect_timeout_seconds, max_connect_timeout_seconds));
}

std::uint64_t connect_timeout_seconds() { return connect_timeout.load(); }

void set_takeover_flag() { takeover.exchange(true); }

bool take_takeover_flag() { return takeover.exchange(false); }

} // namespace qv::session
