// The files panel's operations in a real project folder: listing order and filters, the text
// limits, finding a file by the path a conversation named, and undoing a tool's change in the
// file's own encoding, with every way out of the folder refused.
#include "core/tools/project_files.hpp"
#include "core/tools/project_folders.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::write_file;
using qv::tools::FolderEntry;
namespace fs = std::filesystem;

const std::string not_inside = "not a path inside the folder";
const std::string changed_since = "the file has changed since; nothing was undone";

// Gives a fixed text on success, so that comparing it with an expected error fails readably
// instead of asking a success for its error.
template <typename T> std::string error_of(const qv::Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error().message();
}

// The project is a subfolder of the temporary folder, so a test can put files beside it that count
// as outside and are still removed with the rest.
class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project);
        qv::tools::set_allowed_folders({project.native()});
    }
    // The allowed folders outlive the fixture object, so the list is emptied before the next test
    // runs.
    void TearDown() override { qv::tools::set_allowed_folders({}); }

    // Missing parent folders are made too, as the calls with names such as "src/main.rs" rely on.
    void put(const std::string& rel, const std::string& bytes = "x") { write_file(project / rel, bytes); }
    void folder(const std::string& rel) { fs::create_directories(project / rel); }

    // Must stay the first member: `project` is built from it and `root` from `project`, and
    // members are initialized in the order they are declared.
    TempFolder temp;
    fs::path project = temp.path() / "proj";
    std::string root = project.native();
};

TEST_F(ProjectFiles, a_listing_puts_folders_first_orders_by_lower_case_name_and_leaves_out_six_names) {
    // "target" is a plain file here, which shows that the six names are left out whatever kind of
    // entry bears them.
    for (auto name : {"B", "README.md", "setup.py", "notes.txt", ".env", "target", ".DS_Store",
                      "\xC3\x89" "COLE.txt", "\xC3\xA9" "cole2.txt", "bad\xFF.txt"})
        put(name);
    for (auto name : {"a", ".github", "node_modules", ".git", ".venv", "__pycache__", "Zeta"}) folder(name);
    // The link leads to a folder but is expected among the files, marked as no folder.
    fs::create_directory_symlink(project / "a", project / "link_to_a");

    auto listing = qv::tools::list_folder(root, "");
    ASSERT_TRUE(listing) << error_of(listing);
    // The order follows the lowered names: "README.md" sorts as "readme.md", between "notes.txt"
    // and "setup.py". Both accented names lower to the same first letter, so "." before "2"
    // decides between them. The byte that is not UTF-8 is shown as the replacement character.
    const std::vector<FolderEntry> expected{
        {".github", true}, {"a", true}, {"Zeta", true},
        {".env", false}, {"B", false}, {"bad\xEF\xBF\xBD.txt", false}, {"link_to_a", false},
        {"notes.txt", false}, {"README.md", false}, {"setup.py", false},
        {"\xC3\x89" "COLE.txt", false}, {"\xC3\xA9" "cole2.txt", false}};
    EXPECT_EQ(*listing, expected);
}

// There are 1501 entries, and the folder "zz" has the last name of all. It can only come first if
// the whole listing is sorted before it is cut, which leaves room for 999 files, f0000 to f0998.
TEST_F(ProjectFiles, a_listing_keeps_the_first_thousand_entries_in_listing_order) {
    // Counts down so that the order of creation cannot pass for the sorted order.
    for (int i = 1499; i >= 0; --i) {
        char name[16];
        // Four padded digits make the order of the names the order of the numbers.
        std::snprintf(name, sizeof name, "f%04d", i);
        put(name);
    }
    folder("zz");
    auto listing = qv::tools::list_folder(root, ".");
    ASSERT_TRUE(listing) << error_of(listing);
    ASSERT_EQ(listing->size(), 1000u);
    EXPECT_EQ(listing->front(), (FolderEntry{"zz", true}));
    EXPECT_EQ((*listing)[1].name, "f0000");
    EXPECT_EQ(listing->back().name, "f0998");
}

