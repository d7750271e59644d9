/*
 * Turns two kinds of user-supplied text into invitation data by plain parsing, without shared
 * state. A pairing code passes through trimming, a prefix check, base64 and JSON, and the first of
 * the checks that fails ends it with nothing. An installer name is searched for a marker, and the
 * characters after it are regrouped.
 */
#include "core/session/pairing.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "protocol/json_reader.hpp"

#include <nlohmann/json.hpp>

namespace qv::session {
namespace {

constexpr std::string_view pairing_prefix = "qavo1.";

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

std::optional<PairingCode> parse_pairing_code(std::string_view text) {
    text = base::trim_white_space(text);
    if (!text.starts_with(pairing_prefix)) {
        return std::nullopt;
    }
    std::string_view payload = text.substr(pairing_prefix.size());
    // Some encoders pad anyway; the padding carries nothing, so it is dropped before the
    // strict unpadded decoding.
    while (payload.ends_with('=')) {
        payload.remove_suffix(1);
    }
    const auto bytes =
        base::decode_base64(payload, base::Base64Alphabet::url, base::Base64Padding::refused);
    if (!bytes) {
        return std::nullopt;
    }
    const auto read = protocol::json::read_text(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!read || !read->is_object()) {
        return std::nullopt;
    }
    const nlohmann::json& value = *read;
    const auto u = value.find("u");
    const auto c = value.find("c");
    if (u == value.end() || !u->is_string() || c == value.end() || !c->is_string()) {
        return std::nullopt;
    }
    PairingCode code{u->get<std::string>(), std::nullopt, c->get<std::string>()};
    // A "p" of another type is ignored rather than refusing the code, unlike "u" and "c", which
    // must both be strings.
    if (const auto p = value.find("p"); p != value.end() && p->is_string()) {
        code.p = p->get<std::string>();
    }
    return code;
}

std::optional<std::string> installer_code_from_name(std::string_view name) {
    // Lowering replaces characters one for one, so an index found in this copy is valid in the
    // original name too.
    std::string lower(name);
    for (char& c : lower) {
        c = ascii_lower(c);
    }
    const std::size_t setup = lower.find("setup");
    if (setup == std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = setup + 5;
    while (start < name.size() && (name[start] == ' ' || name[start] == '-' || name[start] == '_')) {
        ++start;
    }
    std::size_t end = start;
    while (end < name.size() && is_ascii_alphanumeric(name[end])) {
        ++end;
    }
    // For "App-Setup_abcd1234.exe" the marker is at 4, start moves from 9 past "_" to 10, end
    // stops at the dot at 18, and the 8 characters become "ABCD-1234". A run of 9 is refused, not
    // cut.
    if (end - start != 8) {
        return std::nullopt;
    }
    std::string code;
    for (std::size_t i = start; i < end; ++i) {
        if (i == start + 4) {
            code += '-';
        }
        code += ascii_upper(name[i]);
    }
    return code;
}

} // namespace qv::session
