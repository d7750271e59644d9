// The shell without its window: every line read is one command call, dispatched exactly as
// the page's invoke would be, and every event the shell emits is printed. qv-device runs it
// as a driver for tests and benchmarks.
//
//   in:  {"id":N,"cmd":"start","args":{...}}
//   out: {"id":N,"ok":true,"value":null}              the call's one answer
//        {"event":"qavo-status","payload":"online"}   every emitted event
//
// Output lines are compact JSON with keys in byte order. A line that is not such a call is
// answered {"id":null,"ok":false,"value":"<why>"}.
#pragma once

#include "core/session/supervisor.hpp"
#include "protocol/mux.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <istream>
#include <optional>
#include <string>

namespace qv::desktop {

struct HeadlessOptions {
    // Arguments of a `start` dispatched before the first line is read, if any.
    std::optional<nlohmann::json> start_arguments;
    session::SupervisorTimings supervisor_timings;
    protocol::MuxTimings connection_timings;
};

using LinePrinter = std::function<void(const std::string& line)>;

// Runs the host until a stop is asked or `input` ends: reads lines from `input` on a thread of
// its own; at the end of the input it waits (up to a limit) for the calls still unanswered.
// Then it stops a running session as the `stop` command does, waits for its "stopped" status
// (up to a limit) and returns the exit code. Needs a running
// Runtime. `wait_for_stop` blocks until the program is asked to end (a signal); it is called
// on its own thread.
int run_headless_host(const HeadlessOptions& options, std::istream& input, LinePrinter print,
                      std::function<void()> wait_for_stop);

// The output line of one answer and of one event.
[[nodiscard]] std::string answer_line(const nlohmann::json& id, bool ok, const nlohmann::json& value);
[[nodiscard]] std::string event_line(const std::string& name, const nlohmann::json& payload);

} // namespace qv::desktop
