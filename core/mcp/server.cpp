#include "core/mcp/server.hpp"

#include "base/utf8.hpp"
#include "core/mcp/http_transport.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <csignal>
#include <cstdlib>
#include <set>
#include <span>

namespace qv::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The process groups of the servers that run now. The program's end kills them all: the tables
// that hold the servers are never destroyed, so no destructor would.
struct LiveGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
};

LiveGroups& live_groups() {
    static LiveGroups* groups = [] {
        auto* created = new LiveGroups;
        std::atexit([] {
            auto& all = live_groups();
            std::lock_guard lock(all.mutex);
            for (pid_t group : all.groups) ::kill(-group, SIGKILL);
        });
        return created;
    }();
    return *groups;
}

std::string stopped_text(const ServerConfig& config) { return config.name + " stopped"; }

std::string late_text(const ServerConfig& config, std::string_view method) {
    return config.name + " did not answer " + std::string(method) + " in time";
}

// Splits a pipe's bytes into lines ("\n", a "\r" before it removed) and hands each to
// `on_line`. A line longer than `max_line` bytes is cut there and the rest of it skipped when
// `keep_head` is set (the error-output tail keeps its start), else dropped whole.
template <typename OnLine>
asio::awaitable<void> read_lines(runtime::PipeReader pipe, std::size_t max_line, bool keep_head,
                                 OnLine on_line) {
    std::array<char, 16384> buffer{};
    std::string line;
    bool overflowed = false;
    for (;;) {
        auto read = co_await pipe.read_some(std::span<char>(buffer));
        if (!read || *read == 0) break;
        std::string_view chunk(buffer.data(), *read);
        while (!chunk.empty()) {
            auto newline = chunk.find('\n');
            auto piece = chunk.substr(0, newline);
            if (!overflowed) {
                if (line.size() + piece.size() > max_line) {
                    overflowed = true;
                    if (keep_head) {
                        line.append(piece.substr(0, max_line - line.size()));
                    } else {
                        line.clear();
                    }
                } else {
                    line.append(piece);
                }
            }
            if (newline == std::string_view::npos) break;
            chunk.remove_prefix(newline + 1);
            if (!overflowed || keep_head) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                on_line(line);
            }
            line.clear();
            overflowed = false;
        }
    }
}

// Hands the child's answers to the requests waiting for them. The output is decoded lossily
// (a byte that is not UTF-8 becomes U+FFFD), so one bad byte cannot end the exchange. When the
// output ends every waiting request fails at once.
asio::awaitable<void> mcp_line_reader(runtime::PipeReader pipe, std::shared_ptr<PendingReplies> pending) {
    co_await read_lines(std::move(pipe), max_output_line, false,
                        [&pending](const std::string& line) { deliver_output_line(*pending, line); });
    std::map<std::uint64_t, runtime::OneShotSender<json>> dropped;
    {
        std::lock_guard lock(pending->mutex);
        pending->closed = true;
        dropped.swap(pending->slots);
        if (pending->limit) pending->limit->cancel();
        pending->limit_at.reset();
    }
}

asio::awaitable<void> mcp_stderr_reader(runtime::PipeReader pipe, std::shared_ptr<StderrTail> tail) {
    // 300 characters are at most 1200 bytes; the rest of a longer line is never kept.
    co_await read_lines(std::move(pipe), stderr_line_characters * 4, true,
                        [&tail](const std::string& line) {
                            std::string kept(base::first_characters(base::to_valid_utf8(line),
                                                                    stderr_line_characters));
                            std::lock_guard lock(tail->mutex);
                            tail->lines.push_back(std::move(kept));
                            if (tail->lines.size() > stderr_lines_kept) tail->lines.pop_front();
                        });
}

// Writes what is left of a line to the child, within the write bound (the wait for the input
// lock included unless the caller holds it already). A write that cannot finish in time closes
// the child's input: half a line would corrupt every later message. The bound is a plain timer
// rather than a race of two tasks.
asio::awaitable<Result<void>> bounded_write(std::shared_ptr<McpServer> server, std::string_view rest,
                                            bool locked) {
    auto& stdio = *server->stdio;
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer bound(co_await asio::this_coro::executor, mcp_timings().write);
    bound.async_wait([server, timed_out](const boost::system::error_code& error) {
        if (error) return;
        *timed_out = true;
        server->stdio->stdin_pipe.close();
    });
    if (!locked && !co_await stdio.stdin_mutex.lock()) co_return fail("cancelled");
    Result<void> written;
    {
        // Taken over from the caller when it held the lock; its guard stays unused then.
        std::optional<runtime::AsyncMutex::Guard> guard;
        if (!locked) guard.emplace(stdio.stdin_mutex);
        if (!stdio.stdin_pipe.is_open()) {
            written = fail("Broken pipe");
        } else {
            written = co_await stdio.stdin_pipe.write_all(rest);
            if (!written) stdio.stdin_pipe.close();
        }
    }
    bound.cancel();
    if (*timed_out) co_return fail("timed out");
    co_return written;
}

