/*
 * Keeps the process-wide MCP state (configured definitions, status entries, running servers, clock
 * and timings) and brings it in line with a new list. Definitions come in through
 * read_server_configs; set_mcp normalises them, drops servers and entries that no longer match,
 * stores the list, then starts what is new or failed. mcp_add_server decides for each start
 * whether it may go ahead, and the lifecycle code later writes the outcome into the same entry.
 * Where both are held, status.mutex is taken before the configured list's mutex.
 */
#include "core/mcp/registry.hpp"

#include "base/utf8.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/server.hpp"
#include "core/tools/device_switches.hpp"
#include "protocol/read_errors.hpp"
#include "protocol/value_ref.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace qv::mcp {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::ValueRef;
namespace kind = protocol::json;

namespace {

constexpr std::string_view struct_name = "struct ServerConfig";

// A null is read like an absent field, as no value; any other kind but text is an error.
Result<std::optional<std::string>> read_optional_text(const ValueRef& value) {
    if (value.kind() == kind::Kind::null) return std::optional<std::string>();
    if (value.kind() != kind::Kind::string) {
        return fail(protocol::invalid_type(value, "a string").text);
    }
    return std::optional<std::string>(std::string(value.string()));
}

// One value that is not text fails the whole map, so no definition is accepted with part of its
// environment.
Result<std::map<std::string, std::string>> read_env(const ValueRef& value) {
    if (value.kind() != kind::Kind::object) return fail(protocol::invalid_type(value, "a map").text);
    std::map<std::string, std::string> env;
    for (const auto& member : value.members()) {
        if (member.value.kind() != kind::Kind::string) {
            return fail(protocol::invalid_type(member.value, "a string").text);
        }
        env[std::string(member.key)] = std::string(member.value.string());
    }
    return env;
}

// The index is the field's place in field_names, used for both the object and the array form; a
// change of order must be made in both places. Anything above 2 is read as env.
Result<void> read_field(ServerConfig& config, std::size_t index, const ValueRef& value) {
    switch (index) {
    case 0:
        if (value.kind() != kind::Kind::string) return fail(protocol::invalid_type(value, "a string").text);
        config.name = std::string(value.string());
        return {};
    case 1: {
        auto text = read_optional_text(value);
        if (!text) return fail(text.error());
        config.command = std::move(*text);
        return {};
    }
    case 2: {
        auto text = read_optional_text(value);
        if (!text) return fail(text.error());
        config.url = std::move(*text);
        return {};
    }
    default: {
        auto env = read_env(value);
        if (!env) return fail(env.error());
        config.env = std::move(*env);
        return {};
    }
    }
}

constexpr std::array<std::string_view, 4> field_names{"name", "command", "url", "env"};

// The status and running tables carry their own mutexes; the two mutexes here guard only the
// configured list and the clock.
struct Tables {
    std::mutex configured_mutex;
    std::vector<ServerConfig> configured;
    StatusTable status;
    ServerTable manager;
    std::mutex clock_mutex;
    // Empty means that the runtime's own clock is used.
    McpClock clock;
    McpTimings timings;
    std::once_flag watch_started;
};

// Never destroyed: running servers own child processes whose reaping needs the runtime, which
// may already be gone when static objects are destroyed.
Tables& tables() {
    static Tables* instance = new Tables;
    return *instance;
}

} // namespace

