/*
 * Starts real child processes on Linux and checks their exit status, environment, descriptors,
 * signals, output and cleanup. A test either hands SpawnOptions to run_and_collect(), which blocks
 * until the child is done, or spawns a Process on its own loop and drives wait(), collect() or the
 * taken pipes through run(). BoundedOutput counts the bytes of a stream and keeps only its two
 * ends. Children belong to the whole test program, so expect_no_children() also sees those that an
 * earlier test left behind.
 */
#include "runtime/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using qv::runtime::BoundedOutput;
using qv::runtime::CompletedProcess;
using qv::runtime::ExitStatus;
using qv::runtime::OutputLimits;
using qv::runtime::PathSearch;
using qv::runtime::Process;
using qv::runtime::SpawnOptions;
using qv::runtime::Stdio;

// Keeps the first 16 MiB (1 << 24 is 16,777,216 bytes) and no tail. The streams collected with it
// stay near a megabyte, so kept() holds them whole.
constexpr OutputLimits everything{1 << 24, 0};

// Runs `task` on `loop` until the loop has no work left (so background reaps finish too).
template <typename T> T run(asio::io_context& loop, asio::awaitable<T> task) {
    // The result stays empty until the task completes, so T needs no default value here, and a
    // failure is carried out of the handler to be rethrown in the caller.
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
    });
    loop.run();
    // A loop that ran out of work stays stopped, and a later run() would return at once. Tests
    // that drop a Process and then run the loop again rely on this restart.
    loop.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// The environment is fixed, so results do not depend on who runs the tests; PATH is there so that
// the shell finds tools such as sleep, cat and head.
SpawnOptions shell(std::string line) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", std::move(line)};
    options.environment = {"PATH=/usr/bin:/bin"};
    return options;
}

// Neither a running nor a zombie child of ours is left.
void expect_no_children() {
    // With WNOHANG, waitpid() returns 0 for a child still running and a pid for a zombie; only -1
    // with ECHILD means there is none. Clearing errno first keeps a stale ECHILD from passing the
    // check.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A process that is gone for good: no longer there, or a zombie waiting for its new parent.
bool is_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads like "42 (sh) Z 1", and the name in parentheses may itself hold spaces or
    // parentheses, so the search starts from the right. Here the last ')' is at index 6 and the
    // state letter at 6 + 2 = 8. An empty line, from a process that vanished after the open,
    // counts as dead.
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Waits, with a generous deadline, for something that must happen.
template <typename Condition> bool eventually(Condition condition) {
    // The deadline only matters when the condition never holds, since the loop returns as soon as
    // it does. The sleep blocks the thread, so no handler of a test's loop runs in the meantime.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string temporary_folder() {
    // mkdtemp() writes the chosen name over the six X characters in place, so the pattern itself
    // becomes the path that is returned. The caller removes the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-process-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

qv::Result<CompletedProcess> run_collecting(const SpawnOptions& options,
                                            OutputLimits limits = everything) {
    return qv::runtime::run_and_collect(options, limits);
}

// Reads from `pipe` until `wanted` has arrived; returns everything read.
asio::awaitable<std::string> read_until(qv::runtime::PipeReader& pipe, std::string wanted) {
    std::string seen;
    std::array<char, 256> buffer;
    // Searching all the text so far finds a match that was split between two reads. On an error or
    // at the end of the stream the text comes back without the wanted part, and the caller's
    // comparison fails.
    while (seen.find(wanted) == std::string::npos) {
        auto count = co_await pipe.read_some(buffer);
        if (!count || *count == 0) break;
        seen.append(buffer.data(), *count);
    }
    co_return seen;
}

TEST(Process, exit_status_says_the_code_or_the_signal) {
    struct Case {
        std::string line;
        ExitStatus expected;
        std::string described;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt}, "exit code 0"},
        {"exit 3", {3, std::nullopt}, "exit code 3"},
        {"kill -KILL $$", {std::nullopt, SIGKILL}, "killed by signal 9 (Killed)"},
        {"kill -TERM $$", {std::nullopt, SIGTERM}, "killed by signal 15 (Terminated)"},
    };
    // In the last two cases the shell signals itself, since $$ is its own pid, so the status holds
    // a signal and no code.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        asio::io_context loop;
        auto process = Process::spawn(loop.get_executor(), shell(test.line));
        ASSERT_TRUE(process) << process.error().message();
        auto status = run(loop, process->wait());
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, test.expected);
        EXPECT_EQ(status->describe(), test.described);
        // An empty code does not equal 0, so a child killed by a signal must not count as a
        // success.
        EXPECT_EQ(status->success(), test.expected.code == 0);
        // Asking again gives the same status; the child is already reaped.
        auto again = process->try_wait();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, test.expected);
    }
    expect_no_children();
}

