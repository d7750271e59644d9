// The rules that keep a service connection honest, apart from any socket or timer: when the
// multiplexer's writer pings, and when its reader gives up on a peer that has gone silent.
// Each rule set is a small state machine fed the current time and what just happened; it
// answers with what to do next. The multiplexer's tasks own the timers and the socket and only
// carry the answers out, so the rules can be driven on a made-up clock with no socket at all.
//
//   PingSchedule pings(timings.ping);
//   pings.resume(now, PingEvent::start);         // wait until now + 15 s
//   pings.resume(later, PingEvent::turn);        // send a ping, or wait until the next one
//
//   ReaderLiveness reader(timings);
//   reader.resume(now, ReaderEvent::start);      // arm the alarm at now + 45 s
//   reader.resume(now, ReaderEvent::traffic);    // nothing to do: the alarm re-checks lazily
//   reader.resume(when, ReaderEvent::alarm);     // wait on, or give the connection up
#pragma once

#include "runtime/clock.hpp"

#include <chrono>

namespace qv::protocol {

using runtime::Clock;

struct MuxTimings {
    // How often the writer pings; the first ping goes out one period after the start.
    std::chrono::milliseconds ping{15000};
    // How long the reader waits for any message before it gives the connection up.
    std::chrono::milliseconds silence{45000};
    // How long the reader waits for any message after a probe.
    std::chrono::milliseconds probe{6000};
    // How long a closing handshake may take before the socket is simply shut.
    std::chrono::milliseconds close{5000};
};

// ---- the writer's keep-alive pings ----

enum class PingEvent {
    start, // the writer begins
    turn,  // the writer looks whether a ping is due
};

struct PingAction {
    enum class Kind {
        send, // send an empty ping now
        wait, // no ping is due before `until`
    } kind = Kind::wait;
    Clock::time_point until{};

    friend bool operator==(const PingAction&, const PingAction&) = default;
};

class PingSchedule {
public:
    explicit PingSchedule(std::chrono::milliseconds period) : period_(period) {}

    [[nodiscard]] PingAction resume(Clock::time_point now, PingEvent event);

private:
    std::chrono::milliseconds period_;
    Clock::time_point next_{};
};

// ---- the reader's deadline ----

enum class ReaderEvent {
    start,   // the reader begins
    traffic, // a message of any kind arrived
    probe,   // the writer is about to send Ping "probe"
    pause,   // a plane is full: the reader stops reading until the session takes from it
    resume,  // the plane took the payload; the reader reads again
    alarm,   // the alarm armed by the last `wait` went off
    end,     // the reader has ended for a reason of its own
};

// Which limit ran out when the reader gives a connection up.
enum class SilenceLimit { silence, probe };

struct ReaderAction {
    enum class Kind {
        none,    // nothing to do; an armed alarm stays armed
        wait,    // (re)arm the alarm at `until`
        give_up, // the peer has been silent too long: end the reader
        done,    // the reader is over: cancel the alarm
    } kind = Kind::none;
    Clock::time_point until{};
    SilenceLimit limit = SilenceLimit::silence;

    friend bool operator==(const ReaderAction&, const ReaderAction&) = default;
};

// Every message moves the deadline to the silence limit from now; a probe pulls it in to the
// probe limit (never later than it already was). The deadline is checked only when the alarm
// goes off, so a message costs no timer operation. While the reader is paused on a full plane
// it reads nothing, and that wait is not the peer's silence: the alarm only re-arms, a probe
// waits for the resume, and the resume counts as traffic.
class ReaderLiveness {
public:
    explicit ReaderLiveness(MuxTimings timings) : timings_(timings) {}

    [[nodiscard]] ReaderAction resume(Clock::time_point now, ReaderEvent event);

    // Once true, the reader ends at its next step.
    bool gave_up() const { return gave_up_; }
    Clock::time_point deadline() const { return deadline_; }

private:
    ReaderAction arm(Clock::time_point when);
    ReaderAction pull_deadline_in(Clock::time_point now);

    MuxTimings timings_;
    Clock::time_point deadline_{};
    // When the armed alarm goes off; the alarm starts out unarmed at the clock's epoch.
    Clock::time_point alarm_{};
    // The deadline was last set by a probe rather than by a message.
    bool probe_limited_ = false;
    bool paused_ = false;
    bool probe_pending_ = false;
    bool gave_up_ = false;
    bool done_ = false;
};

} // namespace qv::protocol
