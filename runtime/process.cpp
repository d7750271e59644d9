#include "runtime/process.hpp"

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace qv::runtime {

namespace asio = boost::asio;

namespace {

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

std::string system_text(int error_number) {
    return base::os_error_text(error_number, base::OsErrorForm::words_only);
}

using base::UniqueFd;

// RAII for the two posix_spawn helper objects.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The two ends of one pipe for one standard stream: ours and the one the child gets.
struct StreamPipe {
    UniqueFd ours;
    UniqueFd childs;
};

// A pipe whose ends are close-on-exec and numbered above the standard streams: a child end
// that happened to be 0, 1 or 2 (when the program was started with one of them closed) could
// be overwritten by another stream's redirection before it is put in place.
Result<StreamPipe> make_pipe(int stream) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return fail(Error("cannot create a pipe", system_text(errno)));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    for (UniqueFd* end : {&read_end, &write_end}) {
        if (end->get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return fail(Error("cannot create a pipe", system_text(errno)));
        end->reset(moved);
    }
    if (stream == STDIN_FILENO) return StreamPipe{std::move(write_end), std::move(read_end)};
    return StreamPipe{std::move(read_end), std::move(write_end)};
}

// For a child we cannot keep: it was started a moment ago, SIGKILL ends it at once.
void kill_and_reap_now(pid_t child) {
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// posix_spawn reports a working directory it cannot enter with the same error numbers as a
// missing program; look at the folder so the message says which one it was.
std::optional<int> working_directory_problem(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (::access(folder.c_str(), X_OK) != 0) return errno;
    return std::nullopt;
}

} // namespace

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

// Written only before the first thread starts, read-only afterwards.
std::vector<std::string>& helper_variable_names() {
    static std::vector<std::string> names;
    return names;
}

bool is_helper_variable(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& helper : helper_variable_names()) {
        if (name == helper) return true;
    }
    return false;
}

} // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!is_helper_variable(*entry)) entries.emplace_back(*entry);
    }
    return entries;
}

void set_helper_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    auto& names = helper_variable_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::vector<std::string> environment_without_secrets() {
    static constexpr std::string_view secret_words[] = {"KEY",    "TOKEN",  "SECRET",
                                                          "PASSWORD", "PASSWD", "CREDENTIAL"};
    std::vector<std::string> kept;
    for (auto& entry : current_environment()) {
        std::string name = entry.substr(0, entry.find('='));
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool secret = name.starts_with("QAVO_");
        for (auto word : secret_words) secret = secret || name.find(word) != std::string::npos;
        if (!secret) kept.push_back(std::move(entry));
    }
    return kept;
}

std::string ExitStatus::describe() const {
    if (code) return "exit code " + std::to_string(*code);
    if (signal) {
        const char* name = sigdescr_np(*signal);
        return "killed by signal " + std::to_string(*signal) +
               (name ? " (" + std::string(name) + ")" : std::string());
    }
    return "no exit status";
}

struct ProcessState {
    ProcessState(const asio::any_io_executor& executor, int pidfd, pid_t child, std::string program)
        : pidfd(executor, pidfd), pid(child), name(std::move(program)) {}

    asio::posix::stream_descriptor pidfd;
    pid_t pid;
    std::string name;
    std::optional<ExitStatus> status;
};

namespace {

// Reaps the child when it has ended, without waiting. Returns nothing while it runs.
Result<std::optional<ExitStatus>> reap_if_ended(ProcessState& state) {
    if (state.status) return state.status;
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), state.pidfd.native_handle(), &info,
                    WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) return fail(Error("waiting for " + state.name, system_text(errno)));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
        status.core_dumped = info.si_code == CLD_DUMPED;
    }
    state.status = status;
    return state.status;
}

asio::awaitable<Result<ExitStatus>> wait_for(std::shared_ptr<ProcessState> state) {
    if (!state) co_return fail("waiting for a process that was moved away");
    for (;;) {
        auto reaped = reap_if_ended(*state);
        if (!reaped) co_return fail(reaped.error());
        if (*reaped) co_return **reaped;
        // The pidfd turns readable when the child ends.
        auto [error] =
            co_await state->pidfd.async_wait(asio::posix::descriptor_base::wait_read, use_result);
        if (error) co_return fail(Error("waiting for " + state->name, error.message()));
    }
}

// Leaves a wait on the executor that reaps the child once it is gone. The handler owns the
// state, so the descriptor lives exactly as long as the wait.
void reap_in_background(std::shared_ptr<ProcessState> state) {
    auto& pidfd = state->pidfd;
    pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                     [state = std::move(state)](const boost::system::error_code& error) {
                         if (error) return; // the event loop is going down
                         auto reaped = reap_if_ended(*state);
                         if (reaped && !*reaped) reap_in_background(state);
                     });
}

