/*
 * Turns the text of a bridge connection into checked values and builds the texts sent back,
 * without touching a socket. Incoming text is parsed first, and text that fails to parse becomes
 * null, so the object check that follows refuses it. A hello is then judged by its token, while an
 * invoke is split into three JSON values that are later written into a script for the page.
 * Outgoing objects are assembled by hand in a fixed key order, with the JSON writer producing the
 * values that vary.
 */
#include "desktop/bridge_protocol.hpp"

#include "desktop/bridge_token.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace qv::desktop {

namespace {

namespace json = protocol::json;

// Text that is not JSON counts as null.
nlohmann::json parse_or_null(std::string_view text) {
    auto value = json::read_text(text);
    return value ? std::move(*value) : nlohmann::json();
}

// Returns a copy, so the result outlives `object`. Calling find on a value that is not an object
// gives end(), so such a value also yields null.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nlohmann::json() : *found;
}

} // namespace

bool is_valid_hello(std::string_view text, std::string_view token) {
    auto value = parse_or_null(text);
    // The empty token must be refused here, because tokens_match finds two empty texts equal.
    if (!value.is_object() || token.empty()) return false;
    auto type = value.find("t");
    // The string check has to come before get_ref, which throws when the value holds another type.
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "hello")
        return false;
    auto presented = value.find("token");
    if (presented == value.end() || !presented->is_string()) return false;
    return tokens_match(presented->get_ref<const std::string&>(), token);
}

std::optional<BridgeInvoke> read_invoke(std::string_view text) {
    auto value = parse_or_null(text);
    if (!value.is_object()) return std::nullopt;
    auto type = value.find("t");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "invoke")
        return std::nullopt;
    // The types of the three values are not checked, so {"t":"invoke","cmd":5} still gives an
    // invoke, with cmd 5 and null for id and args.
    return BridgeInvoke{member_or_null(value, "id"), member_or_null(value, "cmd"),
                        member_or_null(value, "args")};
}

std::uint64_t reply_id_of(const nlohmann::json& id) {
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    // Covers a non-negative integer held in signed form. A negative number, a fraction such as 1.0
    // or a string falls through to 0.
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id.get<std::int64_t>());
    return 0;
}

std::string json_as_script_literal(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Two bytes are skipped here and the loop steps over the third, so the three-byte
            // character becomes one six-character escape. JSON allows these characters only inside
            // strings, where the escape means the same.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string invoke_call_script(std::uint64_t client_id, const BridgeInvoke& invoke) {
    std::string call = "{\"args\":";
    json::write_value(call, invoke.args);
    call += ",\"client\":";
    json::write_unsigned(call, client_id);
    call += ",\"cmd\":";
    json::write_value(call, invoke.cmd);
    call += ",\"id\":";
    json::write_value(call, invoke.id);
    call += '}';
    std::string quoted;
    // The second encoding turns the whole object into one string: {"id":7} becomes "{\"id\":7}",
    // which JSON.parse in the page undoes.
    json::write_string(quoted, call);
    return "window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse(" +
           json_as_script_literal(std::move(quoted)) + "))";
}

std::string hello_reply_text(const nlohmann::json& state_records, std::string_view version) {
    std::string out = "{\"state\":";
    // The records keep their own key order ("name" before "payload").
    if (state_records.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& record : state_records) {
            if (!first) out += ',';
            first = false;
            out += "{\"name\":";
            // A record without a name or payload, or one that is not an object, is still written,
            // with null in the missing places.
            json::write_value(out, member_or_null(record, "name"));
            out += ",\"payload\":";
            json::write_value(out, member_or_null(record, "payload"));
            out += '}';
        }
        out += ']';
    } else {
        out += "[]";
    }
    out += ",\"t\":\"hello\",\"version\":";
    json::write_string(out, version);
    out += '}';
    return out;
}

// For example, id 7, ok true and a null value give {"id":7,"ok":true,"t":"reply","value":null}.
std::string reply_text(std::uint64_t request_id, bool ok, const nlohmann::json& value) {
    std::string out = "{\"id\":";
    json::write_unsigned(out, request_id);
    out += ok ? ",\"ok\":true" : ",\"ok\":false";
    out += ",\"t\":\"reply\",\"value\":";
    json::write_value(out, value);
    out += '}';
    return out;
}

} // namespace qv::desktop
