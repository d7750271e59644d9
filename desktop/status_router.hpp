// Turns each line the device session reports into one front-end event, chosen by the line's
// prefix. The "status:", "member:" and "endpoint:" lines of a run that is no longer the
// shell's current one are dropped, so a stopped run cannot overwrite the new run's state.
#pragma once

#include "core/session/run_control.hpp"
#include "core/session/status_sink.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qv::desktop {

class AppState;

// Where one line goes: the event name, the payload (a view into the line), and whether the
// stale-run rule applies to it.
struct RoutedLine {
    std::string_view event;
    std::string_view payload;
    bool only_from_current_run = false;
};

// The routing table: prefixes compared byte for byte, case-sensitive; any other line is a
// "qavo-log" event carrying the whole line. "update:{" keeps its "{" in the payload.
[[nodiscard]] RoutedLine route_status_line(std::string_view line);

// Routes `line` of the run `own_run` and emits its event, unless the stale rule drops it.
void deliver_status_line(const AppState& state, const session::RunControlPtr& own_run,
                         const std::string& line);

// The status sink of one run: it keeps the state and its own handle of the run.
[[nodiscard]] session::StatusSink make_status_sink(std::shared_ptr<const AppState> state,
                                                   session::RunControlPtr own_run);

} // namespace qv::desktop
