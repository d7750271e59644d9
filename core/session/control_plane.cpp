/*
 * Turns one control-plane payload into at most one text line, a prefix followed by JSON or plain
 * text. The payload is parsed once and then tried against each message kind in turn. Most kinds
 * are pure translation, but a policy message also changes the process's network switch, and a
 * release message must pass verification before its content is shown.
 */
#include "core/session/control_plane.hpp"

#include "core/session/chat_translator.hpp"
#include "core/session/update_notice.hpp"
#include "core/tools/network_switch.hpp"
#include "core/tools/tool_context.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"
#include "protocol/server_msg.hpp"

#include <nlohmann/json.hpp>

namespace qv::session {

namespace {

using nlohmann::json;
namespace server = protocol::server;

// Keeps an absent value as an explicit JSON null, so the key stays in the object.
template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

std::string line_of(std::string_view prefix, const json& object) {
    std::string line(prefix);
    protocol::json::write_value(line, object);
    return line;
}

} // namespace

// The assignments may stand in any order: nlohmann's default object type sorts its keys, which is
// what gives the line its byte order.
std::string usage_line(const server::Usage& usage) {
    json quota = json::array();
    for (const auto& window : usage.quota) quota.push_back(protocol::quota_window_to_value(window));
    json object = json::object();
    // The server's usage message carries no points and no auto-renewal: the line keeps both
    // keys, as null, so its shape stays what the page reads.
    object["auto_renew"] = nullptr;
    object["budget_usd"] = or_null(usage.budget_usd);
    object["cloud"] = usage.cloud;
    object["expires_at"] = or_null(usage.expires_at);
    object["label"] = or_null(usage.label);
    object["locked"] = or_null(usage.locked);
    object["me"] = usage.me;
    object["month"] = protocol::usage_summary_to_value(usage.month);
    object["move_min"] = static_cast<std::uint64_t>(usage.move_min);
    object["points"] = nullptr;
    object["quota"] = std::move(quota);
    object["quota_at"] = or_null(usage.quota_at);
    object["today"] = protocol::usage_summary_to_value(usage.today);
    object["week"] = protocol::usage_summary_to_value(usage.week);
    return line_of("usage:", object);
}

std::optional<std::string> control_frame_line(std::string_view payload,
                                              std::string_view release_key) {
    auto message = protocol::server_msg_from_json(payload);
    // A payload that does not parse is dropped silently, so the caller cannot tell it from a
    // message kind that has no line.
    if (!message) return std::nullopt;
    if (auto* usage = std::get_if<server::Usage>(&*message)) return usage_line(*usage);
    // An empty result means the message is not one the chat translator handles, so the search goes
    // on to the kinds below.
    if (auto line = chat_line(*message)) return line;
    if (auto* error = std::get_if<server::Error>(&*message)) return "server: " + error->message;
    if (auto* endpoint = std::get_if<server::Endpoint>(&*message)) {
        // A braced list in which each element is a pair starting with a string becomes a JSON
        // object, not an array.
        return line_of("endpoint:", json{{"pin", or_null(endpoint->pin)}, {"url", endpoint->url}});
    }
    if (auto* policy = std::get_if<server::Policy>(&*message)) {
        // Switched before the line goes out, so whoever reads the line sees it in force.
        tools::set_network_policy(policy->network);
        return line_of("policy:", json{{"network", policy->network}});
    }
    if (auto* release = std::get_if<server::Release>(&*message)) {
        // There are three outcomes: an error gives a log line with the reason, success without a
        // notice gives no line, and success with a notice gives the update line. Nothing from the
        // manifest is passed on before this check.
        auto verified = verify_update_notice(release_key, release->manifest, release->signature);
        if (!verified) return "update: notice ignored: " + tools::reported_text(verified.error());
        if (!*verified) return std::nullopt;
        return update_notice_line(**verified);
    }
    return std::nullopt;
}

} // namespace qv::session
