#include "desktop/status_router.hpp"

#include "desktop/app_state.hpp"
#include "desktop/event_emitter.hpp"

#include <array>
#include <utility>

namespace qv::desktop {

namespace {

struct Route {
    std::string_view prefix;
    std::string_view event;
    bool only_from_current_run;
};

constexpr std::array<Route, 7> routes = {{
    {"status:", "qavo-status", true},
    {"member:", "qavo-member", true},
    {"endpoint:", "qavo-endpoint", true},
    {"usage:", "qavo-usage", false},
    {"chat:", "qavo-chat", false},
    {"activity:", "qavo-activity", false},
    {"policy:", "qavo-policy", false},
}};

constexpr std::string_view update_prefix = "update:{";

} // namespace

RoutedLine route_status_line(std::string_view line) {
    for (const auto& route : routes) {
        if (line.starts_with(route.prefix)) {
            return RoutedLine{route.event, line.substr(route.prefix.size()),
                              route.only_from_current_run};
        }
    }
    if (line.starts_with(update_prefix)) {
        // The payload is the JSON object itself, from its opening brace.
        return RoutedLine{"qavo-update", line.substr(update_prefix.size() - 1), false};
    }
    return RoutedLine{"qavo-log", line, false};
}

void deliver_status_line(const AppState& state, const session::RunControlPtr& own_run,
                         const std::string& line) {
    const RoutedLine routed = route_status_line(line);
    if (routed.only_from_current_run) {
        // Compared by identity: a new run is a new RunControl, whatever its flags say.
        const session::RunControlPtr current = state.current_run();
        if (current && current != own_run) return;
    }
    emit_event(routed.event, routed.payload);
}

session::StatusSink make_status_sink(std::shared_ptr<const AppState> state,
                                     session::RunControlPtr own_run) {
    return [state = std::move(state), own_run = std::move(own_run)](std::string line) {
        deliver_status_line(*state, own_run, line);
    };
}

} // namespace qv::desktop
