// The project-folder commands end to end through `qv-device --shell`: a folder set with
// set_folders is listed, read, searched, given a git worktree and has a change undone; a
// folder not on the list is refused by every command, and open_in_editor finds its files the
// same way find_file does.
#include "tests/session/end_to_end_support.hpp"

#include "core/tools/worktree.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first and an existing file is replaced, so a test can call this
// again on the same path to play the part of a change. Binary mode keeps the bytes exactly as
// given.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that can't be opened gives an empty string rather than an error, so comparing with
// non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a committed git project, a second folder beside it that is never put on the list,
// and a running device shell.
class ShellFolders : public ::testing::Test {
protected:
    TempFolder folder;
    // canonical resolves symbolic links in the temporary path, so the paths built here can be
    // compared with those in the answers. It needs a path that exists, which is why it is applied
    // to the temporary folder and not to proj.
    fs::path project = fs::canonical(folder.path()) / "proj";
    fs::path other = fs::canonical(folder.path()) / "other";
    std::unique_ptr<Child> shell;

    void SetUp() override {
        write_file(project / "src" / "main.rs", "fn main() {}\n");
        write_file(project / "a" / "mod.rs", "a\n");
        write_file(project / "b" / "mod.rs", "b\n");
        write_file(project / "notes.txt", "kept text\n");
        write_file(other / "notes.txt", "other\n");
        // A new worktree needs a commit to check out, so the files are committed here. The name
        // and address are given on the command line so the commit doesn't depend on the git
        // settings of the machine.
        for (auto arguments : std::vector<std::vector<std::string>>{
                 {"init", "-q", "-b", "main", project.native()},
                 {"-C", project.native(), "add", "."},
                 {"-C", project.native(), "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"}}) {
            auto done = qv::tools::run_git(arguments);
            ASSERT_TRUE(done) << done.error().message();
        }
        // HOME points into the temporary folder, which keeps the user's own home folder out of the
        // test.
        shell = start_device(folder.path(), {"--shell"}, {"HOME=" + (folder.path() / "home").native()});
    }

    void TearDown() override {
        shell->signal(SIGTERM);
        EXPECT_EQ(shell->wait_exit(), 0);
    }

    // The call's answer: {"ok":…, "value":…}.
    json call(const std::string& command, json arguments) {
        return shell_command(*shell, next_id_, command, std::move(arguments));
    }

private:
    std::uint64_t next_id_ = 1;
};

// Both helpers build the whole answer, so one comparison covers the flag and the value.
// ok(nullptr) stands for a command that succeeds with nothing to return.
json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }
json refused(std::string text) { return json{{"ok", false}, {"value", std::move(text)}}; }

