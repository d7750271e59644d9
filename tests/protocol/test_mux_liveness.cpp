// The multiplexer's liveness rules on a made-up clock: each case is a script of events at
// given milliseconds after the start and the action the rules must answer with. The real
// connection tests in test_mux.cpp keep one case per rule against the Python peer.
#include "protocol/liveness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::protocol {
namespace {

using namespace std::chrono_literals;

// Puts the script's start a thousand hours past the clock's epoch, so no scripted time coincides
// with a default-constructed time point.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

Clock::time_point at(long ms) { return t0 + std::chrono::milliseconds(ms); }

// The inverse of at(): expected texts carry the same milliseconds as the scripts. The cast drops a
// fraction of a millisecond.
std::string ms_after_start(Clock::time_point when) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(when - t0).count());
}

// The until time is read only when the action is not a send, so a send is compared without any
// time.
std::string describe(const PingAction& action) {
    if (action.kind == PingAction::Kind::send) return "send";
    return "wait " + ms_after_start(action.until);
}

std::string describe(const ReaderAction& action) {
    switch (action.kind) {
    case ReaderAction::Kind::none:
        return "none";
    case ReaderAction::Kind::wait:
        return "wait " + ms_after_start(action.until);
    case ReaderAction::Kind::give_up:
        // The limit that ran out is part of the text, so giving up at the right moment for the
        // wrong reason still fails a case.
        return action.limit == SilenceLimit::probe ? "give up: probe" : "give up: silence";
    case ReaderAction::Kind::done:
        return "done";
    }
    // Reached only if kind holds a value outside the four above; the text matches no expectation,
    // so the step fails.
    return "?";
}

// One call to the schedule. The steps of a case run in order on one object, so an expected answer
// depends on the steps before it.
struct PingStep {
    long at;
    PingEvent event;
    std::string expected;
};

struct PingCase {
    const char* name;
    std::vector<PingStep> steps;
};

TEST(MuxLiveness, the_ping_schedule) {
    using enum PingEvent;
    // The period is 15000 ms. A turn at 15500 still leaves the next ping due at 30000, so the turn
    // at 31000 sends and the wait after it is 45000. A turn at 100000 sends once for all the
    // periods missed, and the next ping is due at 100000 + 15000 = 115000.
    const PingCase cases[] = {
        {"the first ping is due one period after the start, then one every period",
         {{0, start, "wait 15000"},
          {0, turn, "wait 15000"},
          {14999, turn, "wait 15000"},
          {15000, turn, "send"},
          {15000, turn, "wait 30000"},
          {30000, turn, "send"},
          {45000, turn, "send"},
          {45001, turn, "wait 60000"}}},
        {"a writer a little late keeps the grid of periods",
         {{0, start, "wait 15000"}, {15500, turn, "send"}, {31000, turn, "send"},
          {31000, turn, "wait 45000"}}},
        {"a writer that fell behind by periods pings once and counts from then",
         {{0, start, "wait 15000"}, {100000, turn, "send"}, {100001, turn, "wait 115000"},
          {115000, turn, "send"}}},
    };
    for (const PingCase& script : cases) {
        SCOPED_TRACE(script.name);
        // A new schedule for each script, so no due time carries over from the case before.
        PingSchedule pings(15s);
        for (const PingStep& step : script.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at));
            EXPECT_EQ(describe(pings.resume(at(step.at), step.event)), step.expected);
        }
    }
}

struct ReaderStep {
    long at;
    ReaderEvent event;
    std::string expected;
};

struct ReaderCase {
    const char* name;
    MuxTimings timings;
    std::vector<ReaderStep> steps;
};