// Accepts an object, or an array of one to four values in the order of field_names. Neither form
// requires a command or url; normalise_server_config later drops a definition that has neither.
Result<ServerConfig> read_server_config(const json& value) {
    ValueRef ref(value);
    ServerConfig config;
    if (ref.kind() == kind::Kind::object) {
        std::array<bool, 4> seen{};
        for (const auto& member : ref.members()) {
            auto found = std::find(field_names.begin(), field_names.end(), member.key);
            // Unknown members are ignored, so extra settings do not make a definition unreadable.
            if (found == field_names.end()) continue;
            auto index = static_cast<std::size_t>(found - field_names.begin());
            // A repeated field is an error; neither value wins silently.
            if (seen[index]) return fail(protocol::duplicate_field(*found, 0).text);
            seen[index] = true;
            auto read = read_field(config, index, member.value);
            if (!read) return fail(read.error());
        }
        if (!seen[0]) return fail(protocol::missing_field("name", 0).text);
        return config;
    }
    if (ref.kind() == kind::Kind::array) {
        auto elements = ref.elements();
        if (elements.empty()) {
            return fail("invalid length 0, expected " + std::string(struct_name) + " with 4 elements");
        }
        if (elements.size() > 4) {
            return fail("invalid length " + std::to_string(elements.size()) +
                        ", expected fewer elements in array");
        }
        for (std::size_t index = 0; index < elements.size(); ++index) {
            auto read = read_field(config, index, elements[index]);
            if (!read) return fail(read.error());
        }
        return config;
    }
    return fail(protocol::invalid_type(ref, struct_name).text);
}

// The first unreadable element fails the whole list, so a caller never gets a partial one.
Result<std::vector<ServerConfig>> read_server_configs(const json& value) {
    if (!value.is_array()) return fail(protocol::invalid_type(ValueRef(value), "a sequence").text);
    std::vector<ServerConfig> configs;
    for (const auto& element : value) {
        auto config = read_server_config(element);
        if (!config) return fail(config.error());
        configs.push_back(std::move(*config));
    }
    return configs;
}

// Unset fields are left out, not written as null, and read_server_config can read the result back.
json server_config_json(const ServerConfig& config) {
    json out = json::object();
    out["name"] = config.name;
    if (config.command) out["command"] = *config.command;
    if (config.url) out["url"] = *config.url;
    if (!config.env.empty()) out["env"] = config.env;
    return out;
}

// Works byte by byte, so every byte of a non-ASCII character is dropped. The result has at most 24
// characters and may be empty, and different names can meet: "a.b" and "ab" both give "ab".
std::string sanitize_mcp_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!kept) continue;
        out.push_back(c);
        if (out.size() == 24) break;
    }
    return out;
}

// Inherited folders keep their order and come first, so they take precedence over the added ones.
// With "/usr/bin::." and home "/home/u" the result starts
// "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin" and does not repeat /usr/bin.
std::string augmented_path_from(std::string_view inherited, std::string_view home) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The "<=" allows a last, empty part after a trailing colon; start then becomes size + 1 and
    // the loop ends.
    while (start <= inherited.size()) {
        auto end = inherited.find(':', start);
        if (end == std::string_view::npos) end = inherited.size();
        auto part = inherited.substr(start, end - start);
        // An empty part of PATH means the current folder, as "." does, so both are left out.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    for (std::string_view extra : {"/opt/homebrew/bin", "/usr/local/bin", "~/.local/bin",
                                   "~/.cargo/bin", "~/.bun/bin", "~/.volta/bin", "/usr/bin", "/bin"}) {
        std::string place;
        for (char c : extra) {
            if (c == '~') {
                place += home;
            } else {
                place.push_back(c);
            }
        }
        if (std::find(parts.begin(), parts.end(), place) == parts.end()) parts.push_back(place);
    }
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back(':');
        joined += part;
    }
    return joined;
}

std::string augmented_path() {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    std::string home_text = home != nullptr && base::is_valid_utf8(home) ? home : "";
    return augmented_path_from(path != nullptr ? path : "", home_text);
}

// Removes one line ending at most: "a\r\n" gives "a", "a\n\n" gives "a\n", and a lone "\r" at the
// end stays.
std::string trim_line_ending(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::string(text);
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return std::string(text);
}

