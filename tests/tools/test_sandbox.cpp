// The sandbox decision and the child environment, and commands really run inside bubblewrap:
// the work folder writable and nothing else, no network while it is switched off.
#include "core/tools/exec.hpp"
#include "core/tools/jobs.hpp"
#include "core/tools/network_switch.hpp"
#include "core/tools/sandbox.hpp"
#include "runtime/process.hpp"
#include "tests/tools/proc_scan.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using nlohmann::json;
using qv::test::ScopedEnv;
using qv::test::TempFolder;
namespace tools = qv::tools;

namespace {

// Puts the server's policy back to "allowed" at the end of a test.
struct PolicyReset {
    // A destructor runs even when a failed ASSERT leaves the test body early. The policy is set
    // through a free function and outlives the test, so without this a test that switched the
    // network off would leave it off for the next one.
    ~PolicyReset() { tools::set_network_policy(true); }
};

// Case is ignored and the telling word may stand anywhere in the name: MONKEY and KEYBOARD count
// because they contain KEY. A plain variable may be held back by this, which costs less than
// letting a secret through.
TEST(IsSecretEnvName, takes_the_program_s_own_and_secret_looking_names) {
    for (std::string name : {"GITHUB_TOKEN", "aws_secret_access_key", "Db_Password", "MONKEY",
                             "KEYBOARD", "qavo_anything", "QAVO_", "MY_PASSWD", "GCP_CREDENTIALS"})
        EXPECT_TRUE(tools::is_secret_env_name(name)) << name;
    // The program's own prefix includes the underscore, so QAVO and QAVOX are not taken while
    // QAVO_ alone is.
    for (std::string name : {"PATH", "HOME", "QAVOX", "QAVO", "LANG", ""})
        EXPECT_FALSE(tools::is_secret_env_name(name)) << name;
}

TEST(ScrubChildEnv, removes_exactly_the_secret_looking_entries) {
    // Only the part before "=" is judged: X=TOKEN stays although its value looks secret. The byte
    // FF in A\xFFKEY is no UTF-8, and KEY must still be recognised behind it. The entries that
    // stay keep their order.
    auto kept = tools::scrub_child_env({"PATH=/usr/bin", "GITHUB_TOKEN=x", "HOME=/h",
                                        "QAVOX=1", "QAVO_KEY_FILE=/k", "A\xFFKEY=1", "X=TOKEN"});
    EXPECT_EQ(kept, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/h", "QAVOX=1", "X=TOKEN"}));
}

// A misspelt value must leave the sandbox on, so case and surrounding blanks are not forgiven and
// "0" does not mean off.
TEST(SandboxCommand, only_the_exact_value_off_turns_the_sandbox_off) {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"OFF", true}, {" off", true}, {"0", true}, {"off ", true},
        {"off", false},
    };
    for (const auto& [value, sandboxed] : cases) {
        ScopedEnv sandbox("QAVO_SANDBOX", value);
        EXPECT_EQ(tools::sandbox_command("/w", "ls", {}).sandboxed, sandboxed)
            << value.value_or("unset");
    }
}

// Compares the whole argument list, because order matters to bwrap: later mounts cover earlier
// ones, so the writable --bind of the work folder must come after the read-only root. The blank in
// "/w f" shows that each path travels as one argument, without quoting.
TEST(SandboxCommand, builds_the_bubblewrap_arguments_with_the_network_rule) {
    PolicyReset reset;
    ScopedEnv sandbox("QAVO_SANDBOX", std::nullopt);
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const std::vector<std::string> common{"--die-with-parent", "--new-session", "--unshare-pid",
                                          "--ro-bind", "/",
                                          "/", "--dev", "/dev", "--bind", "/w f", "/w f",
                                          "--chdir", "/w f"};
    tools::set_network_policy(true);
    auto open = tools::sandbox_command("/w f", "sh", {"-c", "x"});
    EXPECT_TRUE(open.sandboxed);
    EXPECT_EQ(open.program, "/usr/bin/bwrap");
    auto want = common;
    want.insert(want.end(), {"sh", "-c", "x"});
    EXPECT_EQ(open.args, want);

    tools::set_network_policy(false);
    auto closed = tools::sandbox_command("/w f", "sh", {"-c", "x"});
    want = common;
    // --unshare-net has to stand before "sh": bwrap takes the first argument that is not an option
    // as the command, and everything behind it belongs to that command.
    want.insert(want.end(), {"--unshare-net", "sh", "-c", "x"});
    EXPECT_EQ(closed.args, want);

    // A folder that is not UTF-8 is written with U+FFFD.
    auto odd = tools::sandbox_command("/w\xFF", "sh", {});
    // Index 9 is the source path of --bind, counted from --die-with-parent as 0. The network is
    // still switched off here, but --unshare-net comes after the common part and does not move the
    // index.
    EXPECT_EQ(odd.args[9], "/w\uFFFD");
}

