/*
 * Checks how a path sent by the assistant is judged against a root folder, using a real tree of
 * files and links on disk. One table of paths feeds two tests: the first compares the decision and
 * its text for several access levels and both uses, the second opens the allowed paths beneath the
 * root and compares them with what stat finds. The table holds place holders because the tree gets
 * a new folder for each test, so rows must go through fill() once SetUp has set base and root. The
 * remaining tests cover unusual roots, NUL bytes and the purely lexical helpers, which need no
 * tree.
 */
#include "core/tools/device_root.hpp"
#include "core/tools/device_switches.hpp"
#include "core/tools/rooted_open.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qv::tools::PathUse;
using qv::tools::ToolCallOptions;
using qv::tools::resolve_in_device_root;

namespace {

// A real folder tree under a fresh temporary folder:
//   base/root/          the call's root, with links of every kind
//   base/root-evil/     a sibling whose name starts with the root's name
//   base/outside/       what the escaping links point at
class DeviceRootTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds
        // the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "qv-root-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary folder may itself be reached through a link. Taking its canonical name
        // here lets later tests compare canonical results with base as plain text.
        base = qv::tools::canonicalize_plain(pattern).value().native();
        root = base + "/root";
        fs::create_directories(root + "/sub");
        fs::create_directories(base + "/root-evil");
        fs::create_directories(base + "/outside/deep");
        write(root + "/sub/file.txt");
        write(base + "/root-evil/f.txt");
        write(base + "/outside/secret.txt");

        // Relative targets are resolved from the folder that holds the link, here root, so
        // "../outside" means base/outside. Creating a link doesn't check its target, which is why
        // chain_a can be made before chain_b.
        link("sub", "inner_link");
        link(root + "/sub/file.txt", "inner_abs_link");
        link("sub/file.txt", "inside_file_link");
        link("sub/missing.txt", "dangling_in");
        link("../outside", "out_link");
        link(base + "/outside", "out_abs");
        link("chain_b", "chain_a");
        link("../outside", "chain_b");
        link("../outside/missing.txt", "dangling_out");
        link("../outside/secret.txt", "file_link");
        link("../root-evil", "evil_link");
        link("loop", "loop");
        link("loop_b", "loop_a");
        link("loop_a", "loop_b");
        // Dangling links whose lexical target lies inside the root but whose real one does not.
        link("out_link/new.txt", "dangling_via_link");
        link("../outside/deep", "deep");
        // Read as text, deep/../new.txt is root/new.txt. The kernel follows deep to
        // base/outside/deep first, so its ".." leads to base/outside and the real target is
        // base/outside/new.txt.
        link("deep/../new.txt", "dangling_dotdot");
        link("chain_a/new.txt", "dangling_via_chain");
    }
    void TearDown() override { fs::remove_all(base); }

    // The temporary stream is flushed and closed at the end of the statement, so the one-byte file
    // is complete when the call returns. The parent folder has to exist already.
    static void write(const std::string& path) { std::ofstream(path) << "x"; }
    void link(const std::string& target, const std::string& name) {
        fs::create_symlink(target, root + "/" + name);
    }

    std::string base;
    std::string root;
};

constexpr const char* level0_suffix =
    ": this employee may only reach the project folder (the administrator sets this)";
// Expected for refused writes at level 0 as well as level 1; the level 0 text above appears only
// on refused reads.
constexpr const char* write_suffix = ": writes stay in the project folder for this employee";

ToolCallOptions with_access(std::uint8_t access) { return ToolCallOptions{std::nullopt, access}; }

// The two escaping kinds differ in where the escape shows: escapes is visible in the normalised
// text alone, escapes_via_symlink only once links are followed. They lead to different refusal
// texts.
enum class Kind { inside, escapes, escapes_via_symlink };

struct Case {
    const char* name;
    std::string path;      // as the assistant sends it ("@" stands for base, "%" for root)
    Kind kind;
    std::string candidate; // the lexically normalised result, same place holders
};

// Swaps the place holders for the real folders. The search starts again from the front after each
// replacement, so base and root must not contain % or @ themselves.
std::string fill(std::string text, const std::string& base, const std::string& root) {
    for (std::size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, root);
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, base);
    return text;
}

