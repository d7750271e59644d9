#include "core/session/chat_translator.hpp"

#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"

#include <nlohmann/json.hpp>

namespace qv::session {

namespace {

using nlohmann::json;
namespace server = protocol::server;

json hit_value(const protocol::ChatHit& hit) {
    return json{{"at", hit.at}, {"session", hit.session}, {"snippet", hit.snippet}};
}

std::optional<json> chat_object(const protocol::ServerMsg& message) {
    if (auto* event = std::get_if<server::ChatEvent>(&message)) {
        return json{{"t", "event"}, {"session", event->session}, {"kind", event->kind},
                    {"text", event->text}};
    }
    if (auto* list = std::get_if<server::ChatSessions>(&message)) {
        return json{{"t", "sessions"}, {"sessions", protocol::record_list_to_value(list->sessions)}};
    }
    if (auto* hits = std::get_if<server::ChatSearchHits>(&message)) {
        json values = json::array();
        for (const auto& hit : hits->hits) values.push_back(hit_value(hit));
        return json{{"t", "chat_search_hits"}, {"q", hits->q}, {"hits", std::move(values)}};
    }
    if (auto* settings = std::get_if<server::Settings>(&message)) {
        return json{{"t", "settings"}, {"values", settings->values}};
    }
    if (auto* instructions = std::get_if<server::Instructions>(&message)) {
        return json{{"t", "instructions"}, {"text", instructions->text}};
    }
    if (auto* account = std::get_if<server::Account>(&message)) {
        return json{{"t", "account"}, {"state", account->state}};
    }
    if (auto* cloud = std::get_if<server::Rozaz>(&message)) {
        return json{{"t", "cloud"}, {"state", cloud->state}};
    }
    if (auto* plugins = std::get_if<server::Plugins>(&message)) {
        return json{{"t", "plugins"}, {"state", plugins->state}};
    }
    if (auto* history = std::get_if<server::ChatHistory>(&message)) {
        return json{{"t", "history"},
                    {"session", history->session},
                    {"events", protocol::record_list_to_value(history->events)},
                    {"more", history->more},
                    {"before", history->before ? json(*history->before) : json(nullptr)}};
    }
    if (auto* transcript = std::get_if<server::ChatTranscript>(&message)) {
        return json{{"t", "transcript"}, {"session", transcript->session},
                    {"text", transcript->text}, {"done", transcript->done}};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> chat_line(const protocol::ServerMsg& message) {
    auto object = chat_object(message);
    if (!object) return std::nullopt;
    std::string line = "chat:";
    protocol::json::write_value(line, *object);
    return line;
}

std::optional<std::string> chat_event_json(std::string_view payload) {
    auto message = protocol::server_msg_from_json(payload);
    if (!message) return std::nullopt;
    return chat_line(*message);
}

} // namespace qv::session
