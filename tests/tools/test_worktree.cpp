// Worktrees made by the real git in a temporary repository: the folder beside the repository's
// top folder, free names found past existing folders, git's own refusals, and folders outside
// any repository or a computer without git.
#include "core/tools/project_folders.hpp"
#include "core/tools/worktree.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using qv::test::ScopedEnv;
using qv::test::TempFolder;
using qv::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-01-01 00:00:00 UTC.
const system_clock::time_point new_year_2026{seconds(1'767'225'600)};

// Gives a result as text in both cases, so a test that expects an error but gets a success shows
// the returned value in its failure message instead of reading an error that is not there.
template <typename T> std::string error_of(const qv::Result<T>& result) {
    return result ? std::string("(succeeded: ") + *result + ")" : result.error().message();
}

// The tag is the number of whole seconds since 2020-01-01 UTC in the digits 0-9 and a-z: 35 gives
// "z" and 36 gives "10". New year 2026 is 189,388,800 seconds later, which gives "34r9c0". Moments
// before 2020 give "0", not a negative number.
TEST(WorktreeTag, counts_seconds_from_2020_in_base_36) {
    const std::vector<std::pair<system_clock::time_point, std::string>> cases{
        {new_year_2026, "34r9c0"},
        {system_clock::time_point(seconds(1'577'836'800)), "0"},
        {system_clock::time_point(seconds(1'577'836'800 + 35)), "z"},
        {system_clock::time_point(seconds(1'577'836'800 + 36)), "10"},
        {system_clock::time_point(seconds(1'500'000'000)), "0"},
        {system_clock::time_point(seconds(-5)), "0"},
    };
    for (const auto& [now, tag] : cases) EXPECT_EQ(qv::tools::worktree_base_tag(now), tag) << tag;
}

class Worktrees : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(repository / "sub");
        write_file(repository / "sub" / "file.txt", "hello\n");
        // The branch name is given so that the user's own git settings cannot change it.
        git({"init", "-q", "-b", "main", repository.native()});
        git({"-C", repository.native(), "add", "."});
        // The identity is passed for this one command, so the commit also works where git has no
        // user set up.
        git({"-C", repository.native(), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
             "commit", "-q", "-m", "first"});
        fs::create_directories(plain);
        // The repository's top folder is left off the list on purpose: the refusal test relies on
        // only "sub" being allowed.
        qv::tools::set_allowed_folders({(repository / "sub").native(), plain.native()});
    }
    // The list outlives the fixture, so it is emptied for the tests that follow.
    void TearDown() override { qv::tools::set_allowed_folders({}); }

    // A failed command marks the test as failed but does not stop it; the caller then gets an
    // empty string.
    static std::string git(const std::vector<std::string>& arguments) {
        auto out = qv::tools::run_git(arguments);
        EXPECT_TRUE(out) << out.error().message();
        return out.value_or("");
    }

    // Must stay the first member: the two paths below are built from it.
    TempFolder temp;
    fs::path repository = temp.path() / "app";
    fs::path plain = temp.path() / "plain";
};

TEST_F(Worktrees, a_worktree_lies_beside_the_repository_on_a_branch_named_by_the_tag) {
    const std::string sub = (repository / "sub").native();
    auto first = qv::tools::create_worktree(sub + "/", new_year_2026);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(*first, (temp.path() / "app-qv-34r9c0").native());
    EXPECT_EQ(qv::test::read_file(temp.path() / "app-qv-34r9c0" / "sub" / "file.txt"), "hello\n");
    EXPECT_EQ(git({"-C", *first, "rev-parse", "--abbrev-ref", "HEAD"}), "qv/34r9c0");

    // The same second again: the next free name, past a folder that already exists.
    fs::create_directories(temp.path() / "app-qv-34r9c0-1");
    // The first call took the plain name and the bare folder took "-1", so "-2" is next. The
    // branch gets the same suffix as the folder.
    auto second = qv::tools::create_worktree(sub, new_year_2026);
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_EQ(*second, (temp.path() / "app-qv-34r9c0-2").native());
    EXPECT_EQ(git({"-C", *second, "rev-parse", "--abbrev-ref", "HEAD"}), "qv/34r9c0-2");
}

TEST_F(Worktrees, gits_own_text_tells_why_it_refused) {
    // Only the branch is taken, not the folder name, so the search for a free folder stops at the
    // plain name and git itself has to refuse.
    git({"-C", repository.native(), "branch", "qv/34r9c0"});
    auto refused = qv::tools::create_worktree((repository / "sub").native(), new_year_2026);
    // All that git wrote to its standard error, trimmed, and nothing of ours.
    const std::string text = error_of(refused);
    EXPECT_TRUE(text.starts_with("Preparing worktree") || text.starts_with("fatal")) << text;
    EXPECT_TRUE(text.ends_with("fatal: a branch named 'qv/34r9c0' already exists")) << text;
    EXPECT_FALSE(fs::exists(temp.path() / "app-qv-34r9c0"));
}

TEST_F(Worktrees, a_folder_outside_a_repository_or_without_git_or_off_the_list_is_refused) {
    const std::string given = plain.native() + "/";
    EXPECT_EQ(error_of(qv::tools::create_worktree(given, new_year_2026)), given + " is not in a Git repository");
    {
        // The search path now holds only a folder without a git program. Creating a worktree
        // reports this like a missing repository, while run_git names the real cause.
        ScopedEnv no_git("PATH", temp.path().native());
        const std::string sub = (repository / "sub").native();
        EXPECT_EQ(error_of(qv::tools::create_worktree(sub, new_year_2026)), sub + " is not in a Git repository");
        EXPECT_EQ(error_of(qv::tools::run_git({"version"})),
                  "git is not available on this computer: No such file or directory");
    }
    EXPECT_EQ(error_of(qv::tools::create_worktree(repository.native(), new_year_2026)),
              "the folder " + repository.native() +
                  " is not one of this computer's project folders (add it in the app)");
}

TEST_F(Worktrees, a_git_that_never_ends_is_stopped_at_the_limit) {
    const fs::path bin = temp.path() / "bin";
    // With exec the sleep replaces the shell, so the process that was started is itself the one
    // that sleeps.
    write_file(bin / "git", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    // The fake git is found first; the system folders stay on the path so that the script finds
    // sleep.
    ScopedEnv slow_git("PATH", bin.native() + ":/usr/bin:/bin");
    const auto started = steady_clock::now();
    EXPECT_EQ(error_of(qv::tools::run_git({"version"}, seconds(1))), "git did not finish within 1 s");
    // A wide margin for slow machines, yet far below the 600 seconds the script would take if it
    // were waited for.
    EXPECT_LT(steady_clock::now() - started, seconds(60));
}

} // namespace