TEST_F(ProjectFiles, a_path_that_is_not_inside_the_folder_is_refused_before_anything_is_read) {
    put("file.txt");
    folder("sub/inner");
    fs::create_directories(temp.path() / "outside");
    write_file(temp.path() / "outside" / "secret.txt", "secret");
    // "out" looks like an ordinary path inside the project, so only following the link shows that
    // it leads outside.
    fs::create_directory_symlink(temp.path() / "outside", project / "out");
    struct Case {
        std::string root, rel, error;
    };
    // "sub/../../outside" goes down one folder and up two, ending beside the project. A path that
    // stays inside but does not exist gets the system's error instead. The last two rows vary the
    // root: a subfolder of a project folder does not count as a project folder itself.
    const std::vector<Case> cases{
        {root, "../outside", not_inside},
        {root, "/etc", not_inside},
        {root, "sub/../../outside", not_inside},
        {root, "out", not_inside},
        {root, "out/secret.txt", not_inside},
        {root, "missing", "No such file or directory (os error 2)"},
        {root + "/sub", "", "the folder " + root + "/sub is not one of this computer's project folders (add it in the app)"},
        {root + "/gone", "", "the folder " + root + "/gone does not exist on this computer"},
    };
    // Listing and reading must refuse with the same words, so each row goes through both.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(qv::tools::list_folder(c.root, c.rel)), c.error) << c.rel;
        EXPECT_EQ(error_of(qv::tools::read_folder_text(c.root, c.rel)), c.error) << c.rel;
    }
    EXPECT_EQ(error_of(qv::tools::list_folder(root, "file.txt")), "Not a directory (os error 20)");
    // A root given with a trailing separator or through a link is the same project folder.
    fs::create_directory_symlink(project, temp.path() / "via_link");
    EXPECT_TRUE(qv::tools::list_folder(root + "/", "sub"));
    EXPECT_TRUE(qv::tools::list_folder((temp.path() / "via_link").native(), "sub"));
}