TEST_F(ShellFolders, each_command_works_in_a_project_folder_and_refuses_any_other) {
    const std::string root = project.native();
    EXPECT_EQ(call("set_folders", {{"folders", {root}}}), ok(nullptr));

    // An empty rel means the root itself. Each entry is a name and whether it is a folder, with
    // folders first and then files. The .git folder made by the set-up does not appear.
    EXPECT_EQ(call("list_dir", {{"root", root}, {"rel", ""}}),
              ok(json::array({json::array({"a", true}), json::array({"b", true}), json::array({"src", true}),
                              json::array({"notes.txt", false})})));
    EXPECT_EQ(call("read_text", {{"root", root}, {"rel", "notes.txt"}}), ok("kept text\n"));
    // A leading "./" and a backslash are both accepted, and the answer comes back in the plain
    // form src/main.rs.
    EXPECT_EQ(call("find_file", {{"root", root}, {"rel", "./src\\main.rs"}}), ok(json::array({"src/main.rs"})));
    // A bare name is looked for in subfolders too, and several matches are all returned rather
    // than the first one.
    EXPECT_EQ(call("find_file", {{"root", root}, {"rel", "mod.rs"}}), ok(json::array({"a/mod.rs", "b/mod.rs"})));

    auto worktree = call("new_worktree", {{"root", root}});
    ASSERT_EQ(worktree["ok"], true) << worktree.dump();
    const fs::path made = worktree["value"].get<std::string>();
    // The worktree is created next to the project, not inside it, so it can't show up in the
    // project's own listing.
    EXPECT_EQ(made.parent_path(), project.parent_path());
    EXPECT_TRUE(made.filename().native().starts_with("proj-qv-")) << made;
    EXPECT_EQ(read_file(made / "notes.txt"), "kept text\n");

    // The file is put in the state after an edit. Undoing swaps "new" back for "old", so "kept
    // TEXT" becomes "kept text" again.
    write_file(project / "notes.txt", "kept TEXT\n");
    EXPECT_EQ(call("undo_change", {{"root", root}, {"rel", "notes.txt"}, {"new", "TEXT"}, {"old", "text"},
                                   {"edit", true}, {"all", false}}),
              ok(nullptr));
    EXPECT_EQ(read_file(project / "notes.txt"), "kept text\n");

    // The editor's look-up is the same search: no match, and several.
    EXPECT_EQ(call("open_in_editor", {{"editor", "system"}, {"root", root}, {"rel", "none.rs"}}),
              refused("no file none.rs in " + root + " (not in any subfolder either)"));
    EXPECT_EQ(call("open_in_editor", {{"editor", "system"}, {"root", root}, {"rel", "mod.rs"}}),
              refused("mod.rs is in several places: a/mod.rs, b/mod.rs"));

    const std::string off_list = "the folder " + other.native() +
                                 " is not one of this computer's project folders (add it in the app)";
    const std::string elsewhere = other.native();
    EXPECT_EQ(call("list_dir", {{"root", elsewhere}, {"rel", ""}}), refused(off_list));
    EXPECT_EQ(call("read_text", {{"root", elsewhere}, {"rel", "notes.txt"}}), refused(off_list));
    EXPECT_EQ(call("find_file", {{"root", elsewhere}, {"rel", "notes.txt"}}), refused(off_list));
    EXPECT_EQ(call("new_worktree", {{"root", elsewhere}}), refused(off_list));
    // The "new" text equals what the file holds, so the refusal comes from the folder and not from
    // a mismatch in the text.
    EXPECT_EQ(call("undo_change", {{"root", elsewhere}, {"rel", "notes.txt"}, {"new", "other\n"}, {"old", nullptr},
                                   {"edit", false}, {"all", false}}),
              refused(off_list));
    EXPECT_EQ(read_file(other / "notes.txt"), "other\n");
    // The file named here exists, so the refusal is about leaving the listed folder through "..",
    // not about a missing file.
    EXPECT_EQ(call("read_text", {{"root", root}, {"rel", "../other/notes.txt"}}), refused("not a path inside the folder"));
}

TEST_F(ShellFolders, arguments_of_the_wrong_kind_are_refused_before_the_command_runs) {
    const std::string root = project.native();
    EXPECT_EQ(call("set_folders", {{"folders", {root}}}), ok(nullptr));
    auto missing = call("list_dir", {{"root", root}});
    EXPECT_EQ(missing["ok"], false);
    EXPECT_TRUE(missing["value"].get<std::string>().starts_with("invalid args `rel` for command `list_dir`: ")) << missing;
    // "old" may be a string or null, as the other test shows, but not a number. The file is read
    // afterwards to show that nothing was undone.
    auto wrong = call("undo_change", {{"root", root}, {"rel", "notes.txt"}, {"new", "x"}, {"old", 3},
                                      {"edit", false}, {"all", false}});
    EXPECT_EQ(wrong["ok"], false);
    EXPECT_TRUE(wrong["value"].get<std::string>().starts_with("invalid args `old` for command `undo_change`: ")) << wrong;
    EXPECT_EQ(read_file(project / "notes.txt"), "kept text\n");
}

} // namespace
