/*
 * Starts servers, records how each start ended, and repeats starts that failed. mcp_connect claims
 * the status entry through mcp_add_server, then mcp_server_lifecycle awaits the start, puts the
 * server in the running table and marks the entry ready or failed. The watch loop calls
 * mcp_watch_pass, which turns ended servers into failed entries and spawns mcp_connect for those
 * due. The running table's lock is asynchronous and may be held across a co_await; the status
 * table's is a plain mutex and is held only where nothing is awaited.
 */
#include "core/mcp/lifecycle.hpp"

#include "core/mcp/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

namespace qv::mcp {

namespace asio = boost::asio;

namespace {

// Marks an entry failed when the start that owns it ends without recording anything.
class AbandonGuard {
  public:
    explicit AbandonGuard(const ServerConfig& config) : config_(config) {}
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    // Runs however the coroutine ends, including when its frame is destroyed while suspended.
    ~AbandonGuard() {
        if (settled_ || !mcp_is_configured(config_)) return;
        auto& status = mcp_status_lock();
        std::lock_guard lock(status.mutex);
        auto found = status.entries.find(config_.name);
        // Only an entry still connecting with this same definition is changed, so the record of a
        // newer start with another definition is left alone.
        if (found == status.entries.end() || found->second.state != McpState::connecting ||
            !(found->second.config == config_)) {
            return;
        }
        found->second.state = McpState::failed;
        found->second.error = abandoned_start_text(config_.name);
        found->second.since = unix_seconds_now();
        // Due at once, so the next watch pass picks it up; attempts is not raised, since the start
        // never gave a result.
        found->second.retry_at = mcp_now();
    }
    void settle() { settled_ = true; }

  private:
    ServerConfig config_;
    bool settled_ = false;
};

// The stored failure text: the outermost words of the error alone.
std::string outer_text(const Error& error) { return error.context().empty() ? error.text() : error.context(); }

// Sleeps before the first pass, and reads the period anew each round, so a changed period applies
// from the next sleep.
asio::awaitable<void> watch_forever() {
    // Ends only when its sleep is cancelled, with the runtime.
    bool slept = co_await runtime::sleep_for(mcp_timings().watch_period);
    while (slept) {
        (void)co_await mcp_watch_pass(mcp_now());
        slept = co_await runtime::sleep_for(mcp_timings().watch_period);
    }
}

} // namespace

std::string abandoned_start_text(const std::string& name) {
    return "the start of " + name + " was stopped before it ended";
}

asio::awaitable<void> mcp_server_lifecycle(ServerConfig config) {
    AbandonGuard guard(config);
    auto started = co_await mcp_server_start(config);
    // A caller that gave up leaves the outcome to the guard: the start did not really end.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    guard.settle();
    // The definition may have been removed or changed during the start. Nothing is recorded then,
    // and the new server is released with started.
    if (!mcp_is_configured(config)) co_return;
    if (started) {
        auto& manager = mcp_manager();
        // Declared outside the lock's block so that a replaced server is released only after the
        // manager's mutex is free.
        std::shared_ptr<McpServer> replaced;
        if (co_await manager.mutex.lock()) {
            runtime::AsyncMutex::Guard lock(manager.mutex);
            auto& slot = manager.servers[config.name];
            replaced = std::move(slot);
            slot = started->server;
        }
    }
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    auto found = status.entries.find(config.name);
    if (found == status.entries.end()) co_return;
    auto& entry = found->second;
    entry.since = unix_seconds_now();
    if (started) {
        entry.state = McpState::ready;
        entry.tools = std::move(started->tools);
        entry.error.reset();
        // A success clears the count, so a later failure begins again at the shortest delay.
        entry.attempts = 0;
    } else {
        entry.state = McpState::failed;
        entry.error = outer_text(started.error());
        // Raised before the delay is computed: the first failure gives attempts 1 and a retry
        // after 30 seconds, the second 60.
        entry.attempts += 1;
        entry.retry_at = mcp_now() + std::chrono::seconds(mcp_retry_delay(entry.attempts));
    }
}

asio::awaitable<void> mcp_connect(ServerConfig config) {
    // False means the same definition is already connecting, and returning here prevents a second
    // process for it.
    if (!mcp_add_server(config)) co_return;
    co_await mcp_server_lifecycle(std::move(config));
}

// Two signs are checked for a child: the closed flag of its pending calls, then the process
// itself. The plain mutex is released before the child's lock is awaited.
asio::awaitable<bool> mcp_is_alive(std::shared_ptr<McpServer> server) {
    if (!server->stdio) co_return true;
    auto& stdio = *server->stdio;
    {
        std::lock_guard lock(stdio.pending->mutex);
        if (stdio.pending->closed) co_return false;
    }
    // Asked before every call: the lock is nearly always free, so it is tried at once first.
    bool locked = stdio.child_mutex.try_lock();
    if (!locked) locked = co_await stdio.child_mutex.lock();
    if (!locked) co_return false;
    runtime::AsyncMutex::Guard guard(stdio.child_mutex);
    if (!stdio.child) co_return false;
    auto ended = stdio.child->try_wait();
    // Alive only when the check succeeded and found no exit status; a failed check counts as
    // ended.
    co_return ended && !ended->has_value();
}

asio::awaitable<std::vector<std::string>> mcp_watch_pass(runtime::Clock::time_point now) {
    std::vector<std::string> ended;
    // Holds the ended servers until the manager's lock is released, so that their cleanup does not
    // run under it.
    std::vector<std::shared_ptr<McpServer>> removed;
    {
        auto& manager = mcp_manager();
        if (!co_await manager.mutex.lock()) co_return ended;
        runtime::AsyncMutex::Guard guard(manager.mutex);
        for (const auto& [name, server] : manager.servers) {
            if (!co_await mcp_is_alive(server)) ended.push_back(name);
        }
        // Erased in a second loop, because erasing during the first would invalidate its iterator.
        for (const auto& name : ended) {
            removed.push_back(std::move(manager.servers[name]));
            manager.servers.erase(name);
        }
    }
    removed.clear();
    std::vector<ServerConfig> due;
    {
        auto& status = mcp_status_lock();
        std::lock_guard lock(status.mutex);
        for (const auto& name : ended) {
            auto found = status.entries.find(name);
            if (found == status.entries.end()) continue;
            found->second.state = McpState::failed;
            found->second.error = name + " stopped";
            found->second.since = unix_seconds_now();
            // Set to this pass's own time, so failed_mcp_servers below already finds the server
            // due and it restarts in the same pass.
            found->second.retry_at = now;
        }
        due = failed_mcp_servers(status.entries, now);
    }
    auto executor = co_await asio::this_coro::executor;
    for (auto& config : due) {
        // Built first, because config is moved away in the next statement.
        std::string name = "MCP server " + config.name;
        runtime::spawn_reporting(executor, mcp_connect(std::move(config)), std::move(name));
    }
    co_return ended;
}

void start_mcp_restart_watch() {
    auto* runtime = runtime::Runtime::current();
    if (runtime == nullptr) return;
    runtime::spawn_reporting(runtime->executor(), watch_forever(), "MCP retry watch");
}

} // namespace qv::mcp
