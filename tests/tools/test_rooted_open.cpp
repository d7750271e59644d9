/*
 * Checks that tools restricted to a project folder cannot be led outside it by a folder that turns
 * into a link between the check of a path and its use. Two tests let a second thread swap the
 * folder and the link while the tools run, then look for outside text in the answers or new files
 * outside. A third makes the swap by hand between resolving and opening, so the refusal and its
 * text are certain. The last shows that full access has no such limit.
 */
#include "core/tools/file_io.hpp"
#include "core/tools/rooted_open.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using qv::test::error_of;
using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::test::write_file;
namespace fs = std::filesystem;

namespace {

// Counts direct children only, so one new file or folder at the top of the outside folder changes
// the result.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A folder under the root that a second thread keeps exchanging with a link to a folder
// outside: "d" is the real folder one moment and the link the next.
class FlippingFolder {
public:
    // The thread starts last, because the exchange needs both names to exist already.
    explicit FlippingFolder(const fs::path& root, const fs::path& outside) : root_(root) {
        // The real folder holds an inside copy of the name read; it moves with the folder.
        write_file(root / "d" / "secret.txt", "inside\n");
        fs::create_directory_symlink(outside, root / "d.link");
        flipper_ = std::thread([this] {
            while (!stop_.load()) {
                // RENAME_EXCHANGE swaps the two names in one step, so "d" is never missing: a call
                // meets either the folder or the link. Only swaps that worked are counted.
                if (::renameat2(AT_FDCWD, (root_ / "d").c_str(), AT_FDCWD,
                                (root_ / "d.link").c_str(), RENAME_EXCHANGE) == 0)
                    flips_.fetch_add(1);
            }
        });
    }
    // A std::thread still joinable when destroyed ends the program. Joining also ends the swaps
    // before the checks that follow the scope and before the temporary folder is removed.
    ~FlippingFolder() {
        stop_.store(true);
        flipper_.join();
    }
    std::uint64_t flips() const { return flips_.load(); }

private:
    fs::path root_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> flips_{0};
    std::thread flipper_;
};

TEST(RootedOpen, a_folder_flipped_to_a_link_outside_during_500_writes_and_reads_reaches_nothing_outside) {
    TempFolder folder;
    const fs::path root = folder / "root";
    const fs::path outside = folder / "outside";
    write_file(outside / "secret.txt", "OUTSIDE BYTES\n");
    fs::create_directory(root);
    ToolRunner runner{.folder = root, .options = {std::nullopt, qv::tools::access_project_folder_only}};

    int writes_done = 0, reads_done = 0, outside_reads = 0;
    {
        FlippingFolder flipping(root, outside);
        for (int i = 0; i < 500; ++i) {
            // Each round writes a new name, so a write that went through the link would leave an
            // extra entry outside.
            auto written = runner.call("fs_write", {{"path", "d/new-" + std::to_string(i) + ".txt"},
                                                    {"text", "written from the root\n"}});
            if (written) ++writes_done;
            auto read = runner.call("fs_read", {{"path", "d/secret.txt"}});
            // A refused call is expected whenever "d" is the link, so failures are not counted as
            // errors.
            if (read) {
                ++reads_done;
                // The word stands only in the outside file; the copy inside reads "inside".
                if (read->dump().find("OUTSIDE") != std::string::npos) ++outside_reads;
            }
        }
        // The flips really interleaved with the calls.
        EXPECT_GT(flipping.flips(), 100u);
    }
    // Read after the scope has ended, when the thread is joined and nothing moves. The one entry
    // is secret.txt.
    EXPECT_EQ(entries_in(outside), 1u) << "files appeared outside the root";
    EXPECT_EQ(read_file(outside / "secret.txt"), "OUTSIDE BYTES\n");
    EXPECT_EQ(outside_reads, 0);
    // Calls that met the folder as a folder went through.
    EXPECT_GT(writes_done, 0);
    EXPECT_GT(reads_done, 0);
}

TEST(RootedOpen, a_folder_flipped_to_a_link_outside_during_searches_and_listings_shows_nothing_outside) {
    TempFolder folder;
    const fs::path root = folder / "root";
    const fs::path outside = folder / "outside";
    write_file(outside / "secret.txt", "OUTSIDE BYTES\n");
    // A listing shows names and not contents, and secret.txt exists on both sides, so this
    // folder's name is what gives away a listing of the outside.
    write_file(outside / "outside-only" / "more.txt", "OUTSIDE MORE\n");
    fs::create_directory(root);
    ToolRunner runner{.folder = root, .options = {std::nullopt, qv::tools::access_project_folder_only}};

    int answers = 0, outside_answers = 0;
    // Looks for either mark in the whole answer, so both leaked text and leaked names count.
    // Failed calls are passed over.
    auto judge = [&](const qv::tools::ToolOutcome& answer) {
        if (!answer) return;
        ++answers;
        const std::string text = answer->dump();
        if (text.find("OUTSIDE") != std::string::npos || text.find("outside-only") != std::string::npos)
            ++outside_answers;
    };
    {
        FlippingFolder flipping(root, outside);
        for (int i = 0; i < 150; ++i) {
            // The pattern "." matches every line that is not empty, so any file the search reached
            // would show its text.
            judge(runner.call("fs_search", {{"path", "d"}, {"pattern", "."}}));
            judge(runner.call("fs_search", {{"path", "d/secret.txt"}, {"pattern", "."}}));
            judge(runner.call("fs_glob", {{"path", "d"}, {"pattern", "**"}}));
            judge(runner.call("fs_list", {{"path", "d"}}));
            // A depth of 3 reaches below the first level, where more.txt would lie.
            judge(runner.call("fs_list", {{"path", "d"}, {"depth", 3}}));
        }
        EXPECT_GT(flipping.flips(), 100u);
    }
    EXPECT_EQ(outside_answers, 0);
    // Calls that met the folder as a folder went through.
    EXPECT_GT(answers, 0);
}

TEST(RootedOpen, a_race_caught_at_the_open_is_refused_with_the_rules_text) {
    TempFolder folder;
    fs::create_directory(folder / "root");
    fs::create_directory(folder / "outside");
    write_file(folder / "outside" / "secret.txt", "OUTSIDE");
    fs::create_directory(folder / "root" / "d");
    qv::tools::ToolCallOptions options{std::nullopt, qv::tools::access_project_folder_only};
    // Judged while "d" is a folder, opened after it became a link out.
    auto read_path = qv::tools::resolve_tool_path(folder / "root", "d/secret.txt", options,
                                                  qv::tools::PathUse::read);
    auto write_path = qv::tools::resolve_tool_path(folder / "root", "d/new.txt", options,
                                                   qv::tools::PathUse::write);
    ASSERT_TRUE(read_path && write_path);
    EXPECT_TRUE(read_path->restricted());
    // Works because "d" is empty; fs::remove fails on a folder that has entries.
    fs::remove(folder / "root" / "d");
    fs::create_directory_symlink(folder / "outside", folder / "root" / "d");

    // The path was accepted when it was resolved, so this refusal must come from the open itself.
    auto read = qv::tools::read_whole_regular_file(*read_path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "path escapes device root via symlink: d/secret.txt: this employee may only reach "
              "the project folder (the administrator sets this)");
    auto written = qv::tools::replace_file_contents(*write_path, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "path escapes device root via symlink: d/new.txt: writes stay in the project folder "
              "for this employee");
    // The refused write must not leave even an empty new.txt behind.
    EXPECT_EQ(entries_in(folder / "outside"), 1u);
}

// The counterpart to the refusals: a path that climbs out of the root resolves as unrestricted,
// and the write reaches the outside file.
TEST(RootedOpen, full_access_uses_paths_as_they_are) {
    TempFolder folder;
    write_file(folder / "outside" / "a.txt", "out");
    fs::create_directory(folder / "root");
    qv::tools::ToolCallOptions options{std::nullopt, qv::tools::access_full};
    auto path = qv::tools::resolve_tool_path(folder / "root", "../outside/a.txt", options,
                                             qv::tools::PathUse::write);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_FALSE(path->restricted());
    ASSERT_TRUE(qv::tools::replace_file_contents(*path, "new"));
    EXPECT_EQ(read_file(folder / "outside" / "a.txt"), "new");
}

} // namespace