TEST(FindBubblewrap, looks_only_in_absolute_path_entries) {
    TempFolder folder;
    // Both files are empty, so a hit comes from the lookup alone; neither is ever started.
    qv::test::write_file(folder / "bin/bwrap", "");
    qv::test::write_file(folder / "bwrap", "");
    const std::string bin = (folder / "bin").native();
    // An empty entry would name the current folder: a planted "bwrap" there is never taken.
    const auto previous = std::filesystem::current_path();
    // The current folder belongs to the whole process. It is moved here so that the relative
    // entries below would really hit a file, and put back before the remaining checks.
    std::filesystem::current_path(folder.path());
    // The missing folder and the empty entry are passed over, and the search goes on to the
    // absolute one.
    EXPECT_EQ(tools::find_bubblewrap("/qv-missing::" + bin), bin + "/bwrap");
    // Read against the current folder, ".", "bin" and the empty entry after the last colon would
    // each reach one of the two files, yet none is accepted.
    EXPECT_EQ(tools::find_bubblewrap("/qv-missing:.:bin:"), std::nullopt);
    std::filesystem::current_path(previous);
    // A slash at the end of an entry is not doubled in the answer.
    EXPECT_EQ(tools::find_bubblewrap(bin + "/"), bin + "/bwrap");
    EXPECT_EQ(tools::find_bubblewrap(""), std::nullopt);
}

