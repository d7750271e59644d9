/*
 * Checks how server definitions from other programs' settings files become configurations of this
 * one. The quoting of shell words comes first, then the reading of one JSON object with
 * mcpServers, and last import_mcp_servers_from, which gets a temporary home folder and merges the
 * two files it finds there. A definition that cannot be used has its name listed as skipped, and a
 * file that cannot be read is left out of "found" instead of raising an error.
 */
#include "core/mcp/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qv::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Words of plain characters stay as they are; others, the empty word included, go into single
// quotes. A quote inside closes the string, adds \' and opens it again, so it's becomes 'it'\''s'.
TEST(McpImport, quotes_words_for_the_shell) {
    const std::pair<std::string, std::string> cases[] = {
        {"npx", "npx"},
        {"-y", "-y"},
        {"a/b:c=d@e%f+g,h.i_j", "a/b:c=d@e%f+g,h.i_j"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"two words", "'two words'"},
        {"$HOME", "'$HOME'"},
        {"back\\slash", "'back\\slash'"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

// A command wins over a url, as "both" shows, and is quoted as one word. Arguments and environment
// values that are not strings are dropped, while an empty argument stays as ''. A url needs a
// local address, and the type sse is refused even there.
TEST(McpImport, reads_commands_local_urls_and_skips_the_rest) {
    auto scope = json::parse(R"({"mcpServers": {
        "cmd": {"command": "npx", "args": ["-y", "some-server", "it's", "", 5, "x y"], "env": {"K": "v", "N": 1}},
        "both": {"command": "run me", "url": "http://localhost:1/mcp"},
        "http": {"url": "http://127.0.0.1:3000/mcp", "type": "http"},
        "untyped": {"url": "http://[::1]:9/"},
        "sse": {"url": "http://localhost:1/sse", "type": "sse"},
        "tls": {"url": "https://localhost/mcp"},
        "remote": {"url": "http://example.com/mcp"},
        "empty": {},
        "odd": 7,
        "my server": {"command": "x"}
    }})");
    auto read = read_mcp_servers_object(scope);
    std::vector<json> written;
    for (const auto& server : read.servers) written.push_back(server_config_json(server));
    EXPECT_EQ(json(written), json::parse(R"([
        {"name": "both", "command": "'run me'"},
        {"name": "cmd", "command": "npx -y some-server 'it'\\''s' '' 'x y'", "env": {"K": "v"}},
        {"name": "http", "url": "http://127.0.0.1:3000/mcp"},
        {"name": "my server", "command": "x"},
        {"name": "untyped", "url": "http://[::1]:9/"}
    ])"));
    EXPECT_EQ(read.skipped, (std::vector<std::string>{"empty", "odd", "remote", "sse", "tls"}));
    EXPECT_TRUE(read_mcp_servers_object(json::parse(R"({"mcpServers": []})")).servers.empty());
    EXPECT_TRUE(read_mcp_servers_object(json::array()).servers.empty());
}

class McpImportFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("qv-mcp-import-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        // Writing a file does not create its folders, so without this one write() would fail
        // silently.
        fs::create_directories(home_ / ".config" / "Claude");
    }
    void TearDown() override { fs::remove_all(home_); }
    void write(const fs::path& relative, const std::string& text) { std::ofstream(home_ / relative) << text; }
    fs::path desktop() const { return ".config/Claude/claude_desktop_config.json"; }

    fs::path home_;
};

TEST_F(McpImportFiles, nothing_found_answers_empty_lists) {
    EXPECT_EQ(import_mcp_servers_from(home_), json::parse(R"({"found": [], "servers": [], "skipped": []})"));
}

// The desktop file goes before .claude.json, and in the latter the top level goes before the
// projects. Those are taken in key order, so c comes from /p although /z is written first.
TEST_F(McpImportFiles, the_first_definition_of_a_name_wins_and_bad_files_are_passed_over) {
    write(desktop(), R"({"mcpServers": {"a": {"command": "first"}, "bad": {}}})");
    write(".claude.json", R"({
        "mcpServers": {"a": {"command": "second"}, "b": {"command": "top"}, "bad": {}},
        "projects": {"/z": {"mcpServers": {"b": {"command": "z"}, "c": {"command": "z"}}},
                     "/p": {"mcpServers": {"c": {"command": "p"}}},
                     "/n": 5}})");
    auto imported = import_mcp_servers_from(home_);
    EXPECT_EQ(imported["found"], json::array({(home_ / desktop()).string(), (home_ / ".claude.json").string()}));
    EXPECT_EQ(imported["servers"], json::parse(R"([{"name": "a", "command": "first"},
        {"name": "b", "command": "top"}, {"name": "c", "command": "p"}])"));
    EXPECT_EQ(imported["skipped"], json::array({"bad"}));

    // Not JSON, not UTF-8, a folder in the file's place: passed over, no crash.
    write(desktop(), "{not json");
    write(".claude.json", "{\"mcpServers\": {\"\xff\": {\"command\": \"x\"}}}");
    EXPECT_EQ(import_mcp_servers_from(home_), json::parse(R"({"found": [], "servers": [], "skipped": []})"));
    // The file has to go first, as a folder cannot be created under a name in use.
    fs::remove(home_ / ".claude.json");
    fs::create_directory(home_ / ".claude.json");
    EXPECT_EQ(import_mcp_servers_from(home_)["found"], json::array());

    // A file that parses but names no server is still found.
    write(desktop(), "[1, 2]");
    EXPECT_EQ(import_mcp_servers_from(home_)["found"], json::array({(home_ / desktop()).string()}));
}

} // namespace
} // namespace qv::mcp
