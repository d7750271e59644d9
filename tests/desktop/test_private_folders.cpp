/*
 * Checks the permissions of the folders and the file that write_discovery_file creates, and the
 * errors of create_private_folders. Each test works in its own temporary folder under a fixed
 * umask, which TearDown puts back because it belongs to the whole process.
 */
#include "base/private_folders.hpp"
#include "desktop/bridge_discovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permission and special bits. If stat fails, the
// test is marked as failed and the result is 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-data-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so base can be taken from pattern
        // only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // A permissive umask, as a user may have: the folders must not depend on it.
        old_umask = ::umask(0002);
    }
    void TearDown() override {
        ::umask(old_umask);
        fs::remove_all(base);
    }

    fs::path base;
    mode_t old_umask = 0;
};

TEST_F(DataFolder, the_data_folder_and_the_parents_the_program_creates_are_0700) {
    // Neither "share" nor "app-id" exists yet, so both have to be created and both are checked.
    const fs::path data = base / "share" / "app-id";
    auto written = qv::desktop::write_discovery_file(data, "{}");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(base / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "bridge.json"), 0600u);
}

TEST_F(DataFolder, an_existing_wider_folder_is_left_as_it_is_and_the_file_inside_is_0600) {
    const fs::path data = base / "shared";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    auto written = qv::desktop::write_discovery_file(data, "{}");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(mode_of(data / "bridge.json"), 0600u);
}

TEST_F(DataFolder, a_file_in_the_way_is_an_error) {
    std::ofstream(base / "file") << "x";
    auto created = qv::base::create_private_folders(base / "file" / "below");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().os_error_number(), ENOTDIR);
    // A plain file as the last component gives ENOTDIR as well, just like one in the middle of the
    // path.
    auto on_file = qv::base::create_private_folders(base / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().os_error_number(), ENOTDIR);
}

} // namespace