// Writes one whole line to the child. Every call passes here: when the input lock is free and
// the pipe takes the whole line at once, as it does unless the child has stopped reading,
// nothing waits and no bound is needed; otherwise the rest goes out within the write bound.
asio::awaitable<Result<void>> write_line(std::shared_ptr<McpServer> server, std::string line) {
    auto& stdio = *server->stdio;
    line.push_back('\n');
    if (!stdio.stdin_mutex.try_lock()) co_return co_await bounded_write(std::move(server), line, false);
    runtime::AsyncMutex::Guard guard(stdio.stdin_mutex);
    if (!stdio.stdin_pipe.is_open()) co_return fail("Broken pipe");
    auto sent = stdio.stdin_pipe.try_write(line);
    if (!sent) {
        stdio.stdin_pipe.close();
        co_return fail(sent.error());
    }
    if (*sent == line.size()) co_return Result<void>{};
    co_return co_await bounded_write(std::move(server), std::string_view(line).substr(*sent), true);
}

void sweep_answer_limits(const std::shared_ptr<PendingReplies>& pending);

// Sets the answer-limit timer for `at` unless it is already set for that time or earlier.
// Called with the table's lock held. The timer's wait holds the table only weakly, so it never
// keeps the table alive.
void arm_answer_limit(const std::shared_ptr<PendingReplies>& pending, runtime::Clock::time_point at,
                      const asio::any_io_executor& executor) {
    if (pending->limit_at && *pending->limit_at <= at) return;
    if (!pending->limit) pending->limit.emplace(executor);
    pending->limit_at = at;
    pending->limit->expires_at(at);
    pending->limit->async_wait(
        [weak = std::weak_ptr<PendingReplies>(pending)](const boost::system::error_code& error) {
            if (error) return;
            if (auto table = weak.lock()) sweep_answer_limits(table);
        });
}

// Drops the slots whose time is up, which wakes their waiters, and sets the timer for the
// next one.
void sweep_answer_limits(const std::shared_ptr<PendingReplies>& pending) {
    std::vector<runtime::OneShotSender<json>> dropped;
    std::lock_guard lock(pending->mutex);
    pending->limit_at.reset();
    if (pending->closed) return;
    const auto now = runtime::Clock::now();
    auto& deadlines = pending->deadlines;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const std::uint64_t id = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        auto found = pending->slots.find(id);
        if (found == pending->slots.end()) continue;
        pending->late.insert(id);
        dropped.push_back(std::move(found->second));
        pending->slots.erase(found);
    }
    if (!deadlines.empty()) {
        arm_answer_limit(pending, deadlines.begin()->first, pending->limit->get_executor());
    }
}

// One request's place in the answer limit, from the end of its write until its wait ends.
class AnswerLimit {
  public:
    AnswerLimit(std::shared_ptr<PendingReplies> pending, std::uint64_t id,
                const asio::any_io_executor& executor)
        : pending_(std::move(pending)), id_(id), at_(runtime::Clock::now() + mcp_timings().answer) {
        std::lock_guard lock(pending_->mutex);
        if (pending_->closed) return;
        pending_->deadlines.emplace(at_, id_);
        arm_answer_limit(pending_, at_, executor);
    }
    AnswerLimit(const AnswerLimit&) = delete;
    AnswerLimit& operator=(const AnswerLimit&) = delete;
    ~AnswerLimit() {
        std::lock_guard lock(pending_->mutex);
        auto [first, end] = pending_->deadlines.equal_range(at_);
        for (auto entry = first; entry != end; ++entry) {
            if (entry->second == id_) {
                pending_->deadlines.erase(entry);
                break;
            }
        }
        pending_->late.erase(id_);
    }
    // True when the slot was dropped because the time was up.
    [[nodiscard]] bool passed() const {
        std::lock_guard lock(pending_->mutex);
        return pending_->late.contains(id_);
    }

  private:
    std::shared_ptr<PendingReplies> pending_;
    std::uint64_t id_;
    runtime::Clock::time_point at_;
};

