#include "protocol/liveness.hpp"

namespace qv::protocol {

PingAction PingSchedule::resume(Clock::time_point now, PingEvent event) {
    switch (event) {
    case PingEvent::start:
        // The first ping goes out one period after the start.
        next_ = now + period_;
        break;
    case PingEvent::turn:
        if (now < next_) break;
        // A writer that fell behind (a long send) pings once, not once per missed period.
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        return {PingAction::Kind::send, {}};
    }
    return {PingAction::Kind::wait, next_};
}

ReaderAction ReaderLiveness::resume(Clock::time_point now, ReaderEvent event) {
    switch (event) {
    case ReaderEvent::start:
        deadline_ = now + timings_.silence;
        probe_limited_ = false;
        return arm(deadline_);
    case ReaderEvent::traffic:
        deadline_ = now + timings_.silence;
        probe_limited_ = false;
        return {};
    case ReaderEvent::probe:
        if (done_) return {};
        // A paused reader cannot see the answer to the probe; the probe counts from the resume.
        if (paused_) {
            probe_pending_ = true;
            return {};
        }
        return pull_deadline_in(now);
    case ReaderEvent::pause:
        paused_ = true;
        return {};
    case ReaderEvent::resume:
        paused_ = false;
        deadline_ = now + timings_.silence;
        probe_limited_ = false;
        if (!probe_pending_) return {};
        probe_pending_ = false;
        return pull_deadline_in(now);
    case ReaderEvent::alarm:
        if (done_) return {};
        if (paused_) return arm(now + timings_.silence);
        if (now < deadline_) return arm(deadline_);
        gave_up_ = true;
        return {ReaderAction::Kind::give_up, {},
                probe_limited_ ? SilenceLimit::probe : SilenceLimit::silence};
    case ReaderEvent::end:
        done_ = true;
        return {ReaderAction::Kind::done, {}, SilenceLimit::silence};
    }
    return {};
}

ReaderAction ReaderLiveness::arm(Clock::time_point when) {
    alarm_ = when;
    return {ReaderAction::Kind::wait, when, SilenceLimit::silence};
}

// Never later than the deadline already was. The alarm is moved only when it would go off
// too late; one that goes off early re-arms itself.
ReaderAction ReaderLiveness::pull_deadline_in(Clock::time_point now) {
    const auto probe_deadline = now + timings_.probe;
    if (probe_deadline < deadline_) {
        deadline_ = probe_deadline;
        probe_limited_ = true;
    }
    if (deadline_ < alarm_) return arm(deadline_);
    return {};
}

} // namespace qv::protocol
