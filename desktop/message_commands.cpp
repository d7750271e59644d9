// The commands that put one client message on the running session's outbound queue
// (`control` with a whole message, the chat commands with plain arguments) and the member
// name of the next login. None waits for the server: its answers come back as events.
#include "core/session/login.hpp"
#include "core/session/outbound.hpp"
#include "desktop/command_table.hpp"
#include "protocol/client_msg.hpp"

#include <optional>
#include <string>
#include <utility>

namespace qv::desktop {

namespace {

CommandResult send(protocol::ClientMsg message) {
    if (auto sent = session::send_client_msg(std::move(message)); !sent) {
        return std::unexpected(sent.error().message());
    }
    return nullptr;
}

// The chat commands build the message as the page would, so exactly the same reader checks
// it and the server receives the normal form.
CommandResult send_built(const nlohmann::json& message) {
    auto read = protocol::client_msg_from_json(message);
    if (!read) return std::unexpected(read.error().message());
    return send(std::move(*read));
}

void put_optional(nlohmann::json& message, const char* key, std::optional<std::string> value) {
    if (value) message[key] = std::move(*value);
}

} // namespace

std::vector<CommandRow> message_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("control", std::tuple{args::Value{"msg"}},
                                [](const CommandContext&, nlohmann::json msg) -> CommandResult {
                                    auto message = protocol::client_msg_from_json(msg);
                                    if (!message) {
                                        return std::unexpected("bad request: " +
                                                               message.error().message());
                                    }
                                    return send(std::move(*message));
                                }));
    rows.push_back(sync_command(
        "chat_send",
        std::tuple{args::OptionalText{"session"}, args::Text{"text"}, args::OptionalText{"model"},
                   args::OptionalText{"effort"}},
        [](const CommandContext&, std::optional<std::string> session, std::string text,
           std::optional<std::string> model, std::optional<std::string> effort) -> CommandResult {
            nlohmann::json message{{"t", "chat_send"}, {"text", std::move(text)}};
            put_optional(message, "session", std::move(session));
            put_optional(message, "model", std::move(model));
            put_optional(message, "effort", std::move(effort));
            return send_built(message);
        }));
    rows.push_back(sync_command("chat_stop", std::tuple{args::Text{"session"}},
                                [](const CommandContext&, std::string session) -> CommandResult {
                                    return send_built({{"t", "chat_stop"}, {"session", std::move(session)}});
                                }));
    rows.push_back(sync_command("chat_list", std::tuple{}, [](const CommandContext&) -> CommandResult {
        return send(protocol::client::ChatList{});
    }));
    rows.push_back(sync_command("chat_history", std::tuple{args::Text{"session"}},
                                [](const CommandContext&, std::string session) -> CommandResult {
                                    return send_built(
                                        {{"t", "chat_history"}, {"session", std::move(session)}});
                                }));
    rows.push_back(sync_command(
        "set_member_name", std::tuple{args::Text{"name"}},
        [](const CommandContext&, std::string name) -> CommandResult {
            // Trimmed and cut to its first 40 characters there; a blank name clears it.
            session::set_member_name(name);
            return nullptr;
        }));
    return rows;
}

} // namespace qv::desktop
