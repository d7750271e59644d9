// fs_list, fs_search and fs_glob end to end: the independent fake service asks
// `qv-device --shell` for its tools and calls each of them in a project folder that the shell
// allowed, and once with a path outside it; every answer is compared whole.
#include "tests/session/end_to_end_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first because an ofstream creates the file but no directories. The
// stream is a temporary, so it is flushed and closed when the statement ends and the bytes are on
// disk before the device looks.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FindToolsEndToEnd, the_three_tools_are_listed_and_answer_in_a_project_folder) {
    TempFolder folder;
    const fs::path base = fs::canonical(folder.path());
    const fs::path root = base / "root";
    const fs::path project = base / "project";
    fs::create_directories(root);
    write_file(project / "src/main.rs", "fn main() {\n    todo!();\n}\n");
    write_file(project / "docs/a.md", "# todo list\n");
    write_file(project / "target/debug/x.rs", "todo\n");
    write_file(project / ".gitignore", "*.log\n");
    write_file(project / "run.log", "todo\n");
    write_file(base / "outside/secret.txt", "todo\n");

    struct Call {
        // Also passed to wait_frames, so the ids go on without a gap from the tools/list request,
        // which has id 1: call 2 waits with 2, call 7 with 7.
        std::uint64_t id;
        std::string tool;
        json arguments;
        json answer; // {"result": R} or {"error": text}
    };
    const std::string refused =
        "path escapes device root: ../outside: this employee may only reach the project folder (the administrator sets this)";
    const std::vector<Call> calls = {
        {2, "fs_search", {{"pattern", "todo"}, {"ignore_case", true}, {"context", 1}},
         {{"result", {{"files_scanned", 2},
                      {"matches", {{{"line", 1}, {"path", "docs/a.md"}, {"text", "# todo list"}},
                                   {{"ctx", true}, {"line", 1}, {"path", "src/main.rs"}, {"text", "fn main() {"}},
                                   {{"line", 2}, {"path", "src/main.rs"}, {"text", "    todo!();"}},
                                   {{"ctx", true}, {"line", 3}, {"path", "src/main.rs"}, {"text", "}"}}}}}}}},
        {3, "fs_glob", {{"pattern", "*.rs"}}, {{"result", {{"files", {"src/main.rs"}}}}}},
        {4, "fs_list", {{"path", "."}, {"depth", 2}},
         {{"result", {{"entries", {".gitignore", "docs/", "docs/a.md", "src/", "src/main.rs", "target/"}}}}}},
        {5, "fs_search", {{"pattern", "todo"}, {"path", "../outside"}}, {{"error", refused}}},
        {6, "fs_glob", {{"pattern", "*"}, {"path", "../outside"}}, {{"error", refused}}},
        {7, "fs_list", {{"path", "../outside"}}, {{"error", refused}}},
    };
    json steps = json::array({request_step(1, "tools/list", nullptr), wait_frames(1)});
    for (const auto& call : calls) {
        steps.push_back(request_step(call.id, "tools/call",
                                     {{"name", call.tool}, {"arguments", call.arguments}, {"root", project.string()}}));
        steps.push_back(wait_frames(call.id));
    }
    ServiceOptions options;
    options.script = {{"after_login", steps}};
    FakeService service(folder.path(), options);
    auto shell = start_device(folder.path(), {"--shell"});

    std::uint64_t next_command = 1;
    auto command = [&](const std::string& name, json arguments) {
        return shell_command(*shell, next_command, name, std::move(arguments));
    };
    const json ok = {{"ok", true}, {"value", nullptr}};
    // The project lies beside the device root, not under it, so it has to be allowed before the
    // start: the scripted calls begin right after login.
    ASSERT_EQ(command("set_folders", {{"folders", {project.string()}}}), ok);
    ASSERT_EQ(command("start", start_arguments(service, root)), ok);
    // 7 is the id of the last entry in calls. The script sends that request last, so its answer is
    // the sign to collect them; a call added at the end needs this number changed.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 7); }));

    std::map<std::uint64_t, json> answers = answer_bodies(service);
    ASSERT_TRUE(answers.contains(1));
    std::vector<std::string> names;
    for (const auto& entry : answers[1]["result"]["tools"]) names.push_back(entry["name"]);
    const std::vector<std::string> find_tools = {"fs_list", "fs_search", "fs_glob"};
    auto first = std::find(names.begin(), names.end(), "fs_list");
    ASSERT_LE(first + 3, names.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 3), find_tools) << "in catalogue order, one after the other";
    for (const auto& entry : answers[1]["result"]["tools"]) {
        if (entry["name"] == "fs_glob") EXPECT_EQ(entry["description"], "Find files by glob pattern, newest first");
    }
    for (const auto& call : calls) {
        // The whole body is rebuilt, so an additional field in an answer fails too. Call 5, for
        // example, must give id 5 and an error with code -1 and the refusal text, and no result.
        json want = {{"id", call.id}};
        if (call.answer.contains("result")) want["result"] = call.answer["result"];
        else want["error"] = {{"code", -1}, {"message", call.answer["error"]}};
        EXPECT_EQ(answers[call.id], want) << call.tool << " " << call.id;
    }
    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
}

} // namespace