// Doubles from 30 seconds up to 600: attempts 1 to 5 give 30, 60, 120, 240 and 480, and attempt 6
// would give 960 and is capped. Zero counts as one. The exponent's limit of 10 keeps the shift in
// range for large counts.
std::uint64_t mcp_retry_delay(std::uint32_t attempts) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 10);
    return std::min<std::uint64_t>(30ULL << exponent, 600);
}

std::uint64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void set_mcp_clock(McpClock clock) {
    std::lock_guard lock(tables().clock_mutex);
    tables().clock = std::move(clock);
}

// The clock is copied and called outside the lock, so a clock function may itself call
// set_mcp_clock without a deadlock.
runtime::Clock::time_point mcp_now() {
    McpClock clock;
    {
        std::lock_guard lock(tables().clock_mutex);
        clock = tables().clock;
    }
    return clock ? clock() : runtime::Clock::now();
}

// Hands out the live object, without a lock.
McpTimings& mcp_timings() { return tables().timings; }

std::string_view state_text(McpState state) {
    switch (state) {
    case McpState::connecting: return "connecting";
    case McpState::ready: return "ready";
    case McpState::failed: return "failed";
    }
    // Reached only for a value outside the enumeration.
    return "failed";
}

// Despite its name it locks nothing: the caller must lock the table's mutex before touching the
// entries.
StatusTable& mcp_status_lock() { return tables().status; }

// Also returned unlocked; its mutex is awaited, and a false result means that the lock was not
// obtained.
ServerTable& mcp_manager() { return tables().manager; }

// A copy, so callers can go through it while set_mcp replaces the list.
std::vector<ServerConfig> mcp_status_snapshot() {
    std::lock_guard lock(tables().configured_mutex);
    return tables().configured;
}

std::optional<ServerConfig> mcp_configured_server(std::string_view name) {
    std::lock_guard lock(tables().configured_mutex);
    for (const auto& config : tables().configured) {
        if (config.name == name) return config;
    }
    return std::nullopt;
}

// Compares the whole definition, not the name alone: a server whose command was edited no longer
// counts as configured under its old definition.
bool mcp_is_configured(const ServerConfig& config) {
    std::lock_guard lock(tables().configured_mutex);
    const auto& configured = tables().configured;
    return std::find(configured.begin(), configured.end(), config) != configured.end();
}

// Check and change happen under one lock, so of two callers with the same definition only one gets
// true and starts it. A different definition under the same name replaces the entry even while
// that is connecting.
bool mcp_add_server(const ServerConfig& config) {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    auto found = status.entries.find(config.name);
    std::uint32_t attempts = 0;
    if (found != status.entries.end()) {
        if (found->second.state == McpState::connecting && found->second.config == config) return false;
        // The count carries over for an unchanged definition, so the retry delay keeps growing; a
        // changed one starts from zero.
        if (found->second.config == config) attempts = found->second.attempts;
    }
    McpServerStatus entry;
    entry.config = config;
    entry.state = McpState::connecting;
    entry.since = unix_seconds_now();
    entry.attempts = attempts;
    status.entries.insert_or_assign(config.name, std::move(entry));
    return true;
}

// Takes no lock, so the caller must hold the one guarding entries. A failed entry without a retry
// time is not due.
std::vector<ServerConfig> failed_mcp_servers(const std::map<std::string, McpServerStatus>& entries,
                                             runtime::Clock::time_point now) {
    std::vector<ServerConfig> due;
    for (const auto& [name, entry] : entries) {
        if (entry.state == McpState::failed && entry.retry_at && *entry.retry_at <= now) {
            due.push_back(entry.config);
        }
    }
    return due;
}

