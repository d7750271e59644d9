/*
 * Tests a set of paths that compares members by a simplified form of their text and limits its own
 * growth. path_comparison_form decides when two spellings are one path, and add and contains are
 * both held to it. When an add would push a non-empty set past 2000, the old members go first and
 * the new ones are kept whole. The last tests check that this holds with several threads at work
 * and that remembered_paths gives the same set on each call.
 */
#include "desktop/remembered_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using qv::desktop::path_comparison_form;
using qv::desktop::RememberedPaths;

namespace {

// Gives the prefix followed by 0 to count - 1. The paths are all different, so set sizes can be
// worked out from the counts; a count of 0 gives an empty list.
std::vector<std::string> numbered_paths(const std::string& prefix, std::size_t count) {
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i));
    return paths;
}

} // namespace

TEST(RememberedPaths, matches_paths_by_their_components_not_their_text) {
    RememberedPaths set;
    set.add({"/home/u/a.txt", "rel/b.txt", "./c.txt", "/home/u/../d.txt"});
    struct Case {
        const char* asked;
        bool member;
    };
    // Repeated slashes, inner "." components and trailing slashes do not matter; letter case, a
    // leading "/" and a leading "./" do. ".." is never resolved: "/home/u/../d.txt" is not
    // "/home/d.txt", since with a symbolic link in the path the two can be different files.
    const std::vector<Case> cases = {
        {"/home/u/a.txt", true},
        {"/home/u//a.txt", true},
        {"/home/u/./a.txt", true},
        {"/home/u/a.txt/", true},
        {"//home///u/a.txt//", true},
        {"/home/u/A.txt", false},
        {"home/u/a.txt", false},
        {"/home/u/a.txt.", false},
        {"rel/b.txt", true},
        {"rel//./b.txt/", true},
        {"./rel/b.txt", false},
        {"./c.txt", true},
        {".//c.txt", true},
        {"c.txt", false},
        {"/home/u/../d.txt", true},
        {"/home/d.txt", false},
        {"/home/x/../d.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(set.contains(c.asked), c.member) << c.asked;
    // Spellings of one path are one member.
    set.add({"/home/u//a.txt", "/home/u/a.txt/"});
    EXPECT_EQ(set.size(), 4u);
}

TEST(RememberedPaths, comparison_forms_keep_root_leading_dot_and_parent_components) {
    EXPECT_EQ(path_comparison_form(""), "");
    EXPECT_EQ(path_comparison_form("/"), "/");
    // After the root a "." adds nothing, so only "/" remains.
    EXPECT_EQ(path_comparison_form("//./"), "/");
    EXPECT_EQ(path_comparison_form("."), ".");
    EXPECT_EQ(path_comparison_form("./"), ".");
    // A "." is kept only at the very start, as in the two lines above; here it follows "a" and
    // disappears.
    EXPECT_EQ(path_comparison_form("a/."), "a");
    EXPECT_EQ(path_comparison_form(".hidden/x"), ".hidden/x");
    EXPECT_EQ(path_comparison_form("../a//b/"), "../a/b");
    EXPECT_EQ(path_comparison_form("./../a"), "./../a");
    // Bytes that are not UTF-8 are kept as they are.
    EXPECT_EQ(path_comparison_form("/tmp/\xff\xfe//x"), "/tmp/\xff\xfe/x");
}

TEST(RememberedPaths, an_add_that_would_pass_2000_members_empties_the_set_first) {
    // The set is cleared when it holds something and held + added is over 2000. So 1998 + 2 stays,
    // 1999 + 2 leaves just the 2 new paths, and 0 + 2500 is kept whole because there is nothing to
    // clear.
    struct Case {
        std::size_t held;
        std::size_t added;
        std::size_t after;  // members afterwards
        bool old_kept;
    };
    const std::vector<Case> cases = {
        {1999, 2, 2, false},   // 2001: cleared, only the new two
        {1998, 2, 2000, true}, // exactly 2000: nothing cleared
        {1999, 1, 2000, true},
        {2000, 1, 1, false},
        {0, 2500, 2500, true}, // one add to an empty set is kept whole
        {1, 2500, 2500, false},
        {5, 0, 5, true},
    };
    for (const auto& c : cases) {
        RememberedPaths set;
        set.add(numbered_paths("/old/", c.held));
        set.add(numbered_paths("/new/", c.added));
        EXPECT_EQ(set.size(), c.after) << c.held << " + " << c.added;
        // With nothing held, "/old/0" was never added and says nothing about clearing.
        if (c.held > 0) {
            EXPECT_EQ(set.contains("/old/0"), c.old_kept) << c.held << " + " << c.added;
        }
        if (c.added > 0) {
            // The first and the last new path are both looked up, to show that the add was not cut
            // short.
            EXPECT_TRUE(set.contains("/new/0"));
            EXPECT_TRUE(set.contains("/new/" + std::to_string(c.added - 1)));
        }
    }
}

TEST(RememberedPaths, the_clearing_counts_the_paths_given_even_those_already_held) {
    RememberedPaths set;
    set.add(numbered_paths("/old/", 1999));
    // One of the two is already a member; the add still brings two paths and clears.
    set.add({"/old/0", "/new"});
    // 1999 + 2 = 2001 clears the set, although the union would have had exactly 2000 members.
    // "/old/0" is present only because the second add brought it again.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("/old/0"));
    EXPECT_FALSE(set.contains("/old/1"));
    // After an add of more than 2000 to an empty set, the next add clears.
    RememberedPaths big;
    big.add(numbered_paths("/pick/", 2001));
    big.add({"/one"});
    EXPECT_EQ(big.size(), 1u);
}

TEST(RememberedPaths, threads_adding_at_once_leave_only_whole_adds_within_the_bound) {
    RememberedPaths set;
    // 8 writers × 150 adds × 7 paths make 8400 paths, far above 2000, so the set must be cleared
    // several times during the run. At most 285 groups, 1995 paths, fit at once.
    constexpr int writers = 8;
    constexpr int adds_per_writer = 150;
    constexpr std::size_t group = 7;
    auto group_paths = [](int writer, int add) {
        return numbered_paths("/w" + std::to_string(writer) + "/a" + std::to_string(add) + "/", group);
    };
    std::atomic<bool> over_bound{false};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // The writer's number is captured by value, because the loop changes w while the threads
        // run.
        threads.emplace_back([&, w] {
            for (int a = 0; a < adds_per_writer; ++a) set.add(group_paths(w, a));
        });
    }
    // Testers run beside the writers, as the window thread tests while a pick adds.
    std::vector<std::thread> testers;
    for (int t = 0; t < 2; ++t) {
        testers.emplace_back([&, t] {
            // Runs until the writers are done, so tests and adds overlap for as long as possible.
            for (int i = 0; writing.load(); ++i) {
                (void)set.contains("/w" + std::to_string(t) + "/a" + std::to_string(i % adds_per_writer) + "/0");
                if (set.size() > qv::desktop::remembered_paths_bound) over_bound = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The order matters: the testers stop only once this flag is false, so joining them earlier
    // would never return.
    writing = false;
    for (auto& thread : testers) thread.join();

    EXPECT_FALSE(over_bound.load());
    // Each add is cleared and inserted under the lock as one step, so an add is either all
    // there or all gone.
    std::size_t whole_groups = 0;
    for (int w = 0; w < writers; ++w) {
        for (int a = 0; a < adds_per_writer; ++a) {
            std::size_t present = 0;
            for (const auto& path : group_paths(w, a)) present += set.contains(path) ? 1 : 0;
            EXPECT_TRUE(present == 0 || present == group) << w << "/" << a << ": " << present;
            if (present == group) ++whole_groups;
        }
    }
    // Whichever add came last cannot have been cleared by a later one, so at least its group is
    // there.
    EXPECT_GT(whole_groups, 0u);
    // All the paths are different, so an equal count rules out stray members and members counted
    // twice.
    EXPECT_EQ(set.size(), whole_groups * group);
    EXPECT_LE(set.size(), qv::desktop::remembered_paths_bound);
}

TEST(RememberedPaths, the_process_wide_set_is_one_set) {
    // These are two separate calls, with different spellings of one path. The path stays in the
    // set afterwards, hence its distinctive folder name.
    qv::desktop::remembered_paths().add({"/tmp/qv-remembered-test/notes.txt"});
    EXPECT_TRUE(qv::desktop::remembered_paths().contains("/tmp//qv-remembered-test/notes.txt"));
}
