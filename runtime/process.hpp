// The one place that starts child processes. A child gets exactly the argument list and the
// environment it is given (never a shell line assembled from outside input: a caller that
// means to run a command line passes {"sh", "-c", line} itself), none of our descriptors
// besides the three standard streams, a clean signal mask with SIGPIPE at its default, and a
// process group of its own, so that "kill" always reaches everything it started.
//
// Exit is awaited through a pidfd, so no SIGCHLD handler is involved and no other part of the
// program can steal the status. No zombie is left behind: a Process destroyed while its child
// still runs kills the child's group and reaps the child (see ~Process).
//
// Everything here is used from the executor the Process was started on. A cancelled wait or
// read ends with an error, or, when the cancellation arrives between two waits, the way Asio
// ends a cancelled coroutine (operation_aborted thrown), which a timeout or race absorbs.
#pragma once

#include "base/error.hpp"
#include "runtime/pipe.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::runtime {

struct ProcessState; // the child's pidfd, pid and status, shared with the waits on it

// Makes writing to a pipe or socket whose reader is gone an error (EPIPE) instead of the end of
// the program. Call once at start-up; Process::spawn calls it too, since writing to a child's
// standard input is where it matters first. Children get SIGPIPE back at its default.
void ignore_sigpipe();

// The program's own environment as "NAME=value" entries, in order: the usual starting point
// for the explicit environment of a child. Not safe against a concurrent setenv(). Variables
// set with set_helper_environment() are left out.
[[nodiscard]] std::vector<std::string> current_environment();

// Sets `name` in the program's environment for the helper processes that libraries start from
// it (the web view's), and leaves it out of current_environment(), so that no child started
// for the user or for a tool inherits a setting the program made for itself. Only before the
// first thread starts: setenv() races with every reader of the environment.
void set_helper_environment(const std::string& name, const std::string& value);

// The program's environment less what a child started for the user must not see: the
// program's own settings (names beginning "QAVO_") and every variable whose name holds KEY,
// TOKEN, SECRET, PASSWORD, PASSWD or CREDENTIAL (in any letter case).
[[nodiscard]] std::vector<std::string> environment_without_secrets();

// Where one of the child's standard streams goes.
enum class Stdio {
    inherit,     // the program's own stream
    null_device, // /dev/null
    pipe,        // a pipe whose other end the Process holds (take_stdin() and so on)
};

enum class Session {
    same,     // the child stays in the program's session, in a process group of its own
    separate, // the child leads a new session (and so a new group): no controlling terminal
};

enum class PathSearch {
    off, // argv[0] is a path; a relative one is taken from the child's working directory
    on,  // argv[0] without a slash is looked up in the program's own PATH (posix_spawnp)
};

struct SpawnOptions {
    std::vector<std::string> argv;        // argv[0] names the program
    std::vector<std::string> environment; // "NAME=value" entries, passed exactly
    std::string working_directory;        // empty: the program's own
    Stdio stdin_mode = Stdio::null_device;
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    PathSearch path_search = PathSearch::off;
    Session session = Session::same;
};

// How a child ended: by itself with an exit code, or by a signal (which gives no code).
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false; // only with a signal

    bool success() const { return code == 0; }
    // "exit code 3", "killed by signal 9 (Killed)"
    std::string describe() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct CompletedProcess {
    ExitStatus status;
    BoundedOutput out;
    BoundedOutput err;
};

class Process {
  public:
    // Starts a child whose pipes and exit wait run on `executor`. Failures read
    // "cannot start sh: No such file or directory": the context names the program (and the
    // working directory when that is what failed), the text is the system's.
    // `os_error`, when given, receives the system's error number of a failure that came from
    // the system (0 for any other failure), for callers that report it in their own form.
    [[nodiscard]] static Result<Process> spawn(const boost::asio::any_io_executor& executor,
                                               const SpawnOptions& options,
                                               int* os_error = nullptr);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    // A child that still runs is killed with its whole group (SIGKILL) and reaped: at once
    // when it is already gone, otherwise by a wait left on the executor, so the caller never
    // blocks. A child that already ended is only reaped; leftovers of its group that it
    // detached on purpose are left alone. The executor must keep running until that wait
    // completes (an io_context destroyed first leaves the zombie until the program ends).
    ~Process();

    // The child's process id, which is also its process group id.
    pid_t pid() const;

    // The pipe ends of the streams that were asked for as Stdio::pipe; each can be taken once
    // and then lives on its own (a reader task may keep it after the Process is gone).
    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Waits for the child to end and reaps it. Later calls give the same status.
    boost::asio::awaitable<Result<ExitStatus>> wait();

    // Without waiting: the status when the child has ended (it is then reaped), else nothing.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

    // Sends `signal` to the child's whole process group, grandchildren included. A group that
    // is already empty is not an error. After the child was reaped this still reaches what is
    // left of its group: the kernel does not hand the group's number to anyone else while a
    // member lives. (Once the group is empty the number is free again, so a Process whose
    // group has long been gone should not be signalled; a reused number takes a full turn of
    // the process ids to come back.)
    [[nodiscard]] Result<void> kill_group(int signal = SIGKILL);

    // Lets the child run on alone, leaving this Process empty: it is never killed on our
    // account (not even when the program ends) and is reaped by a wait left on the executor
    // once it ends. For programs started for the user, such as an editor or a browser.
    void detach();

    // Reads standard output and standard error (those still held) at the same time until
    // both end, keeping each within `limits`, then waits for the exit. A grandchild that keeps
    // an output pipe open keeps this waiting: bound it with a timeout and drop the Process.
    boost::asio::awaitable<Result<CompletedProcess>> collect(OutputLimits limits);

  private:
    Process(std::shared_ptr<ProcessState> state, std::optional<PipeWriter> stdin_pipe,
            std::optional<PipeReader> stdout_pipe, std::optional<PipeReader> stderr_pipe);

    // Kills and reaps as ~Process says, leaving this Process empty.
    void abandon();

    std::shared_ptr<ProcessState> state_;
    std::optional<PipeWriter> stdin_;
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

// Starts a child that is not waited for (see Process::detach), on the running Runtime's
// executor; its pipes, if any were asked for, are closed at once. Answers the child's pid.
[[nodiscard]] Result<pid_t> start_detached(const SpawnOptions& options);

// Runs a child to its end on a private event loop, writing `input` to its standard input when
// that is a pipe: for code on the blocking pool that needs a short program's output.
[[nodiscard]] Result<CompletedProcess> run_and_collect(const SpawnOptions& options,
                                                       OutputLimits limits, std::string input = {});

} // namespace qv::runtime
