/*
 * Drives the backup commands by name with JSON arguments and checks their answers and the files
 * left in a temporary folder. A backup goes in as base64 parts: backup_append starts or extends a
 * staging file ending in .part, and backup_finish turns it into the backup. From there backup_read
 * returns it in pieces, backup_list shows it and backup_remove deletes it. The last test calls
 * sort_by_name directly.
 */
#include "desktop/backups.hpp"

#include "base/base64.hpp"
#include "tests/desktop/file_command_support.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using qv::base::encode_base64;
using namespace qv::test;

namespace {

const std::string missing_file = "No such file or directory (os error 2)";
// The same text answers a bad name and a bad folder, so the caller isn't told which it was.
const std::string refused = "not a backup in the backup folder";
const std::string name_a = "qv-backup-20250102-030405.tgz";

class Backups : public ::testing::Test {
protected:
    TempDir dir;
    qv::desktop::CommandContext context;
    json ok(const std::string& command, json arguments) { return ok_value(context, command, arguments); }
    std::string fail(const std::string& command, json arguments) { return refusal(context, command, arguments); }
    json at(const std::string& name, json more = json::object()) {
        json arguments{{"dir", dir.path().native()}, {"name", name}};
        arguments.update(more);
        return arguments;
    }
    // Puts a whole backup in place as a single part; with first true, leftovers of an earlier try
    // don't get in.
    void store(const std::string& name, const std::string& bytes) {
        ok("backup_append", at(name, {{"data", encode_base64(bytes)}, {"first", true}}));
        ok("backup_finish", at(name));
    }
};

TEST_F(Backups, only_names_of_the_backup_form_in_an_existing_absolute_folder_are_reached) {
    struct Case {
        std::string name;
        bool backup;
    };
    // The form is qv-backup-, eight digits, a dash, six digits and .tgz, in lower case. Only
    // digits are asked for, not a real date, so 99999999-999999 passes. The name with a slash has
    // the right length and must still fail, since it would point into another folder.
    const std::vector<Case> cases = {
        {name_a, true},
        {"qv-backup-99999999-999999.tgz", true},
        {"qv-backup-2025010a-030405.tgz", false},
        {"qv-backup-2025010-030405.tgz", false},
        {"qv-backup-202501022-030405.tgz", false},
        {"qv-backup-20250102-030405.tar", false},
        {"QV-backup-20250102-030405.tgz", false},
        {"qv-backup-20250102_030405.tgz", false},
        {"qv-backup-2025/102-030405.tgz", false},
        {name_a + ".part", false},
        {"../qv-backup-20250102-030405.tgz", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::desktop::is_backup_file_name(c.name), c.backup) << c.name;
        if (!c.backup) EXPECT_EQ(fail("backup_remove", at(c.name, {{"part", false}})), refused) << c.name;
    }
    write_file(dir / "plain", "x");
    for (const std::string folder : {std::string("relative"), (dir / "plain").native(), (dir / "none").native()}) {
        // The name is a good one here, so the refusal comes from the folder: relative, a plain
        // file or absent.
        EXPECT_EQ(fail("backup_read", {{"dir", folder}, {"name", name_a}, {"offset", 0}, {"len", 1}}), refused) << folder;
    }
    // A symbolic link to a folder counts as the folder.
    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    ok("backup_append", {{"dir", (dir / "link").native()}, {"name", name_a}, {"data", ""}, {"first", true}});
    // The decoder speaks before the name is looked at.
    EXPECT_EQ(fail("backup_append", {{"dir", "x"}, {"name", "x"}, {"data", "A"}, {"first", true}}), "Invalid input length: 1");
}

TEST_F(Backups, parts_arrive_in_a_staging_file_that_becomes_the_backup) {
    // A part that isn't the first doesn't create the staging file; otherwise a backup could begin
    // in the middle.
    EXPECT_EQ(fail("backup_append", at(name_a, {{"data", "QQ=="}, {"first", false}})), missing_file);
    EXPECT_FALSE(std::filesystem::exists(dir / (name_a + ".part")));
    EXPECT_EQ(fail("backup_finish", at(name_a)), missing_file);
    ok("backup_append", at(name_a, {{"data", encode_base64("old")}, {"first", true}}));
    // Starting again drops "old". With the big part added the file holds 3 + 1,048,582 = 1,048,585
    // bytes, the size backup_finish answers.
    ok("backup_append", at(name_a, {{"data", encode_base64("one")}, {"first", true}}));
    const std::string big(1'048'577 + 5, 'b');
    ok("backup_append", at(name_a, {{"data", encode_base64(big)}, {"first", false}}));
    EXPECT_EQ(read_file(dir / (name_a + ".part")), "one" + big);
    EXPECT_EQ(ok("backup_finish", at(name_a)), 3 + big.size());
    EXPECT_FALSE(std::filesystem::exists(dir / (name_a + ".part")));
    // Over an existing backup of that name.
    store(name_a, "new");
    EXPECT_EQ(read_file(dir / name_a), "new");
    // The part flag chooses between the finished backup (false) and its staging file (true).
    EXPECT_EQ(ok("backup_remove", at(name_a, {{"part", false}})), nullptr);
    EXPECT_EQ(fail("backup_remove", at(name_a, {{"part", false}})), missing_file);
    ok("backup_append", at(name_a, {{"data", ""}, {"first", true}}));
    EXPECT_EQ(ok("backup_remove", at(name_a, {{"part", true}})), nullptr);
    EXPECT_EQ(fail("backup_remove", at(name_a, {{"part", true}})), missing_file);
}

TEST_F(Backups, reads_return_at_most_four_mebibytes_and_say_which_is_last) {
    std::string bytes(4'194'304 + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    store(name_a, bytes);
    const std::string empty = "qv-backup-20250101-000000.tgz";
    store(empty, "");
    struct Case {
        std::string name;
        std::uint64_t offset, len;
        std::string want;
        bool last;
    };
    // The file has 4,194,307 bytes. Asking for 10,000,000 gives 4,194,304 and last false, as three
    // remain; the next read gives those three and last true. At or past the end the answer is
    // empty and last, even at UINT64_MAX, where offset + len would wrap round. A zero-length read
    // at 0 is empty but not last, so readers must go by the flag.
    const std::vector<Case> cases = {
        {name_a, 0, 10, bytes.substr(0, 10), false},
        {name_a, 0, 10'000'000, bytes.substr(0, 4'194'304), false},
        {name_a, 4'194'304, 4'194'304, bytes.substr(4'194'304), true},
        {name_a, bytes.size() - 3, 3, bytes.substr(bytes.size() - 3), true},
        {name_a, bytes.size(), 10, "", true},
        {name_a, bytes.size() + 10, 10, "", true},
        {name_a, UINT64_MAX, 10, "", true},
        {name_a, 0, 0, "", false},
        {empty, 0, 10, "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("backup_read", at(c.name, {{"offset", c.offset}, {"len", c.len}})),
                  json::array({encode_base64(c.want), c.last}))
            << c.name << " " << c.offset << " " << c.len;
    }
}

TEST_F(Backups, the_list_holds_backup_files_newest_first) {
    EXPECT_EQ(ok("backup_list", {{"dir", (dir / "missing").native()}}), json::array());
    EXPECT_EQ(ok("backup_list", {{"dir", dir.path().native()}}), json::array());
    store("qv-backup-20250102-030405.tgz", "a");
    store("qv-backup-20250102-100000.tgz", "bb");
    store("qv-backup-20241231-235959.tgz", "ccc");
    store("qv-backup-20250101-000000.tgz", "");
    // This staging file, the folder and the link below carry later dates than the real backups, so
    // one let in would head the list.
    ok("backup_append", at("qv-backup-20260101-000000.tgz", {{"data", ""}, {"first", true}}));
    std::filesystem::create_directory(dir / "qv-backup-20270101-000000.tgz");
    std::filesystem::create_symlink(dir / name_a, dir / "qv-backup-20280101-000000.tgz");
    write_file(dir / "qv-backup-2025010a-030405.tgz", "x");
    write_file(dir / "notes.txt", "x");
    const json want = json::parse(R"([
        {"name":"qv-backup-20250102-100000.tgz","size":2},
        {"name":"qv-backup-20250102-030405.tgz","size":1},
        {"name":"qv-backup-20250101-000000.tgz","size":0},
        {"name":"qv-backup-20241231-235959.tgz","size":3}])");
    EXPECT_EQ(ok("backup_list", {{"dir", dir.path().native()}}), want);
    // A relative folder is listed as it is given.
    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back afterwards.
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(ok("backup_list", {{"dir", "."}}), want);
    std::filesystem::current_path(here);
}

TEST(BackupOrder, sorts_by_name_greatest_first_and_keeps_entries_without_a_name_last) {
    // Names compare as unsigned bytes: 0xC3 is above "b" (0x62), and "abc" above its prefix "ab".
    // The two "b" entries keep their order, 1 then 4, as do the three without a text name.
    std::vector<json> entries = {
        {{"name", "b"}, {"n", 1}}, {{"n", 2}}, {{"name", "ab"}}, {{"name", 5}, {"n", 3}},
        {{"name", "abc"}}, {{"name", "\xc3\xa9"}}, {{"name", "b"}, {"n", 4}}, json(7),
    };
    qv::desktop::sort_by_name(entries);
    const std::vector<json> want = {
        {{"name", "\xc3\xa9"}}, {{"name", "b"}, {"n", 1}}, {{"name", "b"}, {"n", 4}}, {{"name", "abc"}},
        {{"name", "ab"}}, {{"n", 2}}, {{"name", 5}, {"n", 3}}, json(7),
    };
    EXPECT_EQ(entries, want);
}

} // namespace