asio::awaitable<Result<json>> stdio_call(std::shared_ptr<McpServer> server, std::string method,
                                         std::uint64_t id, std::string line) {
    auto pending = server->stdio->pending;
    auto [reply, answer] = runtime::make_oneshot<json>();
    {
        std::lock_guard lock(pending->mutex);
        if (pending->closed) co_return fail(stopped_text(server->config));
        pending->slots.emplace(id, std::move(reply));
    }
    auto written = co_await write_line(server, std::move(line));
    if (!written) {
        if (written.error().text() == "timed out") co_return fail(late_text(server->config, method));
        co_return fail(written.error());
    }
    // When the answer's time is up its slot is dropped, which wakes the wait below.
    const AnswerLimit limit(pending, id, co_await asio::this_coro::executor);
    auto received = co_await answer.receive();
    if (received) co_return std::move(*received);
    if (limit.passed()) co_return fail(late_text(server->config, method));
    co_return fail(stopped_text(server->config));
}

} // namespace

StdioTransport::~StdioTransport() {
    if (!child) return;
    const pid_t group = child->pid();
    child.reset();
    auto& all = live_groups();
    std::lock_guard lock(all.mutex);
    all.groups.erase(group);
}

std::string request_text(std::uint64_t id, std::string_view method, const json& params) {
    // Written member by member in the keys' byte order: every request passes here, and a
    // request object built first would copy the parameters once more.
    std::string text;
    // Room for a small request and the line end its writer adds, so neither grows the text.
    text.reserve(256);
    text += "{\"id\":";
    protocol::json::write_unsigned(text, id);
    text += ",\"jsonrpc\":\"2.0\",\"method\":";
    protocol::json::write_string(text, method);
    text += ",\"params\":";
    protocol::json::write_value(text, params);
    text += '}';
    return text;
}

std::string notification_text(std::string_view method) {
    json notification = json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = std::string(method);
    return protocol::json::value_text(notification);
}

Result<json> answer_result(const std::string& server, json answer) {
    if (answer.is_object()) {
        auto error = answer.find("error");
        if (error != answer.end()) {
            std::string text;
            if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
                text = (*error)["message"].get<std::string>();
            } else {
                text = protocol::json::value_text(*error);
            }
            return fail(server + ": " + text);
        }
        auto result = answer.find("result");
        if (result != answer.end()) return std::move(*result);
    }
    return json(nullptr);
}

void deliver_output_line(PendingReplies& pending, std::string_view line) {
    // Answers are valid UTF-8 as a rule; only a line that is not is copied to be repaired.
    std::string repaired;
    if (!base::is_valid_utf8(line)) {
        repaired = base::to_valid_utf8(line);
        line = repaired;
    }
    auto parsed = protocol::json::read_text(line);
    if (!parsed || !parsed->is_object()) return;
    auto id = parsed->find("id");
    if (id == parsed->end() || !id->is_number_unsigned()) return;
    if (parsed->contains("method")) return;
    runtime::OneShotSender<json> slot;
    {
        std::lock_guard lock(pending.mutex);
        auto found = pending.slots.find(id->get<std::uint64_t>());
        if (found == pending.slots.end()) return;
        slot = std::move(found->second);
        pending.slots.erase(found);
    }
    // The waiting request goes on at once, before the reader looks at its next line: every
    // call passes here, and a posted wake would cost the loop one more turn.
    (void)slot.send_now(std::move(*parsed));
}

asio::awaitable<Result<json>> mcp_rpc_call(std::shared_ptr<McpServer> server, std::string method,
                                           json params) {
    const std::uint64_t id = server->next_id.fetch_add(1);
    json answer;
    if (server->stdio) {
        auto called = co_await stdio_call(server, method, id, request_text(id, method, params));
        if (!called) co_return fail(called.error());
        answer = std::move(*called);
    } else {
        json request = json::object();
        request["id"] = id;
        request["jsonrpc"] = "2.0";
        request["method"] = method;
        request["params"] = std::move(params);
        auto exchanged = co_await runtime::with_timeout(
            mcp_http_transport(id, *server->http, std::move(request)), mcp_timings().answer);
        if (!exchanged) co_return fail(late_text(server->config, method));
        if (!*exchanged) co_return fail(exchanged->error());
        answer = std::move(**exchanged);
    }
    co_return answer_result(server->config.name, std::move(answer));
}

