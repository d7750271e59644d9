/*
 * Checks that opening a path below a root folder does not end up outside it, whether the way out
 * is "..", an absolute path or a link. SetUp builds a real tree with links, and the tests compare
 * errno values and what is on disk: EXDEV means the path leads out, while ENOENT and ELOOP are
 * ordinary failures. The last test swaps a folder for a link from a second thread while paths are
 * being opened. The whole suite runs once per BeneathMethod and expects the same results from
 * both.
 */
#include "base/beneath.hpp"
#include "base/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qv::base::BeneathMethod;
using qv::base::MissingFolders;

// A single read of at most 256 bytes, enough for the short files here. The text for a failure
// equals neither "inside" nor "OUTSIDE", so it cannot pass for either.
std::string read_fd(int fd) {
    std::string bytes(256, '\0');
    auto got = qv::base::system::read(fd, bytes.data(), bytes.size());
    return got ? bytes.substr(0, *got) : "(read failed)";
}

// base/root/ with links of every kind, base/outside/ what the escaping ones point at.
class Beneath : public ::testing::TestWithParam<BeneathMethod> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-beneath-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolves links in the temporary path itself, so the absolute links below spell the root
        // by its real path.
        base = fs::canonical(pattern);
        root = base / "root";
        fs::create_directories(root / "sub");
        fs::create_directories(base / "outside");
        std::ofstream(root / "sub" / "file.txt") << "inside";
        std::ofstream(base / "outside" / "secret.txt") << "OUTSIDE";
        // A relative target is stored as written and read from the folder that holds the link, so
        // "../outside" below means base/outside.
        fs::create_symlink("sub", root / "rel_link");
        fs::create_symlink(root / "sub", root / "abs_link");
        fs::create_symlink(root / "sub" / "file.txt", root / "abs_file_link");
        fs::create_symlink("../outside", root / "out_rel");
        fs::create_symlink(base / "outside", root / "out_abs");
        fs::create_symlink("sub/new.txt", root / "dangling_in");
        fs::create_symlink("../outside/new.txt", root / "dangling_out");
        fs::create_symlink("loop", root / "loop");
        auto opened = qv::base::RootFolder::open(root);
        ASSERT_TRUE(opened) << opened.error().message();
        root_folder.emplace(std::move(*opened));
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base, root;
    // Empty until SetUp has opened the root. The tests use it unchecked, because a fatal failure
    // in SetUp keeps their bodies from running.
    std::optional<qv::base::RootFolder> root_folder;
};

TEST_P(Beneath, opens_what_stays_inside_and_refuses_what_leads_out_with_exdev) {
    struct Case {
        const char* path;
        int error; // 0: opens the inside file
    };
    // "sub/../sub" is fine because it never climbs above the root, but "../root/sub/file.txt" is
    // refused although it would come back inside. An absolute link that points into the root is
    // followed, whereas an absolute path from the caller is not.
    const Case cases[] = {
        {"sub/file.txt", 0},           {"./sub//file.txt", 0},
        {"rel_link/file.txt", 0},      {"abs_link/file.txt", 0},
        {"abs_file_link", 0},          {"sub/../sub/file.txt", 0},
        {"../root/sub/file.txt", EXDEV}, {"out_rel/secret.txt", EXDEV},
        {"out_abs/secret.txt", EXDEV}, {"sub/../../outside/secret.txt", EXDEV},
        {"/etc/passwd", EXDEV},        {"sub/missing.txt", ENOENT},
        {"loop", ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto fd = qv::base::open_beneath(*root_folder, c.path, O_RDONLY, 0, GetParam());
        if (c.error == 0) {
            ASSERT_TRUE(fd) << fd.error().message();
            EXPECT_EQ(read_fd(fd->get()), "inside");
        } else {
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error().os_error_number(), c.error) << fd.error().message();
        }
    }
}

TEST_P(Beneath, the_parent_of_a_write_follows_links_at_the_end_only_while_they_stay_inside) {
    auto entry = qv::base::open_parent_beneath(*root_folder, "dangling_in", MissingFolders::fail,
                                               GetParam());
    ASSERT_TRUE(entry) << entry.error().message();
    // The link was followed: the name is that of its target, and the folder is the one holding the
    // target, not the root where the link lies.
    EXPECT_EQ(entry->name, "new.txt");
    struct stat folder {}, sub {};
    ASSERT_EQ(::fstat(entry->folder.get(), &folder), 0);
    ASSERT_EQ(::stat((root / "sub").c_str(), &sub), 0);
    // Both folders are in the same new tree, so inode numbers are enough to tell them apart.
    EXPECT_EQ(folder.st_ino, sub.st_ino);

    auto out = qv::base::open_parent_beneath(*root_folder, "dangling_out", MissingFolders::fail,
                                             GetParam());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().os_error_number(), EXDEV);

    auto missing = qv::base::open_parent_beneath(*root_folder, "a/b/c.txt", MissingFolders::fail,
                                                 GetParam());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error_number(), ENOENT);
    // The same path as just before, so the setting alone makes the difference.
    auto created = qv::base::open_parent_beneath(*root_folder, "a/b/c.txt", MissingFolders::create,
                                                 GetParam());
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->name, "c.txt");
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
    auto under_link_out = qv::base::open_parent_beneath(*root_folder, "out_abs/x/y.txt",
                                                        MissingFolders::create, GetParam());
    ASSERT_FALSE(under_link_out);
    EXPECT_EQ(under_link_out.error().os_error_number(), EXDEV);
    // The error is not enough: no folder may have been made outside before the refusal.
    EXPECT_FALSE(fs::exists(base / "outside" / "x"));
}

TEST_P(Beneath, a_folder_swapped_for_a_link_out_while_opening_reaches_nothing_outside) {
    fs::create_directory(root / "d");
    std::ofstream(root / "d" / "secret.txt") << "inside";
    fs::create_directory_symlink(base / "outside", root / "d.link");
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names in one step, so "d" always exists, either as the real
    // folder or as the link to outside.
    std::thread flipper([&] {
        while (!stop.load())
            (void)::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "d.link").c_str(),
                              RENAME_EXCHANGE);
    });
    int outside_reads = 0, created_outside = 0;
    // Failed opens are expected whenever the link is in place, so they are not counted. Keep
    // ASSERT macros out of this loop: returning while the thread is still joinable would end the
    // program.
    for (int i = 0; i < 500; ++i) {
        if (auto fd = qv::base::open_beneath(*root_folder, "d/secret.txt", O_RDONLY, 0, GetParam()))
            outside_reads += read_fd(fd->get()) == "OUTSIDE";
        auto entry = qv::base::open_parent_beneath(*root_folder, "d/new.txt", MissingFolders::fail,
                                                   GetParam());
        if (entry) {
            // Creates the file relative to the open descriptor, so a swap of "d" after the parent
            // was opened cannot redirect it.
            auto fd = qv::base::system::open_at(entry->folder.get(), entry->name.c_str(),
                                                O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
            (void)fd;
        }
    }
    stop.store(true);
    flipper.join();
    // One look at the end is enough, since nothing removes a file created outside.
    created_outside = fs::exists(base / "outside" / "new.txt");
    EXPECT_EQ(outside_reads, 0);
    EXPECT_EQ(created_outside, 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, Beneath,
                         ::testing::Values(BeneathMethod::openat2_first, BeneathMethod::walk_only),
                         [](const auto& info) {
                             return info.param == BeneathMethod::walk_only ? "walk" : "openat2";
                         });

} // namespace