TEST_F(ProjectFiles, the_panel_reads_utf8_files_up_to_512_kib) {
    // 524,288 is 512 times 1024, the largest size that still opens; the next file is one byte
    // over.
    put("exact.txt", std::string(524'288, 'a'));
    put("one_more.txt", std::string(524'289, 'a'));
    put("million.txt", std::string(1'000'000, 'a'));
    put("latin1.txt", "caf\xE9");
    // The length is given because the text holds zero bytes, at the first of which a plain literal
    // would end.
    put("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
    put("bom.txt", "\xEF\xBB\xBFhi");
    put(".git/HEAD", "ref: refs/heads/main\n");
    folder("dir");
    // Opening a pipe for reading normally waits for a writer, so a read that did not look at the
    // kind of file first could hang here.
    ASSERT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string rel, text, error;
    };
    // Sizes in the messages are rounded down: 524,289 bytes are still "512 KB", and 1,000,000 /
    // 1024 = 976.6 gives "976 KB". A UTF-8 byte order mark stays in the text, while UTF-16 is
    // refused even with its mark. An empty error means that the read must succeed.
    const std::vector<Case> cases{
        {"exact.txt", std::string(524'288, 'a'), ""},
        {"one_more.txt", "", "the file is 512 KB; the panel opens files up to 512 KB"},
        {"million.txt", "", "the file is 976 KB; the panel opens files up to 512 KB"},
        {"latin1.txt", "", "not a text file"},
        {"utf16.txt", "", "not a text file"},
        {"bom.txt", "\xEF\xBB\xBFhi", ""},
        {".git/HEAD", "ref: refs/heads/main\n", ""},
        {"dir", "", "Is a directory (os error 21)"},
        {"fifo", "", "not a regular file"},
    };
    for (const auto& c : cases) {
        auto text = qv::tools::read_folder_text(root, c.rel);
        if (c.error.empty()) {
            ASSERT_TRUE(text) << c.rel << ": " << error_of(text);
            EXPECT_EQ(*text, c.text) << c.rel;
        } else {
            EXPECT_EQ(error_of(text), c.error) << c.rel;
        }
    }
}

TEST_F(ProjectFiles, find_names_a_direct_hit_or_the_files_whose_paths_end_with_the_name) {
    put("src/main.rs");
    put("src/lib.rs");
    put("app/util.rs");
    put("lib/x/util.rs");
    put("sub/.env");
    put("odd\xFF/name.rs");
    // Each of these folders holds a util.rs, and none may turn up among the hits for that name.
    for (auto hidden : {"node_modules", "build", "target", ".venv", ".cache", "vendor", "dist"}) put(std::string(hidden) + "/util.rs");
    fs::create_directories(temp.path() / "outside");
    write_file(temp.path() / "outside" / "util.rs", "x");
    fs::create_directory_symlink(temp.path() / "outside", project / "linked");
    // The search goes ten folders down: deep.rs in d10 is found, deeper.rs in d11 is not.
    std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";
    put(deep + "/deep.rs");
    put(deep + "/d11/deeper.rs");
    struct Case {
        std::string rel;
        std::vector<std::string> hits;
    };
    // Backslashes count as separators and leading "./" parts are dropped. The name is compared by
    // whole components from the end: "x/util.rs" fits "lib/x/util.rs", "y/util.rs" fits nothing.
    // Files reached through a link are not found, and a path with no hit gives an empty list, not
    // an error.
    const std::vector<Case> cases{
        {"./src\\main.rs", {"src/main.rs"}},
        {"././src/main.rs", {"src/main.rs"}},
        {"src\\lib.rs", {"src/lib.rs"}},
        {"main.rs", {"src/main.rs"}},
        {"util.rs", {"app/util.rs", "lib/x/util.rs"}},
        {"x/util.rs", {"lib/x/util.rs"}},
        {"y/util.rs", {}},
        {".env", {"sub/.env"}},
        {"name.rs", {"odd\xEF\xBF\xBD/name.rs"}},
        {"deep.rs", {deep + "/deep.rs"}},
        {"deeper.rs", {}},
        {temp.path().native() + "/outside/util.rs", {}},
        {"linked/util.rs", {}},
    };
    for (const auto& c : cases) {
        auto hits = qv::tools::find_in_folder(root, c.rel);
        ASSERT_TRUE(hits) << c.rel << ": " << error_of(hits);
        EXPECT_EQ(*hits, c.hits) << c.rel;
    }
    // These are refused outright, unlike a name that is merely not found. Some come down to no
    // name at all, and the others hold "..", which is refused even where "a/../b" would stay
    // inside.
    for (auto rel : {"../x", "", ".", "./", "a/../b", "..\\x"})
        EXPECT_EQ(error_of(qv::tools::find_in_folder(root, rel)), not_inside) << rel;
    EXPECT_EQ(error_of(qv::tools::find_in_folder(temp.path().native(), "main.rs")),
              "the folder " + temp.path().native() + " is not one of this computer's project folders (add it in the app)");
}

TEST_F(ProjectFiles, find_stops_at_five_hits_and_at_the_entry_limit) {
    for (auto where : {"a", "b", "c", "d", "e", "f"}) put(std::string(where) + "/mod.rs");
    auto hits = qv::tools::find_in_folder(root, "mod.rs");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 5u);
    // Which five of the six are found is left open, so the test checks membership, and below that
    // no hit comes twice.
    const std::set<std::string> all{"a/mod.rs", "b/mod.rs", "c/mod.rs", "d/mod.rs", "e/mod.rs", "f/mod.rs"};
    for (const auto& hit : *hits) EXPECT_TRUE(all.contains(hit)) << hit;
    EXPECT_EQ(std::set<std::string>(hits->begin(), hits->end()).size(), 5u);

    // Seven entries in the folder itself: a limit of six never reaches the subfolders' files.
    put("x1");
    auto limited = qv::tools::find_in_folder(root, "mod.rs", {.entries = 6});
    ASSERT_TRUE(limited);
    // Running into the entry limit is not an error: the call succeeds with an empty list.
    EXPECT_TRUE(limited->empty());
}

TEST_F(ProjectFiles, an_undo_puts_back_a_write_or_an_edit_only_while_the_file_holds_what_the_change_left) {
    // `before` is what the file holds when the undo starts, that is, after the change. `old` is
    // the text the change replaced, or none if there was none. `edit` tells a replaced passage
    // from a write of the whole file, and `all` undoes every occurrence instead of the first.
    struct Case {
        std::string name, before;
        std::optional<std::string> old;
        std::string new_text;
        bool edit, all;
        std::optional<std::string> after; // none: the file is deleted
        std::string error;
    };
    // A write is undone only if the whole file equals the new text, so "made and edited" is left
    // alone. In "aaa" the text "aa" matches at 0 and the search goes on at 2, giving "ba". An
    // empty new text marks no place in the file, so it is refused. "X\n" does not match "X\r\n",
    // as line endings are not converted. In the last two rows the old text arrives as UTF-8 and is
    // written back in the file's encoding.
    const std::vector<Case> cases{
        {"write", "new text", "old text", "new text", false, false, "old text", ""},
        {"created", "made", std::nullopt, "made", false, false, std::nullopt, ""},
        {"write_changed", "made and edited", std::nullopt, "made", false, false, "made and edited", changed_since},
        {"first_only", "a X b X", "Y", "X", true, false, "a Y b X", ""},
        {"every_one", "a X b X", "Y", "X", true, true, "a Y b Y", ""},
        {"old_absent", "a X b", std::nullopt, "X", true, false, "a  b", ""},
        {"non_overlapping", "aaa", "b", "aa", true, true, "ba", ""},
        {"edit_gone", "a b", "Y", "X", true, false, "a b", changed_since},
        {"edit_empty_new", "a b", "Y", "", true, false, "a b", changed_since},
        {"no_line_ending_change", "a\r\nX\r\n", "Y", "X\n", true, false, "a\r\nX\r\n", changed_since},
        {"gbk", "\xD6\xD0\xCE\xC4 abc", "\xE4\xB8\xAD", "abc", true, false, "\xD6\xD0\xCE\xC4 \xD6\xD0", ""},
        {"utf16", std::string("\xFF\xFEh\0i\0", 6), "o", "i", true, false, std::string("\xFF\xFEh\0o\0", 6), ""},
    };
    for (const auto& c : cases) {
        put(c.name, c.before);
        auto undone = qv::tools::undo_file_change(root, c.name, c.old, c.new_text, c.edit, c.all);
        EXPECT_EQ(undone ? std::string() : undone.error().message(), c.error) << c.name;
        // For a refused undo `after` repeats `before`, so this also checks that a refusal leaves
        // the bytes as they were.
        if (c.after) {
            EXPECT_EQ(read_file(project / c.name), *c.after) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(project / c.name)) << c.name;
        }
    }
}

TEST_F(ProjectFiles, an_undo_never_touches_a_file_outside_the_folder) {
    fs::create_directories(temp.path() / "outside");
    const fs::path secret = temp.path() / "outside" / "secret.txt";
    write_file(secret, "X");
    fs::create_symlink(secret, project / "link.txt");
    // Three ways out: up through the parent, by an absolute path, and through a link inside the
    // project.
    for (auto rel : {std::string("../outside/secret.txt"), secret.native(), std::string("link.txt")}) {
        // The file holds exactly the new text and there is no old one, so an undo that got through
        // would delete it.
        auto undone = qv::tools::undo_file_change(root, rel, std::nullopt, "X", false, false);
        EXPECT_EQ(error_of(undone), not_inside) << rel;
        EXPECT_EQ(read_file(secret), "X");
    }
    EXPECT_EQ(error_of(qv::tools::undo_file_change(root, "missing.txt", "a", "b", false, false)),
              "cannot read " + root + "/missing.txt: No such file or directory (os error 2)");
    // An absolute path inside the folder is the same file.
    put("inside.txt", "b");
    EXPECT_TRUE(qv::tools::undo_file_change(root, (project / "inside.txt").native(), "a", "b", false, false));
    EXPECT_EQ(read_file(project / "inside.txt"), "a");
}

TEST(LowerCaseForSorting, lowers_every_script_and_keeps_invalid_bytes) {
    // The lowered name may have another length: the two bytes of the fourth row become three, an
    // "i" and a combining dot. In the last row the invalid byte stays and the letter after it is
    // still lowered.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"README.md", "readme.md"},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},             // É
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"}, // МИР
        {"\xC4\xB0", "i\xCC\x87"},                           // İ
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}, // ΣΑΣ: final sigma at the end
        {"a\xFF" "B", "a\xFF" "b"},
    };
    for (const auto& [name, lower] : cases) EXPECT_EQ(qv::tools::lower_case_for_sorting(name), lower) << name;
}

} // namespace
