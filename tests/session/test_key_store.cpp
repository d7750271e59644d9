/*
 * Checks how the device key is created, stored, read back and named, using a key file in a private
 * folder as the store. Most tests prepare that file, call load_device_key, then read the raw bytes
 * and decode them with decode_device_seed, so that the returned key and the stored text are
 * checked against each other. The file variable and the key profile are state of the whole
 * process: the fixture resets both around each test, and a profile must be set before the load it
 * is meant for. Account names and seed decoding are tested directly, without a file.
 */
#include "core/session/key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::session {
namespace {

namespace fs = std::filesystem;

// The seed 0, 1, ..., 31 in its stored form, and the same bytes cut or spelled otherwise.
constexpr std::string_view counting_seed_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Builds the expected key from raw bytes and not from the text above, so a mistake in the decoder
// cannot hide by appearing on both sides of a comparison.
protocol::DeviceKey counting_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(i);
    }
    return protocol::device_key_from_seed(seed);
}

// A file that cannot be opened reads as an empty string instead of raising an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The mode is set after writing because the mode of a newly created file depends on the process
// umask. The temporary stream is already closed by then.
void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0600 also
// rules those out.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// A private folder, "QAVO_KEY_FILE" pointing into it and the default profile; all three
// are undone afterwards.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qv-key-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        key_path_ = folder_ / "device.key";
        ::setenv("QAVO_KEY_FILE", key_path_.c_str(), 1);
        set_key_profile("");
    }
    void TearDown() override {
        ::unsetenv("QAVO_KEY_FILE");
        set_key_profile("");
        std::error_code ignored;
        // The overload with an error code does not throw when something cannot be removed, so
        // cleaning up does not fail a test.
        fs::remove_all(folder_, ignored);
    }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no fixed order, so the names are sorted to be comparable with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
    fs::path key_path_;
};

TEST_F(KeyFile, a_missing_file_gets_a_new_private_key_that_loads_again) {
    // With an empty mask the system takes nothing away from the mode asked for, so the 0600
    // checked below must come from the key store itself. The old mask is restored before the first
    // assertion, which could leave the test early.
    const mode_t old_mask = ::umask(0);
    const auto first = load_device_key();
    ::umask(old_mask);
    ASSERT_TRUE(first.has_value()) << first.error().message();

    const std::string stored = read_file(key_path_);
    // 32 bytes in Base64: ten groups of three bytes give 40 characters, and the last two bytes
    // give three more and one "=", 44 in all. The exact size also shows that no newline is
    // appended.
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(stored.back(), '=');
    EXPECT_EQ(mode_of(key_path_), 0600u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"device.key"}); // no temporary left

    const auto decoded = decode_device_seed(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->public_key(), first->public_key());

    const auto second = load_device_key();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->public_key(), first->public_key());
    EXPECT_EQ(read_file(key_path_), stored);
}

TEST_F(KeyFile, loads_racing_to_create_the_file_all_get_the_one_stored_key) {
    constexpr int loaders = 8;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. A load that fails leaves its element empty, which then differs from the stored key.
    std::vector<std::optional<protocol::DeviceKey::PublicKey>> keys(loaders);
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < loaders; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // A simple barrier: no thread goes on to load until all eight have counted themselves
            // in, which makes it likely that they find the file missing together.
            while (ready.load() < loaders) {
                std::this_thread::yield();
            }
            if (const auto key = load_device_key()) {
                keys[i] = key->public_key();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto stored = decode_device_seed(read_file(key_path_));
    ASSERT_TRUE(stored.has_value());
    for (const auto& key : keys) {
        EXPECT_EQ(key, stored->public_key());
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"device.key"});
}

TEST_F(KeyFile, a_blank_file_is_rewritten_with_mode_0600) {
    // The file holds nothing but white space and counts as having no key. It starts with the wider
    // mode 0644, so the check for 0600 shows that the mode is tightened along with the content.
    write_file(key_path_, " \n\t\n", fs::perms(0644));
    const auto key = load_device_key();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    const std::string stored = read_file(key_path_);
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(mode_of(key_path_), 0600u);
    EXPECT_EQ(decode_device_seed(stored)->public_key(), key->public_key());
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"device.key"});
}

TEST_F(KeyFile, loads_a_stored_seed_with_white_space_around_it) {
    for (const std::string& content : {std::string(counting_seed_text) + "\n",
                                      "  " + std::string(counting_seed_text) + " \r\n",
                                      std::string(counting_seed_text)}) {
        write_file(key_path_, content, fs::perms(0600));
        const auto key = load_device_key();
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(key->public_key(), counting_key().public_key());
        EXPECT_EQ(read_file(key_path_), content); // a good file is never rewritten
    }
}

