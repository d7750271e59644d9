// The ignore rules against git itself: the same fixture is walked and given to
// `git check-ignore --no-index`, and every path must be left out by the walk exactly when git
// calls it ignored. A table of single rules checks the finer points one by one.
#include "core/tools/ignore_rules.hpp"
#include "core/tools/walk.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace fs = std::filesystem;
using qv::test::TempFolder;
using qv::test::write_file;
using qv::tools::EntryIs;
using qv::tools::IgnoreRules;
using qv::tools::IgnoreVerdict;

namespace {

// One row puts a single path to a single ignore file. The verdict is for that path alone: a row
// says nothing of what an ignored parent folder would do to it, which the walk test below covers.
struct RuleCase {
    std::string file;
    std::string path;
    EntryIs kind;
    IgnoreVerdict verdict;
};

// The three verdicts differ in which line had the last word: `ignored` when the last matching line
// is a plain pattern, `kept` when it starts with "!", and `none` when no line matches. Telling
// `kept` from `none` matters once files are nested, since in git only a real match overrides what
// a file further up says.
TEST(IgnoreRules, single_files_follow_the_git_pattern_rules) {
    const auto I = IgnoreVerdict::ignored;
    const auto K = IgnoreVerdict::kept;
    const auto N = IgnoreVerdict::none;
    const auto F = EntryIs::file;
    const auto D = EntryIs::folder;
    const std::vector<RuleCase> cases = {
        {"*.log\n", "a.log", F, I},
        {"*.log\n", "deep/er/a.log", F, I},
        {"*.log\n!keep.log\n", "x/keep.log", F, K},
        {"!keep.log\n*.log\n", "keep.log", F, I}, // the later line wins
        {"# comment\n", "# comment", F, N},
        {"\\#hash\n", "#hash", F, I},
        {"\\!bang\n", "!bang", F, I},
        {"trail   \n", "trail", F, I},
        {"trail\\ \n", "trail ", F, I},
        {"trail\\ \n", "trail", F, N},
        {"build/\n", "build", F, N},
        {"build/\n", "x/build", D, I},
        {"/top\n", "top", F, I},
        {"/top\n", "x/top", F, N},
        {"doc/frotz\n", "doc/frotz", D, I},
        {"doc/frotz\n", "a/doc/frotz", D, N},
        {"**/foo\n", "foo", F, I},
        {"**/foo\n", "a/b/foo", F, I},
        {"**/foo/bar\n", "x/foo/bar", F, I},
        {"abc/**\n", "abc/x/y", F, I},
        {"abc/**\n", "abc", D, N},
        {"a/**/b\n", "a/b", F, I},
        {"a/**/b\n", "a/x/y/b", F, I},
        {"a/**/b\n", "ab", F, N},
        {"a**b\n", "axxb", F, I},
        {"a**b\n", "a/b", F, N},  // not a whole component: one "*"
        {"foo/*\n", "foo/x", F, I},
        {"foo/*\n", "foo/x/y", F, N},
        {"?.c\n", "a.c", F, I},
        {"?.c\n", "ab.c", F, N},
        {"[abc].txt\n", "b.txt", F, I},
        {"[!abc].txt\n", "b.txt", F, N},
        {"[^abc].txt\n", "d.txt", F, I},
        {"[a-c]x\n", "bx", F, I},
        {"[]]x\n", "]x", F, I},
        {"[[:digit:]]x\n", "7x", F, I},
        {"[[:digit:]]x\n", "ax", F, N},
        {"[[:bogus:]]x\n", "ax", F, N},
        {"un[closed\n", "un[closed", F, N},
        {"a\\*b\n", "a*b", F, I},
        {"a\\*b\n", "axb", F, N},
        {"lone\\\n", "lone\\", F, N},
        {"*\n!*.c\n", "x.c", F, K},
        {"\xEF\xBB\xBF" "bom\r\nnext\r\n", "bom", F, I},
        {"x\r\n", "x", F, I},
        {"caf\xC3\xA9\n", "caf\xC3\xA9", F, I},
        {"[\xC3\xA9]\n", "\xA9", F, I}, // bytes, as git matches them
        {"*\n", "line\nbreak", F, I},
    };
    for (const auto& c : cases) {
        const auto rules = IgnoreRules::compile(c.file);
        // A failed row does not stop the loop, so the message carries the rules and the path to
        // tell which row it was.
        EXPECT_EQ(rules.match(c.path, c.kind), c.verdict) << "rules " << c.file << " path " << c.path;
    }
}

// Runs git with no configuration of the machine or the user.
std::string git_check_ignore(const fs::path& repository, const std::vector<std::string>& paths) {
    // The list lies beside the repository, not in it, so the tree that is walked stays as the test
    // built it.
    const fs::path list = repository.parent_path() / "paths";
    std::string input;
    // Each path ends in a zero byte, the separator that `-z` asks for, so spaces and other special
    // characters in a name need no quoting.
    for (const auto& path : paths) input += path + '\0';
    write_file(list, input);
    // The `cd` makes the listed paths relative to the top of the repository, as the walk reports
    // them. With `-z` git also prints its answer unquoted and ended by zero bytes, and it prints
    // just the ignored paths.
    const std::string command = "cd '" + repository.native() +
                                "' && env HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
                                "git check-ignore --no-index -z --stdin < '" + list.native() + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that cannot be opened gives an empty answer, which the caller's check for an empty
    // set turns into a failure.
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// Both sides become sets of paths relative to the repository, one from the walk and one from git,
// and each created path is looked up in both.
TEST(IgnoreRules, a_walk_leaves_out_exactly_what_git_check_ignore_calls_ignored) {
    TempFolder folder;
    const fs::path repository = folder / "repo";
    fs::create_directories(repository);
    ASSERT_EQ(std::system(("git init -q '" + repository.native() + "'").c_str()), 0);
    // This file ranks below every .gitignore: "*.tmp" leaves out scratch.tmp, but "!keep.tmp" in
    // the root .gitignore brings keep.tmp back.
    write_file(repository / ".git/info/exclude", "*.tmp\nexcluded-by-info\n");
    // "excluded/" followed by "!excluded/keep.txt" checks that a file cannot be brought back once
    // its folder is ignored.
    write_file(repository / ".gitignore",
               "# the documentation's cases\n"
               "*.log\n"
               "!important.log\n"
               "/root-only.txt\n"
               "doc/frotz/\n"
               "frotz-any/\n"
               "foo/*\n"
               "**/logs\n"
               "abc/**\n"
               "a/**/b\n"
               "\\#hash\n"
               "\\!bang\n"
               "space\\ \n"
               "spaces   \n"
               "[abc]x.txt\n"
               "[!a]y.txt\n"
               "[[:digit:]]z.txt\n"
               "bad[\n"
               "dir-only/\n"
               "excluded/\n"
               "!excluded/keep.txt\n"
               "!keep.tmp\n"
               "deep/**/end.txt\n"
               "ab**cd\n"
               "?.q\n");
    // A nested file outranks the root one for its own subtree: sub/s.log is kept again.
    // "/anchored" is tied to this folder, so it takes sub/anchored and leaves sub/x/anchored,
    // while "foo" matches at both depths.
    write_file(repository / "sub/.gitignore", "!*.log\n/anchored\nfoo\n");
    write_file(repository / "sub/inner/.gitignore", "*.log\n");

    const std::vector<std::string> files = {
        "a.log", "important.log", "root-only.txt", "sub/root-only.txt", "doc/frotz/x.c",
        "x/doc/frotz/y.c", "frotz-any", "q/frotz-any/z.c", "foo/test.json", "foo/bar/hello.c",
        "logs/a.c", "deep/logs/b.c", "abc/x/y.c", "a/b", "a/x/y/b", "#hash", "!bang", "space ",
        "spaces", "bx.txt", "dx.txt", "ay.txt", "by.txt", "1z.txt", "bad[", "dir-only",
        "other/dir-only/f.c", "excluded/keep.txt", "excluded/other.txt", "scratch.tmp", "keep.tmp",
        "excluded-by-info/f.c", "deep/end.txt", "deep/x/y/end.txt", "abxxcd", "ab/cd", "a.q",
        "ab.q", "sub/s.log", "sub/anchored", "sub/x/anchored", "sub/foo", "sub/x/foo/f.c",
        "sub/inner/i.log", "sub/inner/kept.c", "plain.c"};
    std::set<std::string> all;
    for (const auto& file : files) {
        write_file(repository / file, "x\n");
        // Adds the file and each folder above it: "doc/frotz/x.c" gives itself, "doc/frotz" and
        // "doc", then the empty parent ends the loop. The set merges folders that files share.
        for (fs::path part = fs::path(file); !part.empty(); part = part.parent_path())
            all.insert(part.native());
    }
    fs::create_directories(repository / "other/dir-only");
    fs::create_directories(repository / "dir-only-file-parent");

    std::set<std::string> walked;
    qv::tools::walk_tree(repository.native(), {.profile = qv::tools::WalkProfile::listing},
                         [&](const qv::tools::WalkEntry& entry) {
                             if (entry.depth > 0) walked.insert(std::string(entry.relative));
                             return qv::tools::WalkStep::next;
                         });
    const std::vector<std::string> listed(all.begin(), all.end());
    // The tree must be complete on disk by now: folders are sent without a trailing slash, so git
    // looks at the disk to tell them from files for rules such as "dir-only/".
    const std::string output = git_check_ignore(repository, listed);
    std::set<std::string> ignored_by_git;
    // Needs each path to end in a zero byte. For "a.log" the end is at 5 and the next path starts
    // at 6.
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\0', at);
        ignored_by_git.insert(output.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(ignored_by_git.empty()) << "git gave no answer";
    for (const auto& path : all) {
        if (path.starts_with(".git")) continue;
        if (path == ".gitignore" || path.ends_with("/.gitignore")) continue;
        // Files below an ignored folder agree as well: the walk never enters the folder, and git
        // calls everything under it ignored.
        EXPECT_EQ(walked.contains(path), !ignored_by_git.contains(path)) << path;
    }
}

} // namespace