asio::awaitable<Result<void>> mcp_notify(std::shared_ptr<McpServer> server, std::string method) {
    if (server->stdio) {
        auto written = co_await write_line(server, notification_text(method));
        if (!written && written.error().text() == "timed out") {
            co_return fail(late_text(server->config, method));
        }
        co_return written;
    }
    json notification = json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = method;
    // Whatever the endpoint does with a notification, the exchange goes on; the bound keeps
    // an endpoint that never answers from holding the caller.
    auto exchanged = co_await runtime::with_timeout(
        mcp_http_transport(std::nullopt, *server->http, std::move(notification)),
        mcp_timings().notification);
    (void)exchanged;
    co_return Result<void>{};
}

std::vector<std::string> server_environment(const ServerConfig& config) {
    std::map<std::string, std::string> overrides = config.env;
    if (!overrides.contains("PATH")) overrides["PATH"] = augmented_path();
    std::vector<std::string> environment;
    for (auto& entry : runtime::current_environment()) {
        auto name = entry.substr(0, entry.find('='));
        if (!overrides.contains(name)) environment.push_back(std::move(entry));
    }
    for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
    return environment;
}

asio::awaitable<Result<StartedServer>> mcp_server_start(ServerConfig config) {
    auto server = std::make_shared<McpServer>();
    server->config = config;
    auto executor = co_await asio::this_coro::executor;
    if (config.command) {
        runtime::SpawnOptions options;
        options.argv = {"sh", "-c", *config.command};
        options.environment = server_environment(config);
        options.stdin_mode = runtime::Stdio::pipe;
        options.stdout_mode = runtime::Stdio::pipe;
        options.stderr_mode = runtime::Stdio::pipe;
        options.path_search = runtime::PathSearch::on;
        auto process = runtime::Process::spawn(executor, options);
        if (!process) co_return fail(Error("starting MCP server " + config.name, process.error().message()));
        auto stdio = std::make_unique<StdioTransport>();
        auto input = process->take_stdin();
        if (!input) co_return fail("no stdin");
        auto output = process->take_stdout();
        if (!output) co_return fail("no stdout");
        stdio->stdin_pipe = std::move(*input);
        if (auto errors = process->take_stderr()) {
            runtime::spawn_reporting(executor, mcp_stderr_reader(std::move(*errors), stdio->stderr_tail),
                                     "MCP error output of " + config.name);
        }
        runtime::spawn_reporting(executor, mcp_line_reader(std::move(*output), stdio->pending),
                                 "MCP output of " + config.name);
        {
            auto& all = live_groups();
            std::lock_guard lock(all.mutex);
            all.groups.insert(process->pid());
        }
        stdio->child.emplace(std::move(*process));
        server->stdio = std::move(stdio);
    } else if (config.url && is_local_mcp_url(*config.url)) {
        server->http = std::make_unique<McpEndpoint>();
        server->http->url = *config.url;
    } else {
        co_return fail("only local MCP endpoints (http://127.0.0.1…, http://localhost…) are supported");
    }

    json initialize = json::object();
    initialize["capabilities"] = json::object();
    initialize["clientInfo"] = json{{"name", "qavo-device"}, {"version", "1"}};
    initialize["protocolVersion"] = std::string(protocol_version);
    auto initialized = co_await runtime::with_timeout(
        mcp_rpc_call(server, "initialize", std::move(initialize)), mcp_timings().handshake);
    std::optional<std::string> failure;
    if (!initialized) {
        failure = config.name + " did not start in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     mcp_timings().handshake).count()) +
                  " s";
    } else if (!*initialized) {
        failure = initialized->error().message();
    }
    if (failure) {
        if (server->stdio) {
            co_await runtime::sleep_for(mcp_timings().stderr_settle);
            std::deque<std::string> lines;
            {
                std::lock_guard lock(server->stdio->stderr_tail->mutex);
                lines = server->stdio->stderr_tail->lines;
            }
            for (const auto& line : lines) *failure += "\n" + line;
        }
        co_return fail(std::move(*failure));
    }

    auto notified = co_await mcp_notify(server, "notifications/initialized");
    if (!notified) co_return fail(notified.error());

    auto listed = co_await mcp_rpc_call(server, "tools/list", json::object());
    if (!listed) co_return fail(listed.error());
    StartedServer started;
    if (listed->is_object() && listed->contains("tools") && (*listed)["tools"].is_array()) {
        for (const auto& tool : (*listed)["tools"]) started.tools.push_back(tool);
    }
    started.server = std::move(server);
    co_return started;
}

} // namespace qv::mcp