TEST(MuxLiveness, the_reader_deadline) {
    using enum ReaderEvent;
    // The scripts rest on these defaults: a silence limit of 45000 ms and a probe limit of 6000
    // ms, as in a probe at 2000 answered with a wait until 8000. Changing a default means working
    // out the expected times again.
    const MuxTimings standard{};
    // Traffic moves the deadline but leaves the armed alarm alone, hence "none"; the alarm then
    // fires early and is armed again. A new wait comes at once only when the deadline gets nearer
    // than the alarm. In the last pause case the alarm stands at 90000, and the resume at 50000
    // starts the probe limit, so it answers with a wait until 56000.
    const ReaderCase cases[] = {
        {"a peer that answers nothing is given up the silence limit after its last message",
         standard,
         {{0, start, "wait 45000"},
          {10000, traffic, "none"},
          {45000, alarm, "wait 55000"}, // early: re-armed at the deadline that traffic moved
          {55000, alarm, "give up: silence"}}},
        {"answered pings keep a quiet connection alive for ever",
         standard,
         {{0, start, "wait 45000"},
          {15000, traffic, "none"},
          {30000, traffic, "none"},
          {45000, alarm, "wait 75000"},
          {45000, traffic, "none"},
          {60000, traffic, "none"},
          {75000, alarm, "wait 105000"},
          {90000, traffic, "none"},
          {105000, alarm, "wait 135000"}}},
        {"a probe on a silent connection ends it after the probe limit, not the silence limit",
         standard,
         {{0, start, "wait 45000"},
          {1000, traffic, "none"},
          {2000, probe, "wait 8000"},
          {8000, alarm, "give up: probe"}}},
        {"the pong to a probe puts the deadline back at the silence limit",
         standard,
         {{0, start, "wait 45000"},
          {2000, probe, "wait 8000"},
          {2050, traffic, "none"},
          {8000, alarm, "wait 47050"},
          {47050, alarm, "give up: silence"}}},
        {"a second probe before the first one's limit keeps the nearer deadline",
         standard,
         {{0, start, "wait 45000"},
          {2000, probe, "wait 8000"},
          {4000, probe, "none"},
          {8000, alarm, "give up: probe"}}},
        {"a probe never extends a deadline nearer than the probe limit",
         standard,
         {{0, start, "wait 45000"}, {42000, probe, "none"}, {45000, alarm, "give up: silence"}}},
        {"a probe longer than the silence limit changes nothing",
         {.ping = 60s, .silence = 500ms, .probe = 60s},
         {{0, start, "wait 500"}, {10, probe, "none"}, {500, alarm, "give up: silence"}}},
        {"a long wait on a full plane does not count as silence",
         standard,
         {{0, start, "wait 45000"},
          {1000, traffic, "none"},
          {1000, pause, "none"},
          {45000, alarm, "wait 90000"},
          {90000, alarm, "wait 135000"},
          {100000, resume, "none"}, // the resume counts as traffic
          {135000, alarm, "wait 145000"},
          {145000, alarm, "give up: silence"}}},
        {"a probe during a pause counts from the resume",
         standard,
         {{0, start, "wait 45000"},
          {1000, pause, "none"},
          {2000, probe, "none"},
          {45000, alarm, "wait 90000"},
          {50000, resume, "wait 56000"},
          {56000, alarm, "give up: probe"}}},
        {"a reader that has ended arms nothing and gives nothing up",
         standard,
         {{0, start, "wait 45000"},
          {1000, end, "done"},
          {2000, probe, "none"},
          {45000, alarm, "none"}}},
    };
    for (const ReaderCase& script : cases) {
        SCOPED_TRACE(script.name);
        // Deadlines, pauses and the ended state live in this object, so each script needs its own.
        ReaderLiveness reader(script.timings);
        for (const ReaderStep& step : script.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at));
            const ReaderAction action = reader.resume(at(step.at), step.event);
            EXPECT_EQ(describe(action), step.expected);
            // Checked after every step, not just at the end: the flag must stay false through
            // waits, pauses and a normal end, and turn true on the very step that gives up.
            EXPECT_EQ(reader.gave_up(), step.expected.starts_with("give up"));
        }
    }
}

} // namespace
} // namespace qv::protocol
