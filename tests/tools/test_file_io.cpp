/*
 * Checks that replacing a file is all or nothing: a write that fails leaves the old content
 * readable and no extra file in the folder. The failures are real ones, brought about by a tiny
 * file system mounted for each TinyDisk test and by a lowered file size limit for the process, so
 * the expected messages are the system's own. After a failure the tests read the file back and
 * list its folder. The remaining tests cover file modes, a missing folder and the size limit for
 * reading.
 */
#include "core/tools/file_io.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::write_file;
using qv::tools::replace_file_contents;

namespace {

// A directory iterator gives its entries in no set order, so the names are sorted to compare equal
// to a fixed list.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A 64 KiB tmpfs: a real file system that runs out of space. Needs the right to mount.
class TinyDisk : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, but TearDown still runs; the flag set last
    // tells it whether there is anything to unmount.
    void SetUp() override {
        disk = folder / "disk";
        std::filesystem::create_directory(disk);
        if (::mount("qv-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    // Runs before the fixture's members are destroyed, so the mount is detached before the folder
    // that holds it goes away. MNT_DETACH works even while something on the disk is still in use.
    void TearDown() override {
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }

    TempFolder folder;
    std::filesystem::path disk;
    bool mounted = false;
};

TEST_F(TinyDisk, a_write_that_does_not_fit_leaves_the_old_content_whole) {
    write_file(disk / "notes.txt", "the old content\n");
    const std::string too_big(200 * 1024, 'n');
    auto written = replace_file_contents(disk / "notes.txt", too_big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(disk / "notes.txt"), "the old content\n");
    // A temporary file left from the failed attempt would show up as a second name.
    EXPECT_EQ(names_in(disk), std::vector<std::string>{"notes.txt"});

    // The disk is usable again: what fits is written.
    ASSERT_TRUE(replace_file_contents(disk / "notes.txt", "short\n"));
    EXPECT_EQ(read_file(disk / "notes.txt"), "short\n");
}

TEST_F(TinyDisk, a_hard_linked_file_is_checked_for_space_before_it_is_overwritten) {
    write_file(disk / "a.txt", "linked content\n");
    // Both names share one inode. Renaming a new file over a.txt would split them, so the content
    // has to be overwritten in place, where a late failure would already have destroyed the old
    // bytes.
    std::filesystem::create_hard_link(disk / "a.txt", disk / "b.txt");
    auto written = replace_file_contents(disk / "a.txt", std::string(200 * 1024, 'n'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(disk / "b.txt"), "linked content\n");
}

TEST_F(TinyDisk, a_new_file_that_does_not_fit_is_not_left_half_written) {
    auto written = replace_file_contents(disk / "new.txt", std::string(200 * 1024, 'n'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");
    EXPECT_TRUE(names_in(disk).empty());
}

TEST(ReplaceFileContents, a_write_over_the_file_size_limit_leaves_the_old_content_whole) {
    TempFolder folder;
    write_file(folder / "notes.txt", "the old content\n");
    // The size limit makes the kernel refuse the write half-way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which is
    // the error expected below.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit drops. The hard limit stays, so the saved value can be restored without
    // extra rights.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto written = replace_file_contents(folder / "notes.txt", std::string(200 * 1024, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are restored before the first assertion on the result, because a failing
    // ASSERT returns at once and would leave both changed for later tests.
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "File too large (os error 27)");
    EXPECT_EQ(read_file(folder / "notes.txt"), "the old content\n");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"notes.txt"});
}

TEST(ReplaceFileContents, a_new_file_gets_the_usual_mode_and_an_old_one_keeps_its_own) {
    TempFolder folder;
    // A fixed mask makes the result predictable: 0666 without 022 is 0644.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(replace_file_contents(folder / "new.txt", "x"));
    struct stat status {};
    ASSERT_EQ(::stat((folder / "new.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // The set-group-ID bit is included because the kernel may clear it on a write or a change of
    // owner, so keeping it takes more than copying the permission bits.
    ASSERT_EQ(::chmod((folder / "new.txt").c_str(), 02750), 0);
    ASSERT_TRUE(replace_file_contents(folder / "new.txt", "y"));
    ASSERT_EQ(::stat((folder / "new.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 02750u);
    ::umask(mask);
}

TEST(ReplaceFileContents, a_missing_folder_is_the_systems_error) {
    TempFolder folder;
    auto written = replace_file_contents(folder / "missing/new.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
}

TEST(ReadWholeRegularFile, a_file_over_the_limit_is_refused_not_cut) {
    TempFolder folder;
    write_file(folder / "big.txt", std::string(1000, 'b'));
    // The limit is inclusive: 1000 bytes fail against 999 and pass against 1000.
    auto bytes = qv::tools::read_whole_regular_file(folder / "big.txt", 999);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "File too large (os error 27)");
    EXPECT_EQ(qv::tools::read_whole_regular_file(folder / "big.txt", 1000)->size(), 1000u);
}

} // namespace
