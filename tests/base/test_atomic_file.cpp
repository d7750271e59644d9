/*
 * Replaces files in a real temporary folder and judges the outcome by what is on disk: the bytes,
 * the permission bits and the list of names. Each fixture test gets a fresh folder, so names() can
 * be compared with an exact list, in which a forgotten temporary would show as an extra entry. One
 * test goes through TemporaryFile step by step to make the final placing fail. The last test needs
 * no folder and checks how errno values become messages.
 */
#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a modifiable string; afterwards it
        // holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "qv-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename());
        // directory_iterator gives entries in no particular order.
        std::sort(found.begin(), found.end());
        return found;
    }
    // A file that cannot be opened reads as an empty string, so a match with non-empty text also
    // shows that the file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        // lstat does not follow a link at `path`; the mask below drops the file type and keeps the
        // permission, set-id and sticky bits.
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    fs::path folder;
};

TEST_F(AtomicFile, replaces_an_old_file_with_the_mode_asked_for_and_leaves_no_temporary) {
    { std::ofstream(folder / "data.json") << "old content, longer than the new"; }
    ::chmod((folder / "data.json").c_str(), 0644);
    // Each pass asks for a mode the target does not have yet: 0644 becomes 0600, then 0600 becomes
    // 0640. A mode carried over from the old file would fail.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
        qv::base::AtomicWriteOptions options;
        options.mode = mode;
        ASSERT_TRUE(qv::base::write_file_atomically(folder / "data.json", "new", options));
        EXPECT_EQ(read(folder / "data.json"), "new");
        EXPECT_EQ(mode_of(folder / "data.json"), mode);
        EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
    }
}

TEST_F(AtomicFile, keep_never_replaces_an_existing_file_and_says_so_with_eexist) {
    { std::ofstream(folder / "key") << "first"; }
    qv::base::AtomicWriteOptions keep;
    keep.when_target_exists = qv::base::WhenTargetExists::keep;
    auto second = qv::base::write_file_atomically(folder / "key", "second", keep);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_error_number(), EEXIST);
    EXPECT_EQ(read(folder / "key"), "first");
    EXPECT_EQ(names(), std::vector<std::string>{"key"});
    // The same options must still create a file whose name is free.
    ASSERT_TRUE(qv::base::write_file_atomically(folder / "new", "made", keep));
    EXPECT_EQ(read(folder / "new"), "made");
}

TEST_F(AtomicFile, a_link_at_the_target_name_is_replaced_not_written_through) {
    fs::create_directory(folder / "elsewhere");
    { std::ofstream(folder / "elsewhere" / "victim") << "untouched"; }
    fs::create_symlink(folder / "elsewhere" / "victim", folder / "target");
    ASSERT_TRUE(qv::base::write_file_atomically(folder / "target", "new"));
    EXPECT_FALSE(fs::is_symlink(folder / "target"));
    EXPECT_EQ(read(folder / "target"), "new");
    EXPECT_EQ(read(folder / "elsewhere" / "victim"), "untouched");
}

TEST_F(AtomicFile, a_failed_write_keeps_the_target_whole_and_removes_the_temporary) {
    { std::ofstream(folder / "kept") << "whole"; }
    auto open_folder = qv::base::system::open_folder_at(AT_FDCWD, folder.c_str());
    ASSERT_TRUE(open_folder);
    {
        auto temporary = qv::base::TemporaryFile::create_beside(open_folder->get(), "kept");
        ASSERT_TRUE(temporary);
        EXPECT_TRUE(temporary->name().starts_with(".kept.qvtmp-")) << temporary->name();
        // Already private to its owner here, before place() has been given any content or options.
        EXPECT_EQ(mode_of(folder / temporary->name()), 0600u);
        // A folder as the target: the rename fails after everything else went well.
        fs::remove(folder / "kept");
        fs::create_directory(folder / "kept");
        { std::ofstream(folder / "kept" / "inside") << "x"; }
        auto placed = temporary->place("new", "kept", {});
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().message(), qv::base::os_error_text(placed.error().os_error_number()));
    }
    // Checked after the block, when `temporary` has been destroyed: by now its file must be gone,
    // whether the failed place() or the destructor removed it.
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(read(folder / "kept" / "inside"), "x");
}

TEST(OsError, reads_as_the_system_words_with_or_without_the_number) {
    EXPECT_EQ(qv::base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(qv::base::os_error_text(ENOENT, qv::base::OsErrorForm::words_only),
              "No such file or directory");
    auto error = qv::base::os_error(EACCES);
    EXPECT_EQ(error.message(), "Permission denied (os error 13)");
    EXPECT_EQ(error.os_error_number(), EACCES);
    // Context changes the message but must not lose the number, which the tests compare.
    EXPECT_EQ(error.with_context("opening").os_error_number(), EACCES);
    auto missing = qv::base::system::open("/nonexistent/qv-none", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error_number(), ENOENT);
}

} // namespace
