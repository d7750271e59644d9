// Children started for the user: left running when their Process is gone, and given the
// program's environment without its secrets.
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(DetachedProcess, outlives_its_process_and_its_runtime) {
    char pattern[] = "/tmp/qv-detach-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto in = folder / "in";
    const auto out = folder / "out";
    ::mkfifo(in.c_str(), 0600);
    ::mkfifo(out.c_str(), 0600);
    qv::runtime::SpawnOptions options;
    // The shell reads one line from the first FIFO and echoes it into the second. Opening either
    // FIFO blocks until its other end is opened too, so the child cannot finish before the test
    // plays its part.
    options.argv = {"/bin/sh", "-c", "read line < '" + in.native() + "'; echo \"$line\" > '" + out.native() + "'"};
    options.environment = qv::runtime::current_environment();
    pid_t pid = -1;
    {
        qv::runtime::Runtime runtime;
        auto started = qv::runtime::start_detached(options);
        ASSERT_TRUE(started) << started.error().message();
        pid = *started;
    }
    // The runtime and every handle are gone; the child still waits for its line.
    ASSERT_EQ(::kill(pid, 0), 0);
    // Returns only once the shell has the FIFO open for reading, which shows that the child is
    // really running and not just a leftover process entry.
    const int writer = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::write(writer, "alive\n", 6), 6);
    ::close(writer);
    const int reader = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    // Zero-filled and larger than the six bytes expected, so the text stays terminated when it is
    // turned into a string below.
    char got[16] = {};
    ASSERT_EQ(::read(reader, got, sizeof got), 6);
    ::close(reader);
    EXPECT_EQ(std::string(got), "alive\n");
    std::filesystem::remove_all(folder);
}

// This test creates no Runtime, so the start must come back as an error value instead of a pid.
TEST(DetachedProcess, needs_a_running_runtime) {
    qv::runtime::SpawnOptions options;
    options.argv = {"/bin/true"};
    auto started = qv::runtime::start_detached(options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "the asynchronous runtime is not running");
}

TEST(ChildEnvironment, leaves_out_the_programs_settings_and_secret_names) {
    ::setenv("QAVO_CERT_SHA256", "x", 1);
    ::setenv("GITHUB_TOKEN", "x", 1);
    ::setenv("aws_secret_access_key", "x", 1);
    ::setenv("DB_PASSWORD", "x", 1);
    ::setenv("QV_PLAIN_SETTING", "kept", 1);
    const auto kept = qv::runtime::environment_without_secrets();
    for (const auto& entry : kept) {
        // Only the part before the equals sign is checked, so a secret-looking word inside some
        // variable's value cannot fail the test.
        const std::string name = entry.substr(0, entry.find('='));
        for (std::string word : {"QAVO_", "TOKEN", "secret", "PASSWORD"}) {
            EXPECT_EQ(name.find(word), std::string::npos) << name;
        }
    }
    EXPECT_NE(std::find(kept.begin(), kept.end(), "QV_PLAIN_SETTING=kept"), kept.end());
    // setenv changed the environment of the whole test process, so the names are removed again
    // before later tests run.
    for (auto name : {"QAVO_CERT_SHA256", "GITHUB_TOKEN", "aws_secret_access_key", "DB_PASSWORD",
                      "QV_PLAIN_SETTING"}) {
        ::unsetenv(name);
    }
}

} // namespace