// The candidate is what the path becomes by text alone, with link names kept. For example
// out_link/../sub/file.txt turns into %/sub/file.txt and counts as inside, because out_link is
// cancelled before any link is followed. Link loops count as escapes via symlink, since they never
// lead to a place that could be judged.
const std::vector<Case> cases = {
    {"empty path is the root", "", Kind::inside, "%"},
    {"dot is the root", ".", Kind::inside, "%"},
    {"plain file", "sub/file.txt", Kind::inside, "%/sub/file.txt"},
    {"dotdot inside the root", "a/../sub/file.txt", Kind::inside, "%/sub/file.txt"},
    {"dot in the middle", "sub/./file.txt", Kind::inside, "%/sub/file.txt"},
    {"repeated and trailing separators", "sub//file.txt/", Kind::inside, "%/sub/file.txt"},
    {"new file in new folders", "new/dir/file.txt", Kind::inside, "%/new/dir/file.txt"},
    {"absolute path inside", "%/sub/./file.txt", Kind::inside, "%/sub/file.txt"},
    {"link inside to inside keeps its name", "inner_link/file.txt", Kind::inside,
     "%/inner_link/file.txt"},
    {"absolute link to inside", "inner_abs_link", Kind::inside, "%/inner_abs_link"},
    {"link to file inside followed by slash", "inside_file_link/", Kind::inside,
     "%/inside_file_link"},
    {"dangling link to inside", "dangling_in", Kind::inside, "%/dangling_in"},
    {"link to a folder inside followed by slash", "inner_link/", Kind::inside, "%/inner_link"},
    {"dotdot after a link out is lexical", "out_link/../sub/file.txt", Kind::inside,
     "%/sub/file.txt"},
    {"dotdot escapes", "../outside/secret.txt", Kind::escapes, "@/outside/secret.txt"},
    {"dotdot through a folder escapes", "sub/../../outside/secret.txt", Kind::escapes,
     "@/outside/secret.txt"},
    {"sibling with the root's name as prefix", "../root-evil/f.txt", Kind::escapes,
     "@/root-evil/f.txt"},
    {"absolute path into the prefix sibling", "@/root-evil/f.txt", Kind::escapes,
     "@/root-evil/f.txt"},
    {"absolute path elsewhere", "/etc/passwd", Kind::escapes, "/etc/passwd"},
    {"dotdot never climbs above slash", "../../../../../../../../../../x", Kind::escapes, "/x"},
    {"relative link out", "out_link/secret.txt", Kind::escapes_via_symlink, "%/out_link/secret.txt"},
    {"the escaping link itself", "out_link", Kind::escapes_via_symlink, "%/out_link"},
    {"new file under a link out", "out_link/new.txt", Kind::escapes_via_symlink,
     "%/out_link/new.txt"},
    {"absolute link out", "out_abs/secret.txt", Kind::escapes_via_symlink, "%/out_abs/secret.txt"},
    {"link chain out", "chain_a/secret.txt", Kind::escapes_via_symlink, "%/chain_a/secret.txt"},
    {"link into the prefix sibling", "evil_link/f.txt", Kind::escapes_via_symlink,
     "%/evil_link/f.txt"},
    {"link to file outside followed by slash", "file_link/", Kind::escapes_via_symlink,
     "%/file_link"},
    {"dangling link out", "dangling_out", Kind::escapes_via_symlink, "%/dangling_out"},
    {"dangling link through a link out", "dangling_via_link", Kind::escapes_via_symlink,
     "%/dangling_via_link"},
    {"dangling link with dotdot after a link out", "dangling_dotdot", Kind::escapes_via_symlink,
     "%/dangling_dotdot"},
    {"dangling link through a chain out", "dangling_via_chain", Kind::escapes_via_symlink,
     "%/dangling_via_chain"},
    {"link to itself", "loop", Kind::escapes_via_symlink, "%/loop"},
    {"two links in a loop", "loop_a/x", Kind::escapes_via_symlink, "%/loop_a/x"},
};