TEST(Process, the_environment_is_exactly_what_was_passed) {
    struct Case {
        std::vector<std::string> environment;
        std::string printed;
    };
    const Case cases[] = {
        {{}, ""},
        {{"A=1", "B=two words", "EMPTY="}, "A=1\nB=two words\nEMPTY=\n"},
    };
    ::setenv("QV_TEST_PARENT_ONLY", "leaks", 1);
    // The variable set just above exists only in the test program, so it would show up in the
    // printed text if the child inherited anything. The empty list is the sharper case: it must
    // mean no variables, not the parent's.
    for (const auto& test : cases) {
        SpawnOptions options;
        options.argv = {"/usr/bin/env"};
        options.environment = test.environment;
        auto completed = run_collecting(options);
        ASSERT_TRUE(completed) << completed.error().message();
        EXPECT_EQ(completed->out.kept(), test.printed);
        EXPECT_EQ(completed->status.code, 0);
    }
    ::unsetenv("QV_TEST_PARENT_ONLY");
}

TEST(Process, current_environment_copies_the_programs_own) {
    ::setenv("QV_TEST_VARIABLE", "a value", 1);
    auto entries = qv::runtime::current_environment();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "QV_TEST_VARIABLE=a value"), entries.end());
    ::unsetenv("QV_TEST_VARIABLE");
}

// A setting the program makes for the web view's processes reaches them through the
// environment, never the children it starts for the user or a tool.
TEST(Process, helper_environment_stays_out_of_childrens_environment) {
    // The setting does land in the program's own environment, where getenv() finds it; only the
    // copy meant for children leaves it out.
    qv::runtime::set_helper_environment("QV_TEST_HELPER_SETTING", "1");
    const char* set = std::getenv("QV_TEST_HELPER_SETTING");
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set, "1");
    auto entries = qv::runtime::current_environment();
    for (const auto& entry : entries) EXPECT_FALSE(entry.starts_with("QV_TEST_HELPER_SETTING=")) << entry;
    // Only that name: one that merely begins the same way is the user's and stays.
    ::setenv("QV_TEST_HELPER_SETTING_LONGER", "x", 1);
    entries = qv::runtime::current_environment();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "QV_TEST_HELPER_SETTING_LONGER=x"), entries.end());
    ::unsetenv("QV_TEST_HELPER_SETTING_LONGER");
    ::unsetenv("QV_TEST_HELPER_SETTING");
}

TEST(Process, runs_in_the_given_working_directory) {
    auto folder = temporary_folder();
    SpawnOptions options;
    options.argv = {"/bin/pwd"};
    options.working_directory = folder;
    auto completed = run_collecting(options);
    ASSERT_TRUE(completed) << completed.error().message();
    // pwd prints the path with symbolic links resolved, and the temporary directory may be reached
    // through one, so the expected path is resolved too.
    EXPECT_EQ(completed->out.kept(), std::filesystem::canonical(folder).string() + "\n");
    std::filesystem::remove(folder);
}

