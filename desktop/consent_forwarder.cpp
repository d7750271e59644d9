/*
 * Carries a tool call's question to the page and the owner's reply back to the tool call.
 * start_consent_forwarding makes a channel, hands its sender to the consent policy and spawns the
 * forwarder, which loops over the receiver. A question's reply slot goes into the shared
 * PendingConsents table under a fresh id; the page sends that id back through consent_reply, which
 * looks in the same table, while a spawned timer clears entries left unanswered. The two row
 * builders supply the command table with that reply and the owner's settings.
 */
#include "desktop/consent_forwarder.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "core/tools/device_switches.hpp"
#include "core/tools/network_switch.hpp"
#include "core/tools/project_folders.hpp"
#include "desktop/app_state.hpp"
#include "desktop/command_table.hpp"
#include "desktop/event_emitter.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qv::desktop {

namespace {

// Forgets a question once its tool call can no longer be waiting for it, so an unanswered
// question (a page that went away) does not stay in the table for the rest of the run.
boost::asio::awaitable<void> forget_after(std::shared_ptr<PendingConsents> pending,
                                          std::uint64_t id, runtime::Clock::duration wait) {
    // The entry is dropped only when sleep_for reports true; on false the table is left alone.
    const bool waited = co_await runtime::sleep_for(wait);
    if (waited) pending->forget(id);
    co_return;
}

} // namespace

boost::asio::awaitable<void> consent_forwarder(session::ConsentReceiver questions,
                                               std::shared_ptr<PendingConsents> pending,
                                               runtime::Clock::duration wait) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The counter lives in this coroutine and is raised before use, so the first question gets id
    // 1, the next id 2, and no id repeats while the loop runs.
    std::uint64_t counter = 0;
    for (;;) {
        auto question = co_await questions.receive();
        if (!question) co_return;
        const std::uint64_t id = ++counter;
        // The slot must be in the table before the event goes out, since a page may answer as soon
        // as it sees the id. Moving the reply leaves summary and tool intact for the event below.
        pending->insert(id, std::move(question->reply));
        // The timer runs as a task of its own; awaiting it here would hold back the next question
        // for the whole wait.
        runtime::spawn_reporting(executor, forget_after(pending, id, wait), "consent question");
        emit_event("qavo-consent", nlohmann::json{{"id", id},
                                                  {"summary", std::move(question->summary)},
                                                  {"tool", std::move(question->tool)}});
    }
}

void start_consent_forwarding(const std::shared_ptr<AppState>& state) {
    auto [sender, receiver] = runtime::make_unbounded_channel<session::ConsentRequest>();
    state->consent()->replace_channel(std::move(sender));
    runtime::Runtime* runtime = runtime::Runtime::current();
    // Without a runtime nothing is spawned, and the receiver is destroyed when this function
    // returns.
    if (runtime == nullptr) return;
    // The policy's wait is read once, here, so one duration serves the questions of this
    // forwarder's whole run.
    runtime::spawn_reporting(runtime->executor(),
                             consent_forwarder(std::move(receiver), state->pending_consents_handle(),
                                               state->consent()->wait()),
                             "consent forwarder");
}

std::vector<CommandRow> consent_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("consent_reply", std::tuple{args::Count{"id"}, args::Flag{"allow"}},
                                [](const CommandContext& context, std::uint64_t id,
                                   bool allow) -> CommandResult {
                                    context.state->pending_consents().answer(id, allow);
                                    return nullptr;
                                }));
    rows.push_back(sync_command(
        "set_consent", std::tuple{args::Text{"mode"}},
        [](const CommandContext& context, std::string mode) -> CommandResult {
            // Parsing comes first, so an unknown mode is rejected with its text in the message and
            // the current mode stays as it was.
            auto parsed = session::parse_consent_mode(mode);
            if (!parsed) return std::unexpected("unknown permission mode " + mode);
            context.state->consent()->set_mode(*parsed);
            return nullptr;
        }));
    rows.push_back(sync_command("set_consent_deny", std::tuple{args::Flag{"on"}},
                                [](const CommandContext& context, bool on) -> CommandResult {
                                    context.state->consent()->set_deny(on);
                                    return nullptr;
                                }));
    rows.push_back(sync_command("set_keep_running", std::tuple{args::Flag{"on"}},
                                [](const CommandContext& context, bool on) -> CommandResult {
                                    context.state->set_keep_running(on);
                                    return nullptr;
                                }));
    rows.push_back(sync_command("set_folders", std::tuple{args::TextList{"folders"}},
                                [](const CommandContext&, std::vector<std::string> folders) -> CommandResult {
                                    tools::set_allowed_folders(folders);
                                    return nullptr;
                                }));
    return rows;
}

// These rows ignore their context: the switches are reached through functions in tools, not
// through AppState.
std::vector<CommandRow> switch_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("set_writes_in_folder", std::tuple{args::Flag{"on"}},
                                [](const CommandContext&, bool on) -> CommandResult {
                                    tools::set_write_switch(on);
                                    return nullptr;
                                }));
    rows.push_back(sync_command("set_network", std::tuple{args::Flag{"allowed"}},
                                [](const CommandContext&, bool allowed) -> CommandResult {
                                    tools::set_network_switch(allowed);
                                    return nullptr;
                                }));
    // The previous value that exchange hands back is not reported; the page gets null as with the
    // other switches.
    rows.push_back(sync_command("set_hooks", std::tuple{args::Flag{"on"}},
                                [](const CommandContext&, bool on) -> CommandResult {
                                    (void)tools::device_switches().hooks.exchange(on);
                                    return nullptr;
                                }));
    return rows;
}

} // namespace qv::desktop
