// Background jobs: commands that run on after the call that started them, their recent output
// kept in a buffer of 256 KiB that both output streams append to, read later by job_output
// and stopped by job_kill. Numbers count up from 1 and are reused: a new job gets the largest
// number in the table plus one.
//
// A job runs in a process group of its own, and every way a job goes — job_kill, a forgotten
// job dropped, the program's end — kills that whole group, so nothing the command started in
// the background outlives it.
#pragma once

#include "core/tools/tool_context.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

// A job keeps at most this much of its output: the last bytes.
inline constexpr std::size_t job_buffer_limit = 262'144;
// Each pump reads its pipe this much at a time.
inline constexpr std::size_t pump_read_size = 8'192;

// The output of one job, shared by the job and its two pumps. Locked only to append or copy.
class JobOutputBuffer {
public:
    void append(std::string_view bytes);
    [[nodiscard]] std::string copy() const;

private:
    mutable std::mutex mutex_;
    std::string bytes_;
};

// Reads `pipe` into `buffer` until end of file or a read error, then closes the pipe and lets
// go of the buffer; marks `finished` and wakes whoever waits for it.
struct PumpState {
    bool finished = false;
    runtime::Notify done;
};
boost::asio::awaitable<void> output_pump(runtime::PipeReader pipe,
                                         std::shared_ptr<JobOutputBuffer> buffer,
                                         std::shared_ptr<PumpState> state);

class BackgroundJob {
public:
    BackgroundJob(runtime::Process process, std::string command,
                  std::vector<std::shared_ptr<PumpState>> pumps,
                  std::shared_ptr<JobOutputBuffer> buffer);
    BackgroundJob(BackgroundJob&&) noexcept = default;
    BackgroundJob& operator=(BackgroundJob&&) noexcept = default;
    // Kills what is left of the job's group.
    ~BackgroundJob();

    runtime::Process process;
    std::string command;
    std::vector<std::shared_ptr<PumpState>> pumps; // emptied once they were waited for
    std::shared_ptr<JobOutputBuffer> buffer;
};

class JobTable {
public:
    JobTable() = default;
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // Starts the pumps of a started child (its standard output and error are pipes) and
    // files it under the next number: {"job", "pid", "sandboxed"}.
    boost::asio::awaitable<ToolOutcome> start(runtime::Process process, std::string command,
                                              bool sandboxed);
    // {"code", "command", "job", "output", "running", "truncated"}; forgets an ended job when
    // `forget` is true.
    boost::asio::awaitable<ToolOutcome> output(std::uint32_t number, std::size_t limit, bool forget);
    // Removes the job and kills its group: {"job", "killed": true}.
    boost::asio::awaitable<ToolOutcome> kill(std::uint32_t number);

    // Kills the group of every job in the table at once, without waiting or locking the
    // table: for the end of the program.
    void kill_all_groups();

private:
    void remember_group(pid_t group);
    void forget_group(pid_t group);

    runtime::AsyncMutex mutex_;
    std::map<std::uint32_t, BackgroundJob> jobs_;
    // The groups of the jobs in the table, readable without the table's lock.
    std::mutex groups_mutex_;
    std::set<pid_t> groups_;
};

// The process-wide table, created on first use; when the program ends, the group of every
// job still in it is killed.
JobTable& job_table();

} // namespace qv::tools