TEST(Process, start_failures_name_the_program_and_the_system_error) {
    auto folder = temporary_folder();
    auto not_executable = folder + "/script";
    // The temporary stream is destroyed at the end of this statement, so the script is written and
    // closed before its mode changes. Mode 0644 has no execute bit, which gives the "Permission
    // denied" case.
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        std::vector<std::string> argv;
        PathSearch search;
        std::string working_directory;
        std::string message;
    };
    // The NUL case passes its length, 8, because a string built from the bare literal would end at
    // the NUL and hold just "echo a".
    const Case cases[] = {
        {{"/nonexistent/qv-program"},
         PathSearch::off,
         "",
         "cannot start /nonexistent/qv-program: No such file or directory"},
        {{"qv-no-such-program"},
         PathSearch::on,
         "",
         "cannot start qv-no-such-program: No such file or directory"},
        // Without a PATH search a bare name is a file in the working directory.
        {{"sh", "-c", "exit 0"},
         PathSearch::off,
         folder,
         "cannot start sh: No such file or directory"},
        {{not_executable},
         PathSearch::off,
         "",
         "cannot start " + not_executable + ": Permission denied"},
        {{"/bin/pwd"},
         PathSearch::off,
         folder + "/missing",
         "cannot start /bin/pwd: working directory " + folder +
             "/missing: No such file or directory"},
        {{"/bin/pwd"},
         PathSearch::off,
         not_executable,
         "cannot start /bin/pwd: working directory " + not_executable + ": Not a directory"},
        {{}, PathSearch::off, "", "cannot start a process: no program given"},
        {{"/bin/sh", "-c", std::string("echo a\0b", 8)},
         PathSearch::off,
         "",
         "cannot start /bin/sh: an argument holds a NUL byte"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.message);
        asio::io_context loop;
        SpawnOptions options;
        options.argv = test.argv;
        options.path_search = test.search;
        options.working_directory = test.working_directory;
        auto process = Process::spawn(loop.get_executor(), options);
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error().message(), test.message);
    }
    // The system's own text stays available on its own, for callers that report just that.
    asio::io_context loop;
    SpawnOptions missing;
    missing.argv = {"/nonexistent/qv-program"};
    EXPECT_EQ(Process::spawn(loop.get_executor(), missing).error().text(),
              "No such file or directory");
    // Even a start that failed late, at the program or its working directory, must leave no child
    // to reap.
    expect_no_children();
    std::filesystem::remove_all(folder);
}

TEST(Process, a_bare_name_is_found_on_path_when_asked) {
    SpawnOptions options = shell("exit 5");
    // Only the program name changes; the remaining arguments stay, so exit code 5 shows that the
    // shell was found and given its command line.
    options.argv.front() = "sh";
    options.path_search = PathSearch::on;
    auto completed = run_collecting(options);
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(completed->status.code, 5);
}

TEST(Process, standard_input_is_the_null_device_unless_asked) {
    // readlink shows what descriptor 0 refers to, and cat then meets the end of input at once and
    // adds nothing. With a terminal or an open pipe there, cat would wait instead.
    auto completed = run_collecting(shell("readlink /proc/self/fd/0; cat"));
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(completed->out.kept(), "/dev/null\n");
}

TEST(Process, output_streams_can_go_to_the_null_device) {
    SpawnOptions options = shell("echo lost; echo kept >&2");
    options.stdout_mode = Stdio::null_device;
    asio::io_context loop;
    auto process = Process::spawn(loop.get_executor(), options);
    ASSERT_TRUE(process);
    // Only a stream in pipe mode has an end to take. Standard output goes to the null device here,
    // and standard input does so by default.
    EXPECT_FALSE(process->take_stdout());
    EXPECT_FALSE(process->take_stdin());
    auto completed = run(loop, process->collect(everything));
    ASSERT_TRUE(completed) << completed.error().message();
    // A stream without a pipe is not an error for collect(); it simply counts no bytes.
    EXPECT_EQ(completed->out.total(), 0u);
    EXPECT_EQ(completed->err.kept(), "kept\n");
}

TEST(Process, an_inherited_stream_is_the_programs_own) {
    // Our standard error, pointed at a pipe for the length of the test.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The saved copy is what lets the real standard error come back. That happens before the first
    // ASSERT after the run, so a failing check cannot return with the stream still redirected.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    SpawnOptions options = shell("echo inherited >&2");
    options.stderr_mode = Stdio::inherit;
    auto completed = run_collecting(options);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(completed->err.total(), 0u);
    std::array<char, 64> buffer{};
    // Restoring descriptor 2 closed this program's last write end and the child has ended, so the
    // read returns even if nothing was written.
    auto count = ::read(ends[0], buffer.data(), buffer.size());
    ::close(ends[0]);
    EXPECT_EQ(std::string(buffer.data(), count > 0 ? count : 0), "inherited\n");
}

