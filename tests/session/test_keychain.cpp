// The keychain path of the key store against a real Secret Service: gnome-keyring-daemon on
// a private D-Bus session (dbus-run-session), in a child run of this test program, so that
// neither the developer's own keychain nor this process's D-Bus connection is touched.
#include "core/session/key_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program. run_child walks it to copy the
// environment.
extern char** environ;

namespace qv::session {
namespace {

namespace fs = std::filesystem;

// Name of the environment variable that tells a child run which group of tests it is for:
// "keyring" or "unreachable". In an ordinary run it is not set, and those tests skip themselves.
constexpr const char* inside_marker = "QV_TEST_INSIDE_KEYRING";

// Another client's view of the same entries: a schema of its own name, found by the
// attributes alone, as any Secret Service client would see them.
const SecretSchema peer_schema = {
    "qv.test.KeychainPeer",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns nullopt when there is no such entry. libsecret returns null both for that and for a
// failure and sets the error only for the latter, so a failure is recorded as a test failure
// before null is looked at.
std::optional<std::string> peer_read(const std::string& account) {
    const std::string service(application_identifier);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&peer_schema, nullptr, &error, "service",
                                                service.c_str(), "username", account.c_str(),
                                                nullptr);
    EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    if (secret == nullptr) {
        return std::nullopt;
    }
    // The text is copied first because the buffer belongs to libsecret and must be released with
    // its own function.
    std::string text = secret;
    secret_password_free(secret);
    return text;
}

void peer_store(const std::string& account, const std::string& secret) {
    const std::string service(application_identifier);
    GError* error = nullptr;
    // The attributes are a variadic list of name and value pairs, and the closing nullptr is what
    // ends it.
    const gboolean stored = secret_password_store_sync(
        &peer_schema, SECRET_COLLECTION_DEFAULT, "test entry", secret.c_str(), nullptr, &error,
        "service", service.c_str(), "username", account.c_str(), nullptr);
    EXPECT_TRUE(stored) << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
}

// Tries the folders of PATH from left to right and returns the first executable match. Empty parts
// of PATH, which a shell would read as the current folder, are skipped.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

struct ChildRun {
    // Stays -1 when the program could not be started, so that case cannot be taken for a
    // successful exit.
    int exit_status = -1;
    std::string output;
};

// Runs `argv` with this environment minus the key file and D-Bus variables, plus `extra`,
// its output collected in a file of `folder`.
ChildRun run_child(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra, const fs::path& folder) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // HOME and the XDG variables are dropped too, because the callers supply private ones and
        // a second entry of the same name would be ambiguous. GTEST_OUTPUT goes so that the child
        // does not write its report over the one of this run.
        const std::string_view variable(*entry);
        if (variable.starts_with("QAVO_KEY_FILE=") ||
            variable.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
            variable.starts_with("GTEST_OUTPUT=") || variable.starts_with("XDG_") ||
            variable.starts_with("HOME=")) {
            continue;
        }
        environment.emplace_back(variable);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    // The pointers are collected only when the vector of strings is complete: a later push could
    // move the strings and leave the pointers dangling. The same holds for the arguments below,
    // and both lists must end with a null pointer.
    std::vector<char*> env_pointers;
    for (auto& variable : environment) {
        env_pointers.push_back(variable.data());
    }
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (auto& argument : arguments) {
        arg_pointers.push_back(argument.data());
    }
    arg_pointers.push_back(nullptr);

    const fs::path output = folder / "child-output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. Standard error is duplicated from
    // descriptor 1 last, after that one has been opened on the file; earlier it would still point
    // at the parent's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ChildRun run;
    // The "p" variant looks the program up in PATH, so "timeout" needs no folder. The call returns
    // an error number directly instead of setting errno.
    const int spawned = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr,
                                     arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "could not start " + argv[0];
        return run;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is reported as a shell would do it, 128 plus the signal number:
    // SIGKILL, 9, gives 137. Such an end can therefore not look like exit status 0.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(output);
    std::stringstream content;
    content << in.rdbuf();
    run.output = content.str();
    return run;
}

// Resolved here and not in the child, where the link would name whichever program reads it.
std::string this_program() { return fs::read_symlink("/proc/self/exe").string(); }

class KeychainFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-keychain-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        fs::create_directories(folder_ / "data");
        fs::create_directories(folder_ / "runtime");
        // The XDG rules want the runtime directory open to its owner alone, mode 0700.
        fs::permissions(folder_ / "runtime", fs::perms::owner_all);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // Moves the places where the daemon and the child look for user files into the private folder,
    // so that the keyring created there disappears with it.
    std::vector<std::string> private_home() const {
        return {"HOME=" + folder_.string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string()};
    }
    fs::path folder_;
};

