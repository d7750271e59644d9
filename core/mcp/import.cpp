/*
 * Gathers MCP server definitions from two JSON files under a home folder into one list.
 * import_mcp_servers_from reads each file and passes its top level, then each of its projects, to
 * read_mcp_servers_object, which sorts entries into usable servers and skipped names. The results
 * are merged by name and the first definition found wins, so the order of files and scopes
 * decides. A file that is missing, too large, not UTF-8 or not JSON is passed over without an
 * error.
 */
#include "core/mcp/import.hpp"

#include "base/utf8.hpp"
#include "core/mcp/http_transport.hpp"
#include "protocol/json_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qv::mcp {

using nlohmann::json;

namespace {

// A configuration file is small; one larger than this is not read.
constexpr std::uintmax_t max_config_file = 64 * 1024 * 1024;

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    // The size is checked before the content is read, so an oversized file is never loaded into
    // memory.
    auto size = std::filesystem::file_size(path, error);
    if (error || size > max_config_file) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Non-ASCII bytes fall outside these ranges, as do spaces, "~", "$" and quotes, so a word holding
// one of them is quoted.
bool safe_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

} // namespace

// An empty word becomes '' so that it still counts as an argument on the command line.
std::string shell_quote(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), safe_character)) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted += "'";
    return quoted;
}

ScopeServers read_mcp_servers_object(const json& scope) {
    ScopeServers out;
    if (!scope.is_object()) return out;
    auto servers = scope.find("mcpServers");
    if (servers == scope.end() || !servers->is_object()) return out;
    for (const auto& [name, entry] : servers->items()) {
        ServerConfig config;
        config.name = name;
        const json empty = json::object();
        // An entry that is not an object is treated as an empty one, so it finds no command or url
        // and ends among the skipped names.
        const json& fields = entry.is_object() ? entry : empty;
        if (auto env = fields.find("env"); env != fields.end() && env->is_object()) {
            for (const auto& [key, value] : env->items()) {
                // A value that is not text is dropped alone; the server and its other variables
                // stay.
                if (value.is_string()) config.env[key] = value.get<std::string>();
            }
        }
        auto command = fields.find("command");
        if (command != fields.end() && command->is_string()) {
            // Command and arguments are quoted word by word: "npx" with ["-y", "my dir"] gives npx
            // -y 'my dir'. A command is tried before a url, so an entry with both keeps only the
            // command.
            std::string line = shell_quote(command->get<std::string>());
            if (auto args = fields.find("args"); args != fields.end() && args->is_array()) {
                for (const auto& arg : *args) {
                    if (arg.is_string()) line += " " + shell_quote(arg.get<std::string>());
                }
            }
            config.command = std::move(line);
            out.servers.push_back(std::move(config));
            continue;
        }
        auto url = fields.find("url");
        auto type = fields.find("type");
        const bool sse = type != fields.end() && type->is_string() && type->get<std::string>() == "sse";
        // A url is taken only when it is loopback and its type is not "sse"; otherwise the name is
        // reported as skipped.
        if (url != fields.end() && url->is_string() && is_local_mcp_url(url->get<std::string>()) && !sse) {
            config.url = url->get<std::string>();
            out.servers.push_back(std::move(config));
            continue;
        }
        out.skipped.push_back(name);
    }
    return out;
}

json import_mcp_servers_from(const std::filesystem::path& home) {
    std::vector<ServerConfig> servers;
    std::vector<std::string> skipped;
    json found = json::array();
    for (const auto& path : {home / ".config" / "Claude" / "claude_desktop_config.json", home / ".claude.json"}) {
        auto text = read_text_file(path);
        if (!text) continue;
        auto value = protocol::json::read_text(*text);
        if (!value) continue;
        // Listed once it parses as JSON, even if it defines no server.
        found.push_back(base::to_valid_utf8(path.native()));
        // These pointers lead into value, which must stay alive and unchanged until the loop over
        // the scopes ends.
        std::vector<const json*> scopes{&*value};
        if (value->is_object()) {
            if (auto projects = value->find("projects"); projects != value->end() && projects->is_object()) {
                for (const auto& [name, project] : projects->items()) scopes.push_back(&project);
            }
        }
        for (const json* scope : scopes) {
            auto read = read_mcp_servers_object(*scope);
            for (auto& server : read.servers) {
                const bool known = std::any_of(servers.begin(), servers.end(),
                                               [&](const ServerConfig& kept) { return kept.name == server.name; });
                if (!known) servers.push_back(std::move(server));
            }
            for (auto& name : read.skipped) {
                // Compared only with other skipped names: a name usable in one scope and unusable
                // in another appears in both lists.
                if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) skipped.push_back(std::move(name));
            }
        }
    }
    json server_list = json::array();
    for (const auto& server : servers) server_list.push_back(server_config_json(server));
    return json{{"found", std::move(found)}, {"servers", std::move(server_list)}, {"skipped", skipped}};
}

json import_mcp_servers() {
    const char* home = std::getenv("HOME");
    std::string home_text = home != nullptr && base::is_valid_utf8(home) ? home : "";
    return import_mcp_servers_from(home_text);
}

} // namespace qv::mcp