asio::awaitable<Result<CompletedProcess>> collect_from(std::shared_ptr<ProcessState> state,
                                                       std::optional<PipeReader> out,
                                                       std::optional<PipeReader> err,
                                                       OutputLimits limits) {
    auto output = co_await read_both_to_end(std::move(out), std::move(err), limits);
    if (!output) co_return fail(output.error().with_context(state ? state->name : "process"));
    auto status = co_await wait_for(state);
    if (!status) co_return fail(status.error());
    co_return CompletedProcess{*status, std::move(output->out), std::move(output->err)};
}

} // namespace

Result<Process> Process::spawn(const asio::any_io_executor& executor, const SpawnOptions& options,
                               int* os_error) {
    if (os_error != nullptr) *os_error = 0;
    if (options.argv.empty() || options.argv.front().empty())
        return fail("cannot start a process: no program given");
    const std::string& program = options.argv.front();
    const std::string context = "cannot start " + program;
    for (const auto& argument : options.argv)
        if (holds_nul(argument)) return fail(Error(context, "an argument holds a NUL byte"));
    for (const auto& entry : options.environment)
        if (holds_nul(entry)) return fail(Error(context, "an environment entry holds a NUL byte"));
    if (holds_nul(options.working_directory))
        return fail(Error(context, "the working directory holds a NUL byte"));

    ignore_sigpipe();

    FileActions actions;
    std::array<StreamPipe, 3> pipes;
    const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        int result = 0;
        switch (modes[stream]) {
        case Stdio::inherit:
            break;
        case Stdio::null_device:
            result =
                posix_spawn_file_actions_addopen(&actions.actions, stream, "/dev/null",
                                                 stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::pipe: {
            auto made = make_pipe(stream);
            if (!made) return fail(made.error().with_context(context));
            pipes[stream] = std::move(*made);
            result = posix_spawn_file_actions_adddup2(&actions.actions, pipes[stream].childs.get(),
                                                      stream);
            break;
        }
        }
        if (result != 0) return fail(Error(context, system_text(result)));
    }
    if (!options.working_directory.empty()) {
        int result = posix_spawn_file_actions_addchdir_np(&actions.actions,
                                                          options.working_directory.c_str());
        if (result != 0) return fail(Error(context, system_text(result)));
    }
    // Everything we open is close-on-exec, but a library may not be so careful; the child gets
    // the three standard streams and nothing else.
    if (int result = posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
        result != 0)
        return fail(Error(context, system_text(result)));

    SpawnAttributes attributes;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGPIPE);
    // A new session also makes a new group led by the child; a session leader may not be moved
    // to another group, so the two flags are never combined.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                  (options.session == Session::separate ? POSIX_SPAWN_SETSID
                                                        : POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setflags(&attributes.attributes, flags);
    posix_spawnattr_setpgroup(&attributes.attributes, 0); // a group of its own, led by itself
    posix_spawnattr_setsigmask(&attributes.attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&attributes.attributes, &to_default);

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& argument : options.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.environment.size() + 1);
    for (const auto& entry : options.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t child = 0;
    int spawned = options.path_search == PathSearch::on
                      ? ::posix_spawnp(&child, program.c_str(), &actions.actions,
                                       &attributes.attributes, argv.data(), envp.data())
                      : ::posix_spawn(&child, program.c_str(), &actions.actions,
                                      &attributes.attributes, argv.data(), envp.data());
    if (spawned != 0) {
        if (!options.working_directory.empty()) {
            if (auto problem = working_directory_problem(options.working_directory)) {
                if (os_error != nullptr) *os_error = *problem;
                return fail(Error(context + ": working directory " + options.working_directory,
                                  system_text(*problem)));
            }
        }
        if (os_error != nullptr) *os_error = spawned;
        return fail(Error(context, system_text(spawned)));
    }

    // The child cannot be reaped by anyone but us before this, so the pid still names it.
    // glibc 2.36 declares pidfd_open without C linkage in C++, so call the kernel directly.
    // A pidfd is always close-on-exec.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (pidfd.get() < 0) {
        int error_number = errno;
        kill_and_reap_now(child);
        return fail(Error(context, "cannot watch the process: " + system_text(error_number)));
    }

    // Asio reports a descriptor it cannot watch by throwing; each descriptor is released to
    // its owner only once that owner holds it.
    try {
        auto state = std::make_shared<ProcessState>(executor, pidfd.get(), child, program);
        (void)pidfd.release();
        std::optional<PipeWriter> stdin_pipe;
        std::optional<PipeReader> stdout_pipe;
        std::optional<PipeReader> stderr_pipe;
        if (modes[STDIN_FILENO] == Stdio::pipe) {
            stdin_pipe.emplace(executor, pipes[STDIN_FILENO].ours.get());
            (void)pipes[STDIN_FILENO].ours.release();
        }
        if (modes[STDOUT_FILENO] == Stdio::pipe) {
            stdout_pipe.emplace(executor, pipes[STDOUT_FILENO].ours.get());
            (void)pipes[STDOUT_FILENO].ours.release();
        }
        if (modes[STDERR_FILENO] == Stdio::pipe) {
            stderr_pipe.emplace(executor, pipes[STDERR_FILENO].ours.get());
            (void)pipes[STDERR_FILENO].ours.release();
        }
        // The child ends close here with `pipes`, so end of file reaches us when the child (and
        // whatever it passed its streams to) is done with them.
        return Process(std::move(state), std::move(stdin_pipe), std::move(stdout_pipe),
                       std::move(stderr_pipe));
    } catch (const std::exception& error) {
        // What was already wrapped is closed by now, but nothing killed the child: a child
        // we hold no handle on must not outlive this failure.
        kill_and_reap_now(child);
        return fail(Error(context, error.what()));
    }
}