TEST_F(KeyFile, a_file_that_does_not_decode_fails_and_is_left_untouched) {
    struct Case {
        std::string content;
        std::string error;
    };
    // In the case marked "bits" only the last character before "=" differs, 9 in place of 8. Their
    // values are 61 (111101) and 60 (111100); the two lowest bits belong to no byte and must be
    // zero, so the 9 is refused although it would give the same 32 bytes.
    const Case cases[] = {
        {"abc", "decode stored device seed"},
        {"AAECAwQFBgcICQoLDA0ODw==", "stored device seed is not 32 bytes"}, // 16 bytes
        {std::string(counting_seed_text.substr(0, 43)), "decode stored device seed"}, // no "="
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "decode stored device seed"}, // bits
        {"AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=", "decode stored device seed"},
        {"\xff\xfe", "read device key file: the file is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(key_path_, c.content, fs::perms(0640));
        // The second attempt shows that the first failure did not quietly put a new key in place,
        // which would make this load succeed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto key = load_device_key();
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error().message(), c.error);
        }
        EXPECT_EQ(read_file(key_path_), c.content);
        EXPECT_EQ(mode_of(key_path_), 0640u);
    }
}

TEST_F(KeyFile, a_path_that_cannot_be_read_or_written_fails_without_a_new_key) {
    // A directory at the path of the key file is an error, not a missing file that may be created.
    fs::create_directory(key_path_);
    const auto directory = load_device_key();
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message(), "read device key file: not a regular file");
    EXPECT_TRUE(fs::is_directory(key_path_));

    ::setenv("QAVO_KEY_FILE", (folder_ / "missing" / "device.key").c_str(), 1);
    const auto no_folder = load_device_key();
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().message(), "write device key file");
    // The missing parent folder is not created on the way to the error.
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(KeyFile, each_profile_has_its_own_file) {
    const auto default_key = load_device_key();
    set_key_profile("p1");
    const auto p1_key = load_device_key();
    set_key_profile("!!"); // keeps no character: the file of the account "device-key"
    const auto bare_key = load_device_key();
    set_key_profile("");
    const auto default_again = load_device_key();
    ASSERT_TRUE(default_key && p1_key && bare_key && default_again);

    // The default profile uses the path as it is; the others append a dot and their account name,
    // so p1 gives device.key.device-key-p1. "!!" has the same account name as the default profile
    // and still gets a file of its own.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"device.key", "device.key.device-key",
                                                          "device.key.device-key-p1"}));
    EXPECT_NE(p1_key->public_key(), default_key->public_key());
    EXPECT_NE(bare_key->public_key(), default_key->public_key());
    EXPECT_EQ(default_again->public_key(), default_key->public_key());
    EXPECT_EQ(decode_device_seed(read_file(folder_ / "device.key.device-key-p1"))->public_key(),
              p1_key->public_key());
}

TEST(KeyStore, names_keychain_accounts_after_the_profile) {
    const std::string seventy(70, 'a');
    // Letters, digits and "-" stay, while "_", ".", spaces and the bytes of non-ASCII letters are
    // dropped. The cut to 64 characters comes after that: in the last case the "!" goes first, so
    // all 64 b remain and the c falls off.
    const std::pair<std::string, std::string> cases[] = {
        {"", "device-key"},
        {"p1733400000000", "device-key-p1733400000000"},
        {"my profile!", "device-key-myprofile"},
        {"!!", "device-key"},
        {"a-b_c.d", "device-key-a-bcd"},
        {"\xc3\xa9t\xc3\xa9", "device-key-t"},
        {seventy, "device-key-" + std::string(64, 'a')},
        {"!" + std::string(64, 'b') + "c", "device-key-" + std::string(64, 'b')},
    };
    for (const auto& [profile, account] : cases) {
        EXPECT_EQ(key_account_name(profile), account) << profile;
    }
}

TEST(KeyStore, decodes_only_canonical_32_byte_seeds) {
    // The three leading bytes are U+3000, the ideographic space, in UTF-8: the trimming covers
    // Unicode white space and not just the ASCII kind.
    const auto key = decode_device_seed("\xe3\x80\x80" + std::string(counting_seed_text) + "\n");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->public_key(), counting_key().public_key());
    EXPECT_EQ(decode_device_seed("").error().message(), "stored device seed is not 32 bytes");
    EXPECT_EQ(decode_device_seed("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==")
                  .error()
                  .message(),
              "stored device seed is not 32 bytes"); // 34 bytes
}

} // namespace
} // namespace qv::session