TEST(Process, input_reaches_the_child_through_a_pipe) {
    asio::io_context loop;
    SpawnOptions options;
    options.argv = {"/bin/cat"};
    options.stdin_mode = Stdio::pipe;
    auto process = Process::spawn(loop.get_executor(), options);
    ASSERT_TRUE(process) << process.error().message();
    // The lambda object lives until the end of this full expression, which includes the whole of
    // run(), so the coroutine may use its captured references after each suspension.
    auto completed = run(loop, [&]() -> asio::awaitable<qv::Result<CompletedProcess>> {
        auto input = process->take_stdin();
        EXPECT_TRUE(input);
        auto written = co_await input->write_all("hello\nworld");
        EXPECT_TRUE(written);
        // cat ends only when its input ends, so without this close collect() would wait forever.
        input->close();
        co_return co_await process->collect(everything);
    }());
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(completed->out.kept(), "hello\nworld");
    EXPECT_EQ(completed->status.code, 0);
}

TEST(Process, run_and_collect_feeds_input_larger_than_a_pipe_while_reading) {
    // cat echoes as it reads, so writing everything before reading would stall both sides.
    std::string input;
    // A Linux pipe holds 64 KiB by default, so a million bytes can only pass if writing and
    // reading take turns.
    for (int line = 0; input.size() < 1'000'000; ++line)
        input += "line " + std::to_string(line) + "\n";
    SpawnOptions options;
    options.argv = {"/bin/cat"};
    options.stdin_mode = Stdio::pipe;
    auto completed = qv::runtime::run_and_collect(options, everything, input);
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(completed->out.total(), input.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of text twice.
    EXPECT_TRUE(completed->out.kept() == input);

    // Input without a pipe to carry it has to be refused outright, as dropping it silently would
    // look like a child that ignored it.
    SpawnOptions no_pipe = options;
    no_pipe.stdin_mode = Stdio::null_device;
    auto refused = qv::runtime::run_and_collect(no_pipe, everything, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot start /bin/cat: input was given but standard input is not a pipe");
    expect_no_children();
}

TEST(Process, a_pipe_can_be_streamed_line_by_line_both_ways) {
    asio::io_context loop;
    SpawnOptions options;
    options.argv = {"/bin/cat"};
    options.stdin_mode = Stdio::pipe;
    auto process = Process::spawn(loop.get_executor(), options);
    ASSERT_TRUE(process);
    auto echoed = run(loop, [&]() -> asio::awaitable<std::vector<std::string>> {
        auto input = process->take_stdin();
        auto output = process->take_stdout();
        std::vector<std::string> answers;
        // Sending the next line only after the echo shows that neither direction holds data back
        // until the stream closes.
        for (std::string line : {"one\n", "two\n", "three\n"}) {
            // Each answer must come back before the next line is sent.
            (void)co_await input->write_all(line);
            answers.push_back(co_await read_until(*output, line));
        }
        input->close();
        std::array<char, 16> buffer;
        auto end = co_await output->read_some(buffer);
        // A successful read of zero bytes marks the end of the stream, which comes once cat has
        // seen its input close and exited.
        EXPECT_TRUE(end && *end == 0);
        auto status = co_await process->wait();
        EXPECT_TRUE(status && status->code == 0);
        co_return answers;
    }());
    EXPECT_EQ(echoed, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

TEST(Process, writing_to_a_child_that_stopped_reading_is_an_error_not_the_end) {
    asio::io_context loop;
    SpawnOptions options = shell("exit 0");
    options.stdin_mode = Stdio::pipe;
    auto process = Process::spawn(loop.get_executor(), options);
    ASSERT_TRUE(process);
    // Waiting for the child first makes sure that the read end is closed before the write starts;
    // otherwise some of the bytes could still fit into the pipe.
    auto written = run(loop, [&]() -> asio::awaitable<qv::Result<void>> {
        auto input = process->take_stdin();
        (void)co_await process->wait();
        co_return co_await input->write_all(std::string(1 << 20, 'x'));
    }());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Broken pipe");
    // Under its default action SIGPIPE would end the test program at that write. The error comes
    // back as a value only because the signal is ignored.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(Process, the_child_leads_a_process_group_of_its_own) {
    asio::io_context loop;
    // With exec, sleep replaces the shell and keeps its pid, so the process that was spawned is
    // the one being signalled.
    auto process = Process::spawn(loop.get_executor(), shell("exec sleep 100"));
    ASSERT_TRUE(process);
    EXPECT_EQ(::getpgid(process->pid()), process->pid());
    // If the child shared the test program's group, the kill_group() below would kill the tests as
    // well.
    EXPECT_NE(process->pid(), ::getpgrp());
    ASSERT_TRUE(process->kill_group(SIGKILL));
    auto status = run(loop, process->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

// The mask and SIGPIPE disposition a child starts with, as the kernel reports them.
std::uint64_t status_field(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    // A line looks like "SigBlk:", a tab and then hexadecimal digits. The colon keeps a longer
    // name from matching, and stoull() skips the tab.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ":"))
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << name << " in " << status;
    // All bits set fails both callers' comparisons with zero, so a missing field cannot pass as an
    // empty mask.
    return ~0ull;
}

TEST(Process, the_child_starts_with_no_blocked_signals_and_sigpipe_at_its_default) {
    // An ignored signal and a blocked mask both survive fork and exec, so the child has a clean
    // state only if the spawn resets them. SIGUSR1 is blocked here to give the mask something to
    // lose.
    qv::runtime::ignore_sigpipe();
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    SpawnOptions options;
    options.argv = {"/bin/cat", "/proc/self/status"};
    auto completed = run_collecting(options);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(completed) << completed.error().message();
    auto status = completed->out.kept();
    EXPECT_EQ(status_field(status, "SigBlk"), 0u);
    // Bit n - 1 stands for signal n. SIGPIPE is 13 on Linux, so the bit tested is 1 << 12, or
    // 0x1000.
    EXPECT_EQ(status_field(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, the_child_gets_only_the_three_standard_descriptors) {
    // Opened without close-on-exec on purpose, as a careless library might.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    SpawnOptions options;
    // ls holds one descriptor of its own open while it lists the folder.
    options.argv = {"/bin/ls", "/proc/self/fd"};
    auto completed = run_collecting(options);
    ::close(leaked);
    ASSERT_TRUE(completed) << completed.error().message();
    // The 3 is the descriptor that ls itself opened. One inherited from the test program would add
    // another line.
    EXPECT_EQ(completed->out.kept(), "0\n1\n2\n3\n");
}

TEST(Process, killing_the_group_reaches_a_grandchild_holding_the_output) {
    asio::io_context loop;
    // The background sleep inherits the shell's standard output, so killing the shell alone would
    // leave the pipe open for up to 100 seconds.
    auto process = Process::spawn(loop.get_executor(), shell("sleep 100 & echo started; wait"));
    ASSERT_TRUE(process);
    auto outcome = run(loop, [&]() -> asio::awaitable<std::pair<std::string, ExitStatus>> {
        auto output = process->take_stdout();
        // The shell prints this after it has started sleep, so the grandchild exists by the time
        // the group is killed.
        auto seen = co_await read_until(*output, "started\n");
        EXPECT_TRUE(process->kill_group(SIGKILL));
        // The read ends only when the sleeping grandchild, which shares the pipe, is gone too.
        BoundedOutput rest(everything);
        auto read = co_await qv::runtime::read_into(*output, rest);
        EXPECT_TRUE(read);
        auto status = co_await process->wait();
        co_return std::pair{seen + rest.kept(), status.value_or(ExitStatus{})};
    }());
    EXPECT_EQ(outcome.first, "started\n");
    EXPECT_EQ(outcome.second.signal, SIGKILL);
    // Signalling a group that is gone is not an error.
    EXPECT_TRUE(process->kill_group(SIGTERM));
    // The sleep was the shell's child, not ours, so it does not count here; the shell has been
    // reaped by wait().
    expect_no_children();
}

TEST(Process, try_wait_reports_nothing_while_the_child_runs) {
    asio::io_context loop;
    auto process = Process::spawn(loop.get_executor(), shell("exec sleep 100"));
    ASSERT_TRUE(process);
    auto running = process->try_wait();
    ASSERT_TRUE(running);
    // There are two layers: the call itself succeeded, and the optional status inside it is empty
    // because the child has not ended.
    EXPECT_FALSE(*running);
    ASSERT_TRUE(process->kill_group(SIGTERM));
    auto status = run(loop, process->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    // wait() has already reaped the child, so this status must come from what the Process
    // remembers and not from the system.
    EXPECT_EQ(process->try_wait().value(), status.value());
}

TEST(Process, dropping_a_running_process_kills_its_group_and_leaves_no_zombie) {
    asio::io_context loop;
    pid_t grandchild = 0;
    {
        // $! is the pid of the background sleep; printing it is how the test learns which
        // grandchild to look for later.
        auto process = Process::spawn(loop.get_executor(), shell("sleep 100 & echo $!; wait"));
        ASSERT_TRUE(process);
        auto printed = run(loop, [&]() -> asio::awaitable<std::string> {
            auto output = process->take_stdout();
            co_return co_await read_until(*output, "\n");
        }());
        // The number ends at the newline, where stoi() stops. The Process is destroyed at the end
        // of this block with the shell still waiting, which is the case under test.
        grandchild = std::stoi(printed);
    }
    // The reap left on the loop completes once the killed child is gone.
    loop.run();
    expect_no_children();
    // The grandchild is not our child, so waitpid() cannot tell us about it. Its end is watched
    // through /proc, and repeatedly, because the signal takes effect in its own time.
    EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
}

TEST(Process, dropping_a_process_that_already_ended_reaps_it_at_once) {
    asio::io_context loop;
    pid_t pid = 0;
    {
        SpawnOptions options = shell("exit 0");
        options.stdout_mode = Stdio::null_device;
        options.stderr_mode = Stdio::null_device;
        auto process = Process::spawn(loop.get_executor(), options);
        ASSERT_TRUE(process);
        pid = process->pid();
        // An ended child stays a zombie until somebody waits for it, and is_dead() reports it as
        // such. Without this wait the destructor might still find it running and leave the reap to
        // the loop.
        ASSERT_TRUE(eventually([&] { return is_dead(pid); }));
    }
    // No loop run: the zombie was reaped in the destructor.
    expect_no_children();
}

TEST(Process, moving_over_a_process_drops_the_old_child) {
    asio::io_context loop;
    auto first = Process::spawn(loop.get_executor(), shell("exec sleep 100"));
    auto second = Process::spawn(loop.get_executor(), shell("exit 4"));
    ASSERT_TRUE(first && second);
    *first = std::move(*second);
    // Exit code 4 belongs to the second child, so the assignment carried over its pid. The same
    // run also finishes the reap of the first child, the sleep that was replaced.
    auto status = run(loop, first->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);
    expect_no_children();
}

TEST(Process, collecting_abandoned_by_a_timeout_leaves_nothing_behind) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context loop;
    // The optional lets the test destroy the Process at a chosen moment, after the timeout and
    // before the last run of the loop.
    std::optional<Process> process;
    auto spawned = Process::spawn(loop.get_executor(), shell("echo partial; sleep 100 & wait"));
    ASSERT_TRUE(spawned);
    process.emplace(std::move(*spawned));
    auto winner = run(loop, [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(100));
        // The || operator takes whichever finishes first and cancels the other. The sleep keeps
        // the output pipe open for 100 seconds, so the timer wins and the index is 1.
        auto result =
            co_await (process->collect(everything) || timer.async_wait(asio::use_awaitable));
        co_return result.index();
    }());
    EXPECT_EQ(winner, 1u);
    // The cancelled collect() leaves the child running; dropping the Process kills it, and the run
    // below completes the reap.
    process.reset();
    loop.run();
    expect_no_children();
}

// The output of `yes 0123456789abcde`: 16-byte lines.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
    static const std::string line = "0123456789abcde\n";
    std::string bytes;
    // Byte n of the output is line[n % 16], so a slice from anywhere can be worked out without
    // building the stream. The expected tail starts at 10,485,760 - 3,000 = 10,482,760, which is 8
    // modulo 16, so its first character is '8'.
    for (std::size_t i = 0; i < length; ++i)
        bytes += line[(offset + i) % line.size()];
    return bytes;
}

TEST(Process, ten_megabytes_of_output_are_counted_exactly_while_only_the_ends_are_kept) {
    constexpr std::uint64_t size = 10 * 1024 * 1024;
    // yes never stops by itself; head cuts the output at exactly this many bytes, which need not
    // be known to the child's reader.
    auto line = "yes 0123456789abcde | head -c " + std::to_string(size);
    auto completed = run_collecting(shell(line + "; " + line + " >&2"), {1000, 3000});
    ASSERT_TRUE(completed) << completed.error().message();
    for (const BoundedOutput* stream : {&completed->out, &completed->err}) {
        EXPECT_EQ(stream->total(), size);
        EXPECT_EQ(stream->head(), pattern_bytes(0, 1000));
        EXPECT_EQ(stream->tail(), pattern_bytes(size - 3000, 3000));
        // Of 10,485,760 bytes the two ends keep 1,000 and 3,000, which leaves 10,481,760 omitted.
        EXPECT_EQ(stream->omitted(), size - 4000);
        EXPECT_FALSE(stream->is_whole());
        // The bound is 6,000 bytes, however long the stream was, so memory does not grow with the
        // output.
        EXPECT_LE(stream->tail().capacity(), 2 * 3000u);
    }
}

TEST(Process, both_streams_are_read_at_once) {
    struct Case {
        std::string line;
        std::string out;
        std::string err;
    };
    // The expected texts are built apart because the two pipes keep no order between them; only
    // the order within one stream can be checked.
    std::string out_lines, err_lines;
    for (int i = 0; i < 3000; ++i) {
        out_lines += "out " + std::to_string(i) + "\n";
        err_lines += "err " + std::to_string(i) + "\n";
    }
    const Case cases[] = {
        {"i=0; while [ $i -lt 3000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done",
         out_lines, err_lines},
        // A megabyte on standard error before anything on standard output: reading one
        // stream to its end first would leave the child stuck on the full other pipe.
        {"head -c 1048576 /dev/zero >&2; echo done", "done\n", std::string(1048576, '\0')},
    };
    for (const auto& test : cases) {
        auto completed = run_collecting(shell(test.line));
        ASSERT_TRUE(completed) << completed.error().message();
        EXPECT_TRUE(completed->out.kept() == test.out);
        EXPECT_TRUE(completed->err.kept() == test.err);
        EXPECT_EQ(completed->status.code, 0);
    }
}

TEST(BoundedOutput, keeps_the_same_ends_however_the_bytes_arrive) {
    struct Case {
        OutputLimits limits;
        std::string input;
        std::string head;
        std::string tail;
    };
    const Case cases[] = {
        {{4, 4}, "abcdefghij", "abcd", "ghij"},
        {{4, 4}, "abcdefgh", "abcd", "efgh"}, // fits exactly: nothing omitted
        {{4, 4}, "abcdef", "abcd", "ef"},     // the tail holds only what the head did not take
        {{4, 4}, "ab", "ab", ""},
        {{0, 3}, "abcdefghij", "", "hij"},
        {{3, 0}, "abcdefghij", "abc", ""},
        {{0, 0}, "abcdefghij", "", ""},
        {{2, 5}, std::string(1000, 'x') + "12345", "xx", "12345"},
    };
    for (const auto& test : cases) {
        // Small chunks make the border between head and tail fall inside an append. With limits
        // {4, 4} and chunks of 3, the second chunk "def" gives its d to the head, while ef goes to
        // the tail until later bytes push it out.
        for (std::size_t chunk :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, test.input.size()}) {
            SCOPED_TRACE(test.input.substr(0, 20) + " in chunks of " + std::to_string(chunk));
            BoundedOutput output(test.limits);
            // substr() stops at the end of the input, so the last chunk may be short: ten bytes in
            // sevens arrive as 7 and 3.
            for (std::size_t at = 0; at < test.input.size(); at += chunk)
                output.append(std::string_view(test.input).substr(at, chunk));
            EXPECT_EQ(output.head(), test.head);
            EXPECT_EQ(output.tail(), test.tail);
            EXPECT_EQ(output.total(), test.input.size());
            // For "abcdefghij" with limits {4, 4} this is 10 - 4 - 4 = 2, the bytes "ef" between
            // the two ends.
            EXPECT_EQ(output.omitted(), test.input.size() - test.head.size() - test.tail.size());
            EXPECT_EQ(output.is_whole(), output.kept() == test.input);
        }
    }
}

} // namespace