TEST_F(DeviceRootTree, every_case_is_decided_by_access_level_and_write_flag) {
    for (const auto& c : cases) {
        const std::string path = fill(c.path, base, root);
        const std::string candidate = fill(c.candidate, base, root);
        // The refusal quotes the path as it was sent, not the normalised candidate.
        const std::string refusal =
            (c.kind == Kind::escapes ? "path escapes device root: "
                                     : "path escapes device root via symlink: ") +
            path;
        // Level 7 has no meaning of its own here and must be as strict as level 0, so an unknown
        // number never widens access.
        for (std::uint8_t level : {0, 1, 2, 7}) {
            for (PathUse use : {PathUse::read, PathUse::write}) {
                SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level) +
                             (use == PathUse::write ? ", write" : ", read"));
                auto result = resolve_in_device_root(root, path, with_access(level), use);
                // Level 2 allows everything, level 1 adds reads outside the root, and other levels
                // allow only paths inside. For out_link/secret.txt at level 1, the read passes and
                // the write is refused.
                const bool allowed = c.kind == Kind::inside || level == 2 ||
                                     (level == 1 && use == PathUse::read);
                if (allowed) {
                    ASSERT_TRUE(result.has_value()) << result.error().text();
                    // Even an allowed path outside the root comes back as its lexical form, with
                    // links left unresolved.
                    EXPECT_EQ(result->native(), candidate);
                } else {
                    ASSERT_FALSE(result.has_value()) << result->native();
                    EXPECT_EQ(result.error().text(),
                              refusal + (use == PathUse::write ? write_suffix : level0_suffix));
                }
            }
        }
    }
}

TEST_F(DeviceRootTree, opening_beneath_the_root_reaches_what_the_path_names_for_every_allowed_case) {
    // The most restricted level: every allowed path is opened beneath the root, and must land
    // on the same file (or the same absence) as the lexically normalised path it was judged as.
    for (const auto& c : cases) {
        if (c.kind != Kind::inside) continue;
        SCOPED_TRACE(c.name);
        const std::string path = fill(c.path, base, root);
        auto tool_path = qv::tools::resolve_tool_path(root, path, with_access(0), PathUse::read);
        ASSERT_TRUE(tool_path) << tool_path.error().text();
        ASSERT_TRUE(tool_path->restricted());
        struct stat expected {};
        // errno means something only after stat has failed, so success is recorded as 0. The
        // candidate is used rather than the raw path because the kernel would reject
        // sub//file.txt/ for its trailing slash, while the judged path has none.
        const int expected_error =
            ::stat(fill(c.candidate, base, root).c_str(), &expected) == 0 ? 0 : errno;
        auto seen = qv::tools::stat_tool_path(*tool_path, true);
        if (expected_error != 0) {
            ASSERT_FALSE(seen);
            EXPECT_EQ(seen.error().os_error_number(), expected_error);
        } else {
            ASSERT_TRUE(seen) << seen.error().text();
            // stat follows links, so for inner_abs_link both sides must give the inode of
            // sub/file.txt and not that of the link.
            EXPECT_EQ(seen->st_ino, expected.st_ino);
        }
    }
}

TEST_F(DeviceRootTree, a_refused_write_through_a_dangling_link_creates_nothing_outside) {
    // The link's text, out_link/new.txt, looks as if it stays inside, but out_link leads to
    // base/outside. Level 1 is used because it may read there, which leaves the write rule as the
    // reason for refusal.
    auto result = resolve_in_device_root(root, "dangling_via_link", with_access(1), PathUse::write);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(base + "/outside/new.txt"));
}

TEST_F(DeviceRootTree, a_root_given_with_extra_separators_is_normalised_first) {
    auto result = resolve_in_device_root(root + "//./", "sub/file.txt", with_access(0), PathUse::read);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->native(), root + "/sub/file.txt");
}