Process::Process(std::shared_ptr<ProcessState> state, std::optional<PipeWriter> stdin_pipe,
                 std::optional<PipeReader> stdout_pipe, std::optional<PipeReader> stderr_pipe)
    : state_(std::move(state)), stdin_(std::move(stdin_pipe)), stdout_(std::move(stdout_pipe)),
      stderr_(std::move(stderr_pipe)) {}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Process::~Process() {
    abandon();
}

void Process::abandon() {
    auto state = std::move(state_);
    if (!state || state->status) return;
    auto reaped = reap_if_ended(*state);
    // A failure here means the child is no longer ours to wait for; nothing is left to do.
    if (!reaped || *reaped) return;
    ::kill(-state->pid, SIGKILL);
    reaped = reap_if_ended(*state);
    if (!reaped || *reaped) return;
    reap_in_background(std::move(state));
}

void Process::detach() {
    auto state = std::move(state_);
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (!state || state->status) return;
    auto reaped = reap_if_ended(*state);
    if (!reaped || *reaped) return;
    reap_in_background(std::move(state));
}

Result<pid_t> start_detached(const SpawnOptions& options) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return fail("the asynchronous runtime is not running");
    auto process = Process::spawn(runtime->executor(), options);
    if (!process) return fail(process.error());
    const pid_t pid = process->pid();
    process->detach();
    return pid;
}

pid_t Process::pid() const {
    return state_ ? state_->pid : -1;
}

std::optional<PipeWriter> Process::take_stdin() {
    return std::exchange(stdin_, std::nullopt);
}
std::optional<PipeReader> Process::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}
std::optional<PipeReader> Process::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

asio::awaitable<Result<ExitStatus>> Process::wait() {
    return wait_for(state_);
}

Result<std::optional<ExitStatus>> Process::try_wait() {
    if (!state_) return fail("waiting for a process that was moved away");
    return reap_if_ended(*state_);
}

Result<void> Process::kill_group(int signal) {
    if (!state_) return fail("signalling a process that was moved away");
    if (::kill(-state_->pid, signal) == 0 || errno == ESRCH) return {};
    return fail(Error("cannot signal the process group of " + state_->name, system_text(errno)));
}

asio::awaitable<Result<CompletedProcess>> Process::collect(OutputLimits limits) {
    // Taken now, not when the coroutine first runs, so the Process may move meanwhile.
    return collect_from(state_, take_stdout(), take_stderr(), limits);
}

namespace {

asio::awaitable<Result<void>> write_and_close(std::optional<PipeWriter> pipe, std::string input) {
    if (!pipe) co_return Result<void>{};
    // A child that exits without reading all of its input is its own business: the outcome
    // is its status and output, so a broken pipe here is not a failure.
    (void)co_await pipe->write_all(input);
    pipe->close();
    co_return Result<void>{};
}

asio::awaitable<Result<CompletedProcess>> run_to_end(Process process, OutputLimits limits,
                                                     std::string input) {
    using namespace asio::experimental::awaitable_operators;
    auto [written, completed] = co_await (write_and_close(process.take_stdin(), std::move(input)) &&
                                          process.collect(limits));
    (void)written;
    co_return std::move(completed);
}

} // namespace

Result<CompletedProcess> run_and_collect(const SpawnOptions& options, OutputLimits limits,
                                         std::string input) {
    if (!input.empty() && options.stdin_mode != Stdio::pipe)
        return fail(Error("cannot start " + (options.argv.empty() ? std::string("a process")
                                                                  : options.argv.front()),
                          "input was given but standard input is not a pipe"));
    asio::io_context loop;
    auto process = Process::spawn(loop.get_executor(), options);
    if (!process) return fail(process.error());
    const std::string context = "running " + options.argv.front();
    std::optional<Result<CompletedProcess>> outcome;
    asio::co_spawn(loop, run_to_end(std::move(*process), limits, std::move(input)),
                   [&](std::exception_ptr failure, Result<CompletedProcess> result) {
                       if (!failure) {
                           outcome = std::move(result);
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           outcome = fail(Error(context, error.what()));
                       } catch (...) {
                           outcome = fail(Error(context, "unknown failure"));
                       }
                   });
    loop.run();
    return std::move(*outcome);
}

} // namespace qv::runtime
