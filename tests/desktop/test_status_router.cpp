/*
 * Checks how a line of status text from a run becomes a named front-end event, and which lines a
 * run may still send once another has taken its place. The first test gives lines to the routing
 * function alone and compares event and payload. The second makes sinks that are each tied to one
 * run and to the shared state, changes the current run between lines, and compares the recorded
 * events in order.
 */
#include "core/session/run_control.hpp"
#include "desktop/app_state.hpp"
#include "desktop/status_router.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

using qv::test::RecordedEvent;

// A known prefix is cut off and the rest becomes the payload, even when it is empty: "status:"
// gives "qavo-status" with "". Matching is case-sensitive and starts at the first character, so
// "Status:online" and " status:online" go to the log. A line sent to the log keeps its whole text,
// prefix included.
TEST(StatusRouter, routes_each_prefix_to_its_event) {
    struct Case {
        std::string line;
        std::string event;
        std::string payload;
    };
    // The update prefix counts only when a brace follows it: "update:{" is routed with payload
    // "{", while "update:" and "update: notice ignored" are log lines. The payload is not parsed
    // here, since a lone brace is accepted.
    const std::vector<Case> cases = {
        {"status:online", "qavo-status", "online"},
        {"status:", "qavo-status", ""},
        {"status:error|could not reach the server within 15 s", "qavo-status",
         "error|could not reach the server within 15 s"},
        {R"(member:{"name":"Ana"})", "qavo-member", R"({"name":"Ana"})"},
        {R"(endpoint:{"url":"wss://a","pin":null})", "qavo-endpoint", R"({"url":"wss://a","pin":null})"},
        {"usage:{}", "qavo-usage", "{}"},
        {"chat:", "qavo-chat", ""},
        {R"(chat:{"t":"event"})", "qavo-chat", R"({"t":"event"})"},
        {"activity:{}", "qavo-activity", "{}"},
        {R"(policy:{"network":false})", "qavo-policy", R"({"network":false})"},
        {"update:{", "qavo-update", "{"},
        {R"(update:{"version":"0.2.0"})", "qavo-update", R"({"version":"0.2.0"})"},
        {"update:", "qavo-log", "update:"},
        {"update: notice ignored: bad signature", "qavo-log", "update: notice ignored: bad signature"},
        {"Status:online", "qavo-log", "Status:online"},
        {"CHAT:{}", "qavo-log", "CHAT:{}"},
        {"chat", "qavo-log", "chat"},
        {"stat", "qavo-log", "stat"},
        {"", "qavo-log", ""},
        {"device: <- tools/call (id 7)", "qavo-log", "device: <- tools/call (id 7)"},
        {" status:online", "qavo-log", " status:online"},
    };
    for (const auto& c : cases) {
        auto routed = qv::desktop::route_status_line(c.line);
        EXPECT_EQ(routed.event, c.event) << c.line;
        EXPECT_EQ(routed.payload, c.payload) << c.line;
    }
    // The flag marks lines that describe the state of a run. Such a line from a replaced run would
    // overwrite what the front end shows for the new one, whereas chat lines are wanted however
    // late they come.
    EXPECT_TRUE(qv::desktop::route_status_line("status:x").only_from_current_run);
    EXPECT_TRUE(qv::desktop::route_status_line("member:x").only_from_current_run);
    EXPECT_TRUE(qv::desktop::route_status_line("endpoint:x").only_from_current_run);
    EXPECT_FALSE(qv::desktop::route_status_line("chat:x").only_from_current_run);
}

TEST(StatusRouter, a_stopped_run_keeps_its_chat_lines_but_loses_its_state_lines_to_a_new_run) {
    qv::test::EventRecorder window;
    auto state = std::make_shared<qv::desktop::AppState>();
    auto old_run = qv::session::run_control_new();
    (void)state->replace_run(old_run);
    // The sink is tied to old_run, but the current run is looked up in the state as each line
    // arrives. That is why the same sink can pass "stopped" now and drop it later.
    auto old_sink = qv::desktop::make_status_sink(state, old_run);

    old_sink("status:online");
    // stop: the run is taken out; the old run's last word still reaches the front end.
    (void)state->replace_run(nullptr);
    old_run->request_stop();
    old_sink("status:stopped");

    // start: a new run is current; the old run's state lines are dropped, its chat lines kept.
    auto new_run = qv::session::run_control_new();
    (void)state->replace_run(new_run);
    auto new_sink = qv::desktop::make_status_sink(state, new_run);
    old_sink("status:stopped");
    old_sink(R"(member:{"name":"old"})");
    old_sink(R"(endpoint:{"url":"wss://old","pin":null})");
    old_sink(R"(chat:{"t":"sessions"})");
    old_sink("device: late log");
    new_sink("status:connecting");

    // Of the five lines the old sink sends after the new run starts, only the chat and the log
    // line get through. The single "stopped" is the one sent while no run was current.
    EXPECT_EQ(window.events(), (std::vector<RecordedEvent>{
                                   {"qavo-status", "online"},
                                   {"qavo-status", "stopped"},
                                   {"qavo-chat", R"({"t":"sessions"})"},
                                   {"qavo-log", "device: late log"},
                                   {"qavo-status", "connecting"},
                               }));
}
