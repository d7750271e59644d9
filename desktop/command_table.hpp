// The rows of the command table. One row per command: its name, whether it runs at once on
// the calling thread or as a task on the runtime, its arguments in the order they are taken,
// and its body. Each group of commands lives in its own file and hands its rows to the table
// through its *_command_rows() function; command_rows() in dispatcher.cpp joins the groups in
// table order. A later command is one more row in its group's file.
//
//   sync_command("set_hooks", std::tuple{args::Flag{"on"}},
//                [](const CommandContext&, bool on) -> CommandResult { ...; return nullptr; });
//
// A body answers a CommandResult: the JSON value of its answer, or the error text that rejects
// the call. The arguments are taken one after another; the first refusal ends the call before
// the body runs.
#pragma once

#include "desktop/command_args.hpp"
#include "desktop/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qv::desktop {

// Not a qv::Result: a refusal reaches the page as one bare JSON string, with no context chain to
// keep, and most bodies build their refusal texts in place.
using CommandResult = std::expected<nlohmann::json, std::string>;

enum class RunKind { at_once, task };

struct CommandRow {
    std::string_view name;
    RunKind run = RunKind::at_once;
    // Takes the arguments, runs the body and answers. For RunKind::task this runs inside the
    // command's own task, so the argument refusals too are answered from the task.
    std::function<boost::asio::awaitable<void>(CommandContext, std::string, nlohmann::json, Reply)> task;
    std::function<void(const CommandContext&, std::string_view, const nlohmann::json&, Reply&)> at_once;
};

void answer_with(Reply& reply, CommandResult result);

// Runs one row for one call: a synchronous row answers before this returns; a task row is
// moved into a new task on the runtime before any argument is read. The dispatcher calls this
// for the row that the name selects.
void invoke_row(const CommandRow& row, const CommandContext& context, std::string_view command,
                nlohmann::json arguments, Reply& reply);

namespace detail {

// Takes every argument in order into `values`; the first refusal is returned and the later
// arguments are not looked at.
template <typename... Kinds, std::size_t... Index>
std::optional<ArgumentRefusal> take_all(const std::tuple<Kinds...>& kinds,
                                        std::tuple<std::optional<typename Kinds::value_type>...>& values,
                                        const nlohmann::json& arguments, std::string_view command,
                                        std::index_sequence<Index...>) {
    std::optional<ArgumentRefusal> refusal;
    auto take_one = [&](const auto& kind, auto& slot) {
        if (refusal) return;
        auto taken = kind.take(arguments, command);
        if (!taken) {
            refusal = std::move(taken.error());
        } else {
            slot.emplace(std::move(*taken));
        }
    };
    (take_one(std::get<Index>(kinds), std::get<Index>(values)), ...);
    (void)take_one; // a command without arguments takes none
    return refusal;
}

template <typename... Kinds>
struct TakenArguments {
    std::tuple<std::optional<typename Kinds::value_type>...> values;
    std::optional<ArgumentRefusal> refusal;
};

template <typename... Kinds>
TakenArguments<Kinds...> take_arguments(const std::tuple<Kinds...>& kinds,
                                        const nlohmann::json& arguments, std::string_view command) {
    TakenArguments<Kinds...> taken;
    taken.refusal = take_all(kinds, taken.values, arguments, command,
                             std::index_sequence_for<Kinds...>{});
    return taken;
}

template <typename Body, typename Values, std::size_t... Index>
decltype(auto) call_with(Body& body, const CommandContext& context, Values& values,
                         std::index_sequence<Index...>) {
    return body(context, std::move(*std::get<Index>(values))...);
}

} // namespace detail

// A command whose body runs inside the dispatcher call and answers before it returns.
template <typename... Kinds, typename Body>
CommandRow sync_command(std::string_view name, std::tuple<Kinds...> kinds, Body body) {
    CommandRow row;
    row.name = name;
    row.run = RunKind::at_once;
    row.at_once = [kinds, body](const CommandContext& context, std::string_view command,
                                const nlohmann::json& arguments, Reply& reply) mutable {
        auto taken = detail::take_arguments(kinds, arguments, command);
        if (taken.refusal) {
            reply.reject(std::move(*taken.refusal));
            return;
        }
        answer_with(reply, detail::call_with(body, context, taken.values,
                                             std::index_sequence_for<Kinds...>{}));
    };
    return row;
}

// A command moved into its own task on the runtime; the body is a coroutine that answers a
// CommandResult when it ends.
template <typename... Kinds, typename Body>
CommandRow async_command(std::string_view name, std::tuple<Kinds...> kinds, Body body) {
    CommandRow row;
    row.name = name;
    row.run = RunKind::task;
    row.task = [kinds, body](CommandContext context, std::string command, nlohmann::json arguments,
                             Reply reply) -> boost::asio::awaitable<void> {
        auto taken = detail::take_arguments(kinds, arguments, command);
        if (taken.refusal) {
            reply.reject(std::move(*taken.refusal));
            co_return;
        }
        auto local_body = body;
        CommandResult result = co_await detail::call_with(local_body, context, taken.values,
                                                          std::index_sequence_for<Kinds...>{});
        answer_with(reply, std::move(result));
    };
    return row;
}

// The rows of each group of commands.
std::vector<CommandRow> session_command_rows();
std::vector<CommandRow> consent_command_rows();
std::vector<CommandRow> switch_command_rows();
std::vector<CommandRow> message_command_rows();
std::vector<CommandRow> bridge_command_rows();
std::vector<CommandRow> outside_command_rows();
std::vector<CommandRow> update_command_rows();
std::vector<CommandRow> shell_command_rows();
std::vector<CommandRow> conversation_command_rows();
std::vector<CommandRow> backup_command_rows();
std::vector<CommandRow> download_command_rows();
std::vector<CommandRow> user_file_command_rows();
std::vector<CommandRow> folder_command_rows();
std::vector<CommandRow> mcp_command_rows();

// Every row, in table order.
[[nodiscard]] const std::vector<CommandRow>& command_rows();

} // namespace qv::desktop
