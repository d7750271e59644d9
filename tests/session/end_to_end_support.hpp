// What the end-to-end tests of the device's tools share: the fake service's script steps, the
// shell's command and event lines, and the answers the service recorded.
#pragma once

#include "tests/session/service_peer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qv::session::testing {

// A line as JSON; a line that is no JSON gives a discarded value (no exception).
inline nlohmann::json parsed(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

// The payload of an event line of that name.
inline std::optional<nlohmann::json> event_payload(const std::string& line, const std::string& name) {
    auto value = parsed(line);
    if (!value.is_object() || !value.contains("payload") || value["event"] != name) return std::nullopt;
    return value["payload"];
}

// The activity record an event line carries, or null.
inline nlohmann::json activity_record(const std::string& line) {
    auto payload = event_payload(line, "qavo-activity");
    if (!payload || !payload->is_string()) return nullptr;
    return parsed(payload->get<std::string>());
}

// A script step of the fake service: send a JSON-RPC request (`params` null: none).
inline nlohmann::json request_step(std::uint64_t id, const std::string& method, nlohmann::json params) {
    nlohmann::json request = {{"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    return nlohmann::json{{"request", std::move(request)}};
}

// A script step of the fake service: wait until it has received `count` frames.
inline nlohmann::json wait_frames(std::size_t count) {
    return nlohmann::json{{"wait_frames", count}, {"timeout", 120}};
}

// Whether a record entry is the device's plane-1 answer to request `id`.
inline bool answered(const nlohmann::json& entry, std::uint64_t id) {
    return entry.value("plane", -1) == 1 && entry["json"].is_object() && entry["json"].value("id", 0ull) == id;
}

// The device's plane-1 answers the service received, by id.
inline std::map<std::uint64_t, nlohmann::json> answer_bodies(const FakeService& service) {
    std::map<std::uint64_t, nlohmann::json> answers;
    for (const auto& frame : service.frames(0))
        if (frame.value("plane", -1) == 1) answers[frame["json"]["id"].get<std::uint64_t>()] = frame["json"];
    return answers;
}

// One command to `qv-device --shell`, numbered from `next_id`; its answer line as JSON without
// the id, or {"no answer": name}.
inline nlohmann::json shell_command(Child& shell, std::uint64_t& next_id, const std::string& name,
                                    nlohmann::json arguments) {
    const std::uint64_t id = next_id++;
    shell.write_line(nlohmann::json{{"id", id}, {"cmd", name}, {"args", std::move(arguments)}}.dump());
    auto at = shell.wait_for([id](const std::string& line) {
        auto value = parsed(line);
        return value.is_object() && value.contains("ok") && value["id"] == id;
    });
    if (!at) return nlohmann::json{{"no answer", name}};
    auto answer = parsed(shell.lines()[*at]);
    answer.erase("id");
    return answer;
}

// The arguments of the shell's "start" command: the fake service over plain ws, no invite and
// no pin, and the device root `root`.
inline nlohmann::json start_arguments(const FakeService& service, const std::filesystem::path& root) {
    return nlohmann::json{{"url", "ws://127.0.0.1:" + std::to_string(service.port())},
                          {"invite", ""},
                          {"root", root.string()},
                          {"pin", ""}};
}

} // namespace qv::session::testing