TEST_F(KeychainFolder, stores_and_reads_the_device_key_in_a_real_keyring) {
    const auto session = find_program("dbus-run-session");
    const auto keyring = find_program("gnome-keyring-daemon");
    if (!session || !keyring) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed "
                        "(apt-get install dbus gnome-keyring): the keychain path is not tested";
    }
    // The keyring is unlocked with a throw-away password so that nothing prompts.
    const std::string script =
        "printf qv-test | \"$1\" --unlock --components=secrets >/dev/null || exit 90; "
        "exec \"$2\" --gtest_filter='KeyStoreInsideKeyring.*'";
    auto environment = private_home();
    environment.push_back(std::string(inside_marker) + "=keyring");
    // The "sh" after the script becomes $0, which makes the daemon $1 and this program $2. Since
    // the script ends with exec, the exit status of the test program is the one that arrives here;
    // 90 means the daemon step failed, and timeout bounds the whole run to 120 seconds.
    const auto run = run_child({"timeout", "120", *session, "--", "sh", "-c", script, "sh",
                                *keyring, this_program()},
                               environment, folder_);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    // Exit status 0 is not enough, since GoogleTest also returns it when tests are skipped or the
    // filter matches none. The 4 is the number of KeyStoreInsideKeyring tests and must follow when
    // one is added or removed.
    EXPECT_NE(run.output.find("[  PASSED  ] 4 tests."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

TEST_F(KeychainFolder, an_unreachable_keychain_fails_to_open) {
    auto environment = private_home();
    environment.push_back(std::string(inside_marker) + "=unreachable");
    // Nothing creates this socket, so a connection to the bus must fail. run_child has removed the
    // inherited address, which leaves this one as the only entry of that name.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string());
    const auto run = run_child(
        {this_program(), "--gtest_filter=KeyStoreWithoutKeychain.*"}, environment, folder_);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// The tests below run only inside the child runs started above.
bool inside(std::string_view kind) {
    const char* marker = std::getenv(inside_marker);
    return marker != nullptr && marker == kind;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and the test would go on.
#define SKIP_UNLESS_INSIDE(kind)                                                              \
    if (!inside(kind)) {                                                                      \
        GTEST_SKIP() << "runs only in the child that KeychainFolder starts";                  \
    }

TEST(KeyStoreInsideKeyring, a_missing_entry_gets_a_new_key_that_loads_again) {
    SKIP_UNLESS_INSIDE("keyring");
    set_key_profile("");
    // Shows that the entry is really missing at first. The tests of this group share one keyring,
    // so this one relies on no other creating "device-key"; the others use profile names of their
    // own.
    EXPECT_EQ(peer_read("device-key"), std::nullopt);
    const auto first = load_device_key();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto stored = peer_read("device-key");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(decode_device_seed(*stored)->public_key(), first->public_key());

    const auto second = load_device_key();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->public_key(), first->public_key());

    set_key_profile("p1");
    const auto p1 = load_device_key();
    set_key_profile("!!");
    const auto bare = load_device_key();
    set_key_profile("");
    ASSERT_TRUE(p1 && bare);
    EXPECT_NE(p1->public_key(), first->public_key());
    // Read through the peer's schema, so the key is shown to be stored under the expected
    // attributes and not merely cached in the process.
    EXPECT_EQ(decode_device_seed(*peer_read("device-key-p1"))->public_key(), p1->public_key());
    EXPECT_EQ(bare->public_key(), first->public_key()); // "!!" shares the default entry
}

TEST(KeyStoreInsideKeyring, an_empty_key_file_variable_means_the_keychain) {
    SKIP_UNLESS_INSIDE("keyring");
    ::setenv("QAVO_KEY_FILE", "", 1);
    set_key_profile("empty-variable");
    const auto key = load_device_key();
    ::unsetenv("QAVO_KEY_FILE");
    // The variable and the profile are put back before the first assertion, because a failing
    // ASSERT leaves the test at once and would hand both on to the next one in this process.
    set_key_profile("");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(decode_device_seed(*peer_read("device-key-empty-variable"))->public_key(),
              key->public_key());
}

TEST(KeyStoreInsideKeyring, an_empty_secret_is_an_error_and_is_not_replaced) {
    SKIP_UNLESS_INSIDE("keyring");
    peer_store("device-key-blank", "");
    set_key_profile("blank");
    const auto key = load_device_key();
    set_key_profile("");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "stored device seed is not 32 bytes");
    // The failed load must leave the entry as the peer stored it; a new key here would silently
    // change the identity of the device.
    EXPECT_EQ(peer_read("device-key-blank"), "");
}

TEST(KeyStoreInsideKeyring, an_undecodable_secret_is_an_error_and_is_not_replaced) {
    SKIP_UNLESS_INSIDE("keyring");
    // Planted by the peer, since the key store itself writes only complete seeds. The text is too
    // short to be one and, as with a key file, gives the decoding error.
    peer_store("device-key-bad", "abc");
    set_key_profile("bad");
    const auto key = load_device_key();
    set_key_profile("");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "decode stored device seed");
    EXPECT_EQ(peer_read("device-key-bad"), "abc");
}

TEST(KeyStoreWithoutKeychain, reports_that_the_entry_cannot_be_opened) {
    SKIP_UNLESS_INSIDE("unreachable");
    const auto key = load_device_key();
    ASSERT_FALSE(key.has_value());
    // Without a reachable keychain the load fails with its own message; it does not hand out a new
    // key that could not be stored.
    EXPECT_EQ(key.error().message(), "open OS keychain entry");
}

} // namespace
} // namespace qv::session