// Whether this machine lets bubblewrap make its namespaces (a container may not).
std::optional<std::string> bubblewrap_unavailable() {
    // getenv gives a null pointer for an unset variable, and building a string from null is
    // undefined, so an empty text stands in for it.
    auto bwrap = tools::find_bubblewrap(std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!bwrap) return "bubblewrap is not installed";
    qv::runtime::SpawnOptions options;
    // A trial run with the mounts and the network namespace the tests depend on. Finding the
    // program is not enough, since the kernel may still refuse the namespaces.
    options.argv = {*bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-net", "true"};
    options.environment = qv::runtime::current_environment();
    auto ran = qv::runtime::run_and_collect(options, {.head = 4096, .tail = 0});
    // Two failures are told apart: the program could not be started at all, or it started and
    // ended with an error, in which case its own error output gives the reason.
    if (!ran) return "bubblewrap cannot start: " + ran.error().message();
    if (!ran->status.success())
        return "bubblewrap cannot make its namespaces here (user namespaces unavailable?): " +
               ran->err.head();
    return std::nullopt;
}

// A loopback listener of the test's own.
class Listener {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back; a fixed port could clash with another process. accept is never called: the kernel
    // completes a connection while it waits in the backlog, which is enough for the client to
    // succeed.
    Listener() {
        // SOCK_CLOEXEC keeps the socket out of the commands the test starts, so they can reach it
        // only by connecting.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Members are built in the order they are written, so folder must stand before runner, which takes
// its path. They are destroyed in reverse, after the test body has finished.
class Sandboxed : public ::testing::Test {
protected:
    TempFolder folder;
    TempFolder outside;
    PolicyReset reset;
    ScopedEnv sandbox{"QAVO_SANDBOX", std::nullopt};
    qv::test::ToolRunner runner{.folder = folder.path()};

    void SetUp() override {
        // A skip inside SetUp also keeps the test body from running, so a machine without working
        // namespaces reports a skip and not a failure.
        if (auto why = bubblewrap_unavailable()) GTEST_SKIP() << *why;
        runner.options.access = tools::access_project_folder_only;
    }
};

TEST_F(Sandboxed, only_the_work_folder_is_writable) {
    const std::string target = (outside / "escaped").native();
    // The first redirection uses a relative name and so also proves that the command starts in the
    // work folder. The second must fail, and the final echo prints its status.
    auto outcome = runner.call(
        "exec", {{"command", "echo in > inside && echo out > '" + target + "'; echo $?"}});
    ASSERT_TRUE(outcome) << qv::test::error_of(outcome);
    EXPECT_EQ((*outcome)["sandboxed"], true);
    // The code is that of the last echo, which succeeds; the refused write shows only as the 2 in
    // stdout.
    EXPECT_EQ((*outcome)["code"], 0);
    EXPECT_EQ((*outcome)["stdout"], "2\n");
    EXPECT_EQ(qv::test::read_file(folder / "inside"), "in\n");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Sandboxed, with_the_network_off_no_connection_leaves_the_sandbox) {
    Listener listener;
    const std::string connect =
        "/usr/bin/python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
        std::to_string(listener.port()) + "), timeout=5)\" 2>/dev/null; echo $?";
    // Allowed: the same command reaches the listener from inside the sandbox.
    auto allowed = runner.call("exec", {{"command", connect}});
    ASSERT_TRUE(allowed) << qv::test::error_of(allowed);
    EXPECT_EQ((*allowed)["sandboxed"], true);
    EXPECT_EQ((*allowed)["stdout"], "0\n");

    tools::set_network_policy(false);
    auto closed = runner.call("exec", {{"command", connect}});
    ASSERT_TRUE(closed) << qv::test::error_of(closed);
    EXPECT_EQ((*closed)["sandboxed"], true);
    // Python ends with 1 on an uncaught exception, while a missing interpreter would give 127.
    // Together with the 0 from the run before, this shows that the connection itself failed.
    EXPECT_EQ((*closed)["stdout"], "1\n");

    // Full access does not lift the sandbox while the network is off.
    runner.options.access = tools::access_full;
    auto full = runner.call("exec", {{"command", "true"}});
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["sandboxed"], true);
}

TEST_F(Sandboxed, killing_a_job_ends_everything_in_its_sandbox) {
    // The job's pumps keep the loop busy while it runs: run it just until each call is done.
    boost::asio::io_context io;
    // Runs one tool on the shared loop and returns as soon as its outcome is there. The handler
    // writes to the local outcome by reference, which holds because the lambda does not return
    // before that has happened.
    auto call = [&](std::string tool, json arguments) {
        std::optional<tools::ToolOutcome> outcome;
        tools::ToolContext context{.root = folder.path(),
                                   .consent = qv::test::recording_gate(runner.consent)};
        boost::asio::co_spawn(io, tools::tool_executor(std::move(tool), context, std::move(arguments),
                                                       runner.options),
                              [&](std::exception_ptr, tools::ToolOutcome result) { outcome = std::move(result); });
        while (!outcome) {
            // A loop that has run out of work is stopped, and run_one would then return at once
            // without doing anything; restart makes it usable for the next call.
            if (io.stopped()) io.restart();
            io.run_one();
        }
        return std::move(*outcome);
    };
    // The sleep is a background child of the job's shell, and wait keeps that shell alive. The odd
    // duration serves as a mark to find this one process by.
    auto started = call("exec", {{"command", "sleep 4242.125 & wait"}, {"background", true}});
    ASSERT_TRUE(started) << qv::test::error_of(started);
    EXPECT_EQ((*started)["sandboxed"], true);
    const std::uint32_t job = (*started)["job"];
    // Without this wait the kill could come before the sleep has started, and the last check would
    // pass without proving anything.
    ASSERT_TRUE(qv::test::wait_for_process_with_argument("4242.125"));
    EXPECT_EQ(*call("job_kill", {{"job", job}}), (json{{"job", job}, {"killed", true}}));
    // Killing only the shell would leave the sleep running. The sandbox has its own PID namespace,
    // and the kernel ends every process in it when its first process dies.
    EXPECT_TRUE(qv::test::no_process_with_argument("4242.125"));
}

TEST(NetworkRule, without_bubblewrap_and_without_network_commands_are_refused) {
    PolicyReset reset;
    ScopedEnv sandbox("QAVO_SANDBOX", std::nullopt);
    // With no bwrap on the PATH there is no sandbox to hold the network rule, and full access does
    // not make up for that.
    ScopedEnv path("PATH", "/qv-missing");
    TempFolder folder;
    qv::test::ToolRunner runner{.folder = folder.path()};
    runner.options.access = tools::access_full;
    tools::set_network_policy(false);
    auto refused = runner.call("exec", {{"command", "touch ran"}, {"background", true}});
    EXPECT_EQ(qv::test::error_of(refused),
              "network is switched off for commands and this machine has no sandbox to enforce "
              "it, so commands are disabled; file tools still work");
    // The refusal must come before anything starts: the command would have left this file in the
    // work folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
    // With the network allowed and full access the command runs as it is.
    tools::set_network_policy(true);
    auto plain = runner.call("exec", {{"command", "echo $GITHUB_TOKEN$QAVO_X$HOME"}});
    ASSERT_TRUE(plain) << qv::test::error_of(plain);
    EXPECT_EQ((*plain)["sandboxed"], false);
}

TEST(ChildEnvironment, a_command_does_not_see_secret_looking_variables) {
    // The sandbox is off here, so the scrubbing is seen to work without it.
    ScopedEnv sandbox("QAVO_SANDBOX", "off");
    ScopedEnv token("GITHUB_TOKEN", "secret-1");
    ScopedEnv own("QAVO_ANYTHING", "secret-2");
    ScopedEnv plain("QV_PLAIN", "visible");
    TempFolder folder;
    qv::test::ToolRunner runner{.folder = folder.path()};
    runner.options.access = tools::access_full;
    auto outcome = runner.call("exec", {{"command", "env"}});
    ASSERT_TRUE(outcome) << qv::test::error_of(outcome);
    const std::string env = (*outcome)["stdout"];
    // The values are searched for, not the names, so a secret passed on under another name would
    // be found too.
    EXPECT_EQ(env.find("secret-1"), std::string::npos);
    EXPECT_EQ(env.find("secret-2"), std::string::npos);
    // Shows that env really printed its variables; on empty output the two checks above would pass
    // by themselves.
    EXPECT_NE(env.find("QV_PLAIN=visible"), std::string::npos);
}

} // namespace
