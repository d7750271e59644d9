/*
 * Checks the helpers behind the MCP server list against fixed inputs and exact results, from
 * cleaning names and building a search path to reading, writing and normalising definitions. Where
 * time matters, one captured instant is passed in, so nothing has to wait. The last test is
 * different: it works on the shared status table, holds that table's mutex for each look or edit,
 * and removes its entry at the end so that later tests do not meet it.
 */
#include "core/mcp/registry.hpp"

#include <gtest/gtest.h>

namespace qv::mcp {
namespace {

using nlohmann::json;

// Characters that are not allowed are dropped, not replaced, and a name can end up empty. The
// third case has 30 characters and is cut after the 24th, "x". In the fourth, both UTF-8 bytes of
// the first letter go.
TEST(McpRegistry, sanitises_names_to_24_ascii_letters_digits_and_marks) {
    const std::pair<std::string, std::string> cases[] = {
        {"my server!", "myserver"},
        {"!!! ...", ""},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
        {"\xC3\x9Cnity-MCP", "nity-MCP"},
        {"files_2-b", "files_2-b"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(sanitize_mcp_name(given), expected) << given;
}

// The given parts come first in their order, without "." and empty ones, then the fixed folders
// follow. In the first case "/usr/bin" is already present, so only "/bin" is added at the end;
// with an empty path both are.
TEST(McpRegistry, augments_path_without_empty_parts_dots_or_repeats) {
    EXPECT_EQ(augmented_path_from("/usr/bin:.::/x", "/h"),
              "/usr/bin:/x:/opt/homebrew/bin:/usr/local/bin:/h/.local/bin:/h/.cargo/bin:/h/.bun/bin:"
              "/h/.volta/bin:/bin");
    EXPECT_EQ(augmented_path_from("", ""),
              "/opt/homebrew/bin:/usr/local/bin:/.local/bin:/.cargo/bin:/.bun/bin:/.volta/bin:/usr/bin:/bin");
}

// "\r\n" counts as one ending and goes as a whole, but a lone "\r" is no ending. Of two newlines
// only the last is removed.
TEST(McpRegistry, trims_one_line_ending) {
    EXPECT_EQ(trim_line_ending("a\r\n"), "a");
    EXPECT_EQ(trim_line_ending("a\n"), "a");
    EXPECT_EQ(trim_line_ending("a\r"), "a\r");
    EXPECT_EQ(trim_line_ending("\n"), "");
    EXPECT_EQ(trim_line_ending("a\n\n"), "a\n");
}

// Zero and one attempts both give 30; from there the delay is 30 * 2^(attempts - 1), so 5 gives
// 480 and 6 would give 960 but is capped at 600. The count of 1000 shows that the cap holds where
// a plain doubling would overflow 64 bits.
TEST(McpRegistry, retry_delays_double_from_30_seconds_up_to_600) {
    const std::uint64_t expected[] = {30, 30, 60, 120, 240, 480, 600, 600};
    for (std::uint32_t attempts = 0; attempts < 8; ++attempts) {
        EXPECT_EQ(mcp_retry_delay(attempts), expected[attempts]) << attempts;
    }
    EXPECT_EQ(mcp_retry_delay(1000), 600u);
}

TEST(McpRegistry, reads_definitions_as_objects_and_arrays) {
    // A null url reads as absent, and the unknown key "other" is ignored.
    auto full = read_server_config(json::parse(
        R"({"name":"a","command":"run","url":null,"env":{"K":"v"},"other":1})"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->name, "a");
    EXPECT_EQ(full->command, "run");
    EXPECT_FALSE(full->url);
    EXPECT_EQ(full->env, (std::map<std::string, std::string>{{"K", "v"}}));

    // In array form the fields are positional: name, command, url, env. Missing trailing ones take
    // their defaults, so three elements leave env empty.
    auto short_array = read_server_config(json::parse(R"(["b", null, "http://localhost:1/mcp"])"));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->url, "http://localhost:1/mcp");
    EXPECT_TRUE(short_array->env.empty());

    // The error texts are compared exactly, so rewording one in the reader breaks this table.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"command":"x"})", "missing field `name`"},
        {R"([])", "invalid length 0, expected struct ServerConfig with 4 elements"},
        {R"(["a",null,null,{},5])", "invalid length 5, expected fewer elements in array"},
        {R"("a")", "invalid type: string \"a\", expected struct ServerConfig"},
        {R"(7)", "invalid type: integer `7`, expected struct ServerConfig"},
        {R"({"name":1})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","env":{"K":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","env":[]})", "invalid type: sequence, expected a map"},
    };
    for (const auto& [text, expected] : refusals) {
        auto read = read_server_config(json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message(), expected) << text;
    }
}

// An absent url and an empty env are left out entirely, not written as null or {}. The comparison
// is between parsed values, so key order does not matter.
TEST(McpRegistry, writes_definitions_with_only_what_they_hold) {
    ServerConfig config{.name = "a", .command = "run", .url = std::nullopt, .env = {}};
    EXPECT_EQ(server_config_json(config), json::parse(R"({"name":"a","command":"run"})"));
    config.env["K"] = "v";
    config.url = "http://localhost";
    EXPECT_EQ(server_config_json(config),
              json::parse(R"({"name":"a","command":"run","url":"http://localhost","env":{"K":"v"}})"));
}

// A url of spaces becomes absent, while a command that holds more than white space keeps its outer
// spaces. Nothing is returned when no name is left, or when the command is blank and there is no
// url either.
TEST(McpRegistry, normalising_drops_empty_names_and_blank_commands) {
    auto kept = normalise_server_config({.name = "my server!", .command = " run ", .url = "  ", .env = {}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, "myserver");
    EXPECT_EQ(kept->command, " run "); // kept as written
    EXPECT_FALSE(kept->url);
    EXPECT_FALSE(normalise_server_config({.name = "!!", .command = "run", .url = {}, .env = {}}));
    EXPECT_FALSE(normalise_server_config({.name = "a", .command = "   ", .url = {}, .env = {}}));
    // U+3000 is white space too.
    EXPECT_FALSE(normalise_server_config({.name = "a", .command = "\xE3\x80\x80", .url = {}, .env = {}}));
}

// A retry time equal to now is already due, and one second later is not. A failed entry without a
// retry time is never picked, nor is a ready one whose time has come.
TEST(McpRegistry, failed_servers_are_due_once_their_retry_time_has_come) {
    const auto now = runtime::Clock::now();
    std::map<std::string, McpServerStatus> entries;
    auto add = [&entries](std::string name, McpState state, std::optional<runtime::Clock::time_point> retry_at) {
        McpServerStatus entry;
        entry.config = ServerConfig{.name = name, .command = "x", .url = {}, .env = {}};
        entry.state = state;
        entry.retry_at = retry_at;
        entries[name] = entry;
    };
    add("due", McpState::failed, now);
    add("later", McpState::failed, now + std::chrono::seconds(1));
    add("no_time", McpState::failed, std::nullopt);
    add("ready", McpState::ready, now);
    auto due = failed_mcp_servers(entries, now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].name, "due");
}

} // namespace
} // namespace qv::mcp

namespace qv::mcp {
namespace {

TEST(McpRegistry, adding_a_server_starts_it_unless_the_same_definition_is_connecting) {
    const ServerConfig config{.name = "add", .command = "x", .url = {}, .env = {}};
    ServerConfig other = config;
    other.env["K"] = "v";
    // Hands out a copy and releases the mutex on return, so no lock is held when mcp_add_server
    // runs next.
    auto entry = [] {
        auto& status = mcp_status_lock();
        std::lock_guard lock(status.mutex);
        return status.entries.at("add");
    };
    auto change = [](auto edit) {
        auto& status = mcp_status_lock();
        std::lock_guard lock(status.mutex);
        edit(status.entries.at("add"));
    };

    EXPECT_TRUE(mcp_add_server(config));
    EXPECT_EQ(entry().state, McpState::connecting);
    EXPECT_GT(entry().since, 0u);
    // The planted tool is a marker: it survives a call that changes nothing and is gone after a
    // real restart.
    change([](McpServerStatus& e) { e.tools = {nlohmann::json{{"name", "t"}}}; });
    EXPECT_FALSE(mcp_add_server(config)); // already connecting: nothing changes
    EXPECT_EQ(entry().tools.size(), 1u);

    change([](McpServerStatus& e) {
        e.state = McpState::failed;
        e.attempts = 3;
        e.error = "broke";
        e.retry_at = runtime::Clock::now();
    });
    // The kept count lets the delays go on growing, 120 seconds at 3 attempts, while the old
    // error, retry time and tools are cleared.
    EXPECT_TRUE(mcp_add_server(config)); // the same definition keeps its count
    EXPECT_EQ(entry().attempts, 3u);
    EXPECT_FALSE(entry().error);
    EXPECT_FALSE(entry().retry_at);
    EXPECT_TRUE(entry().tools.empty());

    // The entry is connecting again at this point, so only the changed definition lets this call
    // through.
    EXPECT_TRUE(mcp_add_server(other)); // another definition under the name starts afresh
    EXPECT_EQ(entry().attempts, 0u);
    EXPECT_EQ(entry().config, other);

    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    status.entries.erase("add");
}

} // namespace
} // namespace qv::mcp
