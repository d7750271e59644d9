#include "core/tools/jobs.hpp"

#include "core/tools/head_tail.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace qv::tools {

namespace {

// After a job has ended, job_output gives each pump this long to read what is left.
constexpr auto pump_grace = std::chrono::seconds(2);

std::string no_job_text(std::uint32_t number) {
    return "no background job " + std::to_string(number);
}

} // namespace

void JobOutputBuffer::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
    if (bytes_.size() > job_buffer_limit) bytes_.erase(0, bytes_.size() - job_buffer_limit);
}

std::string JobOutputBuffer::copy() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

boost::asio::awaitable<void> output_pump(runtime::PipeReader pipe,
                                         std::shared_ptr<JobOutputBuffer> buffer,
                                         std::shared_ptr<PumpState> state) {
    std::array<char, pump_read_size> chunk;
    for (;;) {
        // A read error ends the pump like the end of the stream: the job's status comes from
        // the child, not from its pipes.
        auto count = co_await pipe.read_some(chunk);
        if (!count || *count == 0) break;
        buffer->append(std::string_view(chunk.data(), *count));
    }
    pipe.close();
    buffer.reset();
    state->finished = true;
    state->done.notify_one();
}

BackgroundJob::BackgroundJob(runtime::Process process_, std::string command_,
                             std::vector<std::shared_ptr<PumpState>> pumps_,
                             std::shared_ptr<JobOutputBuffer> buffer_)
    : process(std::move(process_)), command(std::move(command_)), pumps(std::move(pumps_)),
      buffer(std::move(buffer_)) {}

BackgroundJob::~BackgroundJob() {
    // A moved-from job holds no process. The child itself is reaped by ~Process.
    if (process.pid() > 0) (void)process.kill_group(SIGKILL);
}

void JobTable::remember_group(pid_t group) {
    std::lock_guard lock(groups_mutex_);
    groups_.insert(group);
}

void JobTable::forget_group(pid_t group) {
    std::lock_guard lock(groups_mutex_);
    groups_.erase(group);
}

void JobTable::kill_all_groups() {
    std::lock_guard lock(groups_mutex_);
    for (pid_t group : groups_)
        ::kill(-group, SIGKILL);
}

boost::asio::awaitable<ToolOutcome> JobTable::start(runtime::Process process, std::string command,
                                                    bool sandboxed) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto buffer = std::make_shared<JobOutputBuffer>();
    std::vector<std::shared_ptr<PumpState>> pumps;
    std::array<std::optional<runtime::PipeReader>, 2> pipes{process.take_stdout(),
                                                             process.take_stderr()};
    for (auto& pipe : pipes) {
        if (!pipe) continue;
        auto state = std::make_shared<PumpState>();
        pumps.push_back(state);
        runtime::spawn_reporting(executor, output_pump(std::move(*pipe), buffer, state),
                                 "output pump of a background job");
    }
    const pid_t pid = process.pid();
    BackgroundJob job(std::move(process), std::move(command), std::move(pumps), std::move(buffer));

    // The job is ours from here: dropped (with its group killed) if the lock never comes.
    const bool locked = co_await mutex_.lock();
    if (!locked) co_return fail("stopped by the user");
    runtime::AsyncMutex::Guard guard(mutex_);
    const std::uint32_t number = jobs_.empty() ? 1 : jobs_.rbegin()->first + 1;
    jobs_.emplace(number, std::move(job));
    remember_group(pid);
    co_return nlohmann::json{
        {"job", number}, {"pid", static_cast<std::uint64_t>(pid)}, {"sandboxed", sandboxed}};
}

boost::asio::awaitable<ToolOutcome> JobTable::output(std::uint32_t number, std::size_t limit,
                                                     bool forget) {
    const bool locked = co_await mutex_.lock();
    if (!locked) co_return fail("stopped by the user");
    runtime::AsyncMutex::Guard guard(mutex_);
    auto found = jobs_.find(number);
    if (found == jobs_.end()) co_return fail(no_job_text(number));
    BackgroundJob& job = found->second;

    auto ended = job.process.try_wait();
    if (!ended) co_return fail(Error(ended.error().text()));
    const bool running = !ended->has_value();
    if (!running) {
        // Once: a pump still going after its grace is left to run on.
        auto pumps = std::exchange(job.pumps, {});
        for (const auto& pump : pumps) {
            if (pump->finished) continue;
            (void)co_await runtime::with_timeout(pump->done.notified(), pump_grace);
        }
    }

    const CutText cut = head_tail_truncate(job.buffer->copy(), limit);
    nlohmann::json code = nullptr;
    if (!running && (**ended).code) code = *(**ended).code;
    nlohmann::json answer{{"code", std::move(code)},     {"command", job.command},
                          {"job", number},               {"output", cut.text},
                          {"running", running},          {"truncated", cut.truncated}};
    if (!running && forget) {
        forget_group(job.process.pid());
        jobs_.erase(found);
    }
    co_return answer;
}

boost::asio::awaitable<ToolOutcome> JobTable::kill(std::uint32_t number) {
    std::optional<BackgroundJob> job;
    {
        const bool locked = co_await mutex_.lock();
    if (!locked) co_return fail("stopped by the user");
        runtime::AsyncMutex::Guard guard(mutex_);
        auto found = jobs_.find(number);
        if (found == jobs_.end()) co_return fail(no_job_text(number));
        job.emplace(std::move(found->second));
        jobs_.erase(found);
    }
    forget_group(job->process.pid());
    if (job->process.kill_group(SIGKILL)) (void)co_await job->process.wait();
    co_return nlohmann::json{{"job", number}, {"killed", true}};
}

JobTable& job_table() {
    // Never destroyed: its processes and pipes belong to the runtime, which is gone by the
    // time static objects are. What must happen at the end is that no job outlives the
    // program, and that needs no destructor.
    static JobTable* table = [] {
        auto* created = new JobTable;
        std::atexit([] { job_table().kill_all_groups(); });
        return created;
    }();
    return *table;
}

} // namespace qv::tools