// Links resolve to places under the real root, which don't begin with the alias. Comparing them
// with the alias would refuse even inner_link, so the real root decides, while the returned path
// keeps the alias spelling.
TEST_F(DeviceRootTree, a_root_reached_through_a_link_judges_links_by_the_real_root) {
    fs::create_symlink(root, base + "/root_alias");
    const std::string alias = base + "/root_alias";
    auto inside = resolve_in_device_root(alias, "inner_link/file.txt", with_access(0), PathUse::write);
    ASSERT_TRUE(inside.has_value()) << inside.error().text();
    EXPECT_EQ(inside->native(), alias + "/inner_link/file.txt");
    // The target sub/missing.txt doesn't exist, so this also covers judging a missing target
    // against the real root.
    EXPECT_TRUE(resolve_in_device_root(alias, "dangling_in", with_access(0), PathUse::write));
    EXPECT_FALSE(resolve_in_device_root(alias, "out_link/x", with_access(0), PathUse::write));
}

// With no folder on disk there are no links to follow, so the text alone decides: a/b.txt stays
// inside and ../x still escapes.
TEST_F(DeviceRootTree, every_path_inside_a_missing_root_is_accepted) {
    const std::string missing = base + "/not-there";
    auto inside = resolve_in_device_root(missing, "a/b.txt", with_access(0), PathUse::write);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->native(), missing + "/a/b.txt");
    auto outside = resolve_in_device_root(missing, "../x", with_access(0), PathUse::read);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().text(), std::string("path escapes device root: ../x") + level0_suffix);
}

TEST_F(DeviceRootTree, a_path_with_a_nul_byte_is_refused_at_every_level) {
    // The kernel would stop at the NUL and open the root's parent.
    const std::string path("..\0x", 4);
    // Level 2 accepts every path in the table above, so its refusal here shows that the NUL check
    // doesn't depend on access.
    for (std::uint8_t level : {0, 1, 2}) {
        auto result = resolve_in_device_root(root, path, with_access(level), PathUse::read);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "invalid path (contains a NUL byte)");
    }
}

// Unlike resolve_in_device_root, which keeps link names, this gives the real location, so out_link
// disappears from the result.
TEST_F(DeviceRootTree, canonicalize_plain_follows_links_and_needs_an_existing_path) {
    auto through_link = qv::tools::canonicalize_plain(root + "/out_link/./secret.txt");
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(through_link->native(), base + "/outside/secret.txt");
    auto missing = qv::tools::canonicalize_plain(root + "/nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(PathRules, normalisation_is_lexical_and_by_components) {
    using qv::tools::normalize_lexically;
    EXPECT_EQ(normalize_lexically("/a//b/./c/"), "/a/b/c");
    // The first ".." cancels a, and the other two are dropped because nothing lies above the
    // slash. A relative path has no such floor, so "../../x/.." keeps its two leading "..".
    EXPECT_EQ(normalize_lexically("/a/../../../x"), "/x");
    EXPECT_EQ(normalize_lexically("/.."), "/");
    EXPECT_EQ(normalize_lexically("src/../lib/a.txt"), "lib/a.txt");
    EXPECT_EQ(normalize_lexically("../../x/.."), "../..");
    // A relative path that cancels out entirely becomes "." rather than an empty string.
    EXPECT_EQ(normalize_lexically("a/.."), ".");
    EXPECT_EQ(normalize_lexically(""), ".");
}

TEST(PathRules, containment_compares_whole_components) {
    using qv::tools::path_begins_with;
    EXPECT_TRUE(path_begins_with("/home/u/proj/src", "/home/u/proj"));
    EXPECT_TRUE(path_begins_with("/home/u/proj", "/home/u/proj/"));
    EXPECT_TRUE(path_begins_with("/a//b/./c/", "/a/b"));
    // A plain text prefix test would accept this, since "project" starts with "proj". Comparing
    // whole components keeps such siblings apart.
    EXPECT_FALSE(path_begins_with("/home/u/project", "/home/u/proj"));
    EXPECT_FALSE(path_begins_with("/root-evil", "/root"));
    EXPECT_FALSE(path_begins_with("/home", "/home/u"));
    EXPECT_FALSE(path_begins_with("home/u", "/home"));
    EXPECT_TRUE(path_begins_with("/anything", "/"));
}

} // namespace