json mcp_status_json() {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    json list = json::array();
    for (const auto& config : mcp_status_snapshot()) {
        auto found = status.entries.find(config.name);
        // set_mcp stores the list before the entries are made, so a configured server may briefly
        // have none; it is shown as connecting.
        if (found == status.entries.end()) {
            list.push_back(json{{"name", config.name}, {"state", "connecting"}, {"tools", json::array()}});
            continue;
        }
        const auto& entry = found->second;
        json names = json::array();
        for (const auto& tool : entry.tools) {
            if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
                names.push_back(tool["name"]);
            }
        }
        list.push_back(json{{"name", config.name},
                            {"state", std::string(state_text(entry.state))},
                            {"since", entry.since},
                            {"error", entry.error ? json(*entry.error) : json(nullptr)},
                            {"tools", std::move(names)}});
    }
    return list;
}

// The name is sanitised before it is tested, because one made only of unfit characters becomes
// empty and the definition is dropped. White space alone counts as no command or url.
std::optional<ServerConfig> normalise_server_config(ServerConfig config) {
    config.name = sanitize_mcp_name(config.name);
    auto blank = [](const std::optional<std::string>& text) {
        return !text || base::trim_white_space(*text).empty();
    };
    if (blank(config.command)) config.command.reset();
    if (blank(config.url)) config.url.reset();
    if (config.name.empty() || (!config.command && !config.url)) return std::nullopt;
    return config;
}

asio::awaitable<void> set_mcp(std::vector<ServerConfig> servers) {
    std::vector<ServerConfig> normalised;
    for (auto& server : servers) {
        if (auto kept = normalise_server_config(std::move(server))) normalised.push_back(std::move(*kept));
    }
    // A changed definition matches nothing, so its old server is removed and the new one is
    // started as if it had just been added.
    auto matches = [&normalised](const std::string& name, const ServerConfig& config) {
        return std::any_of(normalised.begin(), normalised.end(), [&](const ServerConfig& wanted) {
            return wanted.name == name && wanted == config;
        });
    };

    std::vector<std::shared_ptr<McpServer>> removed;
    {
        auto& manager = mcp_manager();
        // Without the lock it returns before anything has changed.
        if (!co_await manager.mutex.lock()) co_return;
        runtime::AsyncMutex::Guard guard(manager.mutex);
        for (auto it = manager.servers.begin(); it != manager.servers.end();) {
            if (matches(it->first, it->second->config)) {
                ++it;
            } else {
                removed.push_back(std::move(it->second));
                it = manager.servers.erase(it);
            }
        }
    }
    // Dropped outside the lock: the last holder's drop kills the process.
    removed.clear();

    {
        std::lock_guard lock(tables().configured_mutex);
        // Must come before the starts below: a start whose definition is not configured records
        // nothing. It also makes starts still running for removed definitions end without a
        // record.
        tables().configured = normalised;
    }

    // Only collected here, since mcp_add_server locks the same mutex, which is not recursive.
    std::vector<ServerConfig> picked;
    {
        auto& status = mcp_status_lock();
        std::lock_guard lock(status.mutex);
        for (auto it = status.entries.begin(); it != status.entries.end();) {
            if (matches(it->first, it->second.config)) {
                ++it;
            } else {
                it = status.entries.erase(it);
            }
        }
        for (const auto& config : normalised) {
            auto found = status.entries.find(config.name);
            // A failed server is started now without waiting for its retry time; connecting and
            // ready ones are left alone.
            if (found == status.entries.end() || found->second.state == McpState::failed) {
                picked.push_back(config);
            }
        }
    }

    auto executor = co_await asio::this_coro::executor;
    for (const auto& config : picked) {
        // Asked again because the lock was released in between, and a retry may have claimed the
        // entry by now.
        if (mcp_add_server(config)) {
            runtime::spawn_reporting(executor, mcp_server_lifecycle(config),
                                     "MCP server " + config.name);
        }
    }
    mark_mcp_configured();
}

// Only the first call has an effect, so repeated set_mcp calls do not start a second watch; an
// empty list counts as configured too.
void mark_mcp_configured() {
    std::call_once(tables().watch_started, [] {
        tools::device_switches().mcp_configured.store(true);
        start_mcp_restart_watch();
    });
}

} // namespace qv::mcp
