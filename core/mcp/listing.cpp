/*
 * Builds the tool listing from live answers, falling back on stored ones. mcp_tool_listing waits a
 * limited time for connecting servers, copies the running servers out of their table, and asks
 * each in a task of its own through refresh_one. The last task to finish wakes it; fresh tools
 * then replace those in the status entries, and items are made for configured servers that are
 * ready, in configured order. A server that gives no usable answer is listed with the tools stored
 * earlier.
 */
#include "core/mcp/listing.hpp"

#include "base/utf8.hpp"
#include "core/mcp/server.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

namespace qv::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The lock is released on return, so the caller's sleep between two polls does not hold up a start
// that wants to record its outcome.
bool any_connecting() {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    for (const auto& [name, entry] : status.entries) {
        if (entry.state == McpState::connecting) return true;
    }
    return false;
}

// Shared by the listing and its tasks, so it outlives a listing that ends before them. The count
// is a plain number without a lock, so the tasks must not run in parallel on several threads.
struct Refresh {
    std::vector<std::pair<std::string, std::optional<std::vector<json>>>> answers;
    std::size_t unfinished = 0;
    runtime::Notify done;
};

asio::awaitable<void> refresh_one(std::shared_ptr<Refresh> refresh, std::size_t index,
                                  std::shared_ptr<McpServer> server) {
    refresh->answers[index].second = co_await mcp_list_tools(std::move(server));
    // Counted down whether or not the server answered; a failed call must not leave the listing
    // waiting.
    if (--refresh->unfinished == 0) refresh->done.notify_one();
}

} // namespace

std::optional<json> listing_item(const std::string& server, const json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) return std::nullopt;
    const std::string original = name->get<std::string>();
    // With server "files", the tool "read.file" becomes "files__readfile"; "original" keeps the
    // name the server itself knows.
    const std::string qualified = server + "__" + sanitize_mcp_name(original);
    std::string description;
    if (auto found = tool.find("description"); found != tool.end() && found->is_string()) {
        description = found->get<std::string>();
    }
    json schema = json{{"type", "object"}};
    if (auto found = tool.find("inputSchema"); found != tool.end() && found->is_object()) schema = *found;
    json item = json::object();
    // A configured server name and a sanitised tool name have at most 24 characters each, so with
    // "__" they reach 50 and the cut at 64 does not touch them.
    item["name"] = std::string(base::first_characters(qualified, 64));
    item["description"] = "[" + server + " on the user's computer] " + description;
    item["inputSchema"] = std::move(schema);
    item["original"] = original;
    return item;
}

asio::awaitable<std::optional<std::vector<json>>> mcp_list_tools(std::shared_ptr<McpServer> server) {
    auto answer = co_await runtime::with_timeout(mcp_rpc_call(std::move(server), "tools/list", json::object()),
                                                 mcp_timings().list_tools);
    // The outer test covers the time limit, the inner one the call itself.
    if (!answer || !*answer) co_return std::nullopt;
    const json& result = **answer;
    // Nothing and an empty list differ: an empty "tools" array replaces the stored tools, while
    // nothing leaves them as they were.
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) co_return std::nullopt;
    co_return std::vector<json>(result["tools"].begin(), result["tools"].end());
}

asio::awaitable<json> mcp_tool_listing() {
    const auto deadline = runtime::Clock::now() + mcp_timings().connecting_wait;
    while (runtime::Clock::now() < deadline && any_connecting()) {
        // A sleep that was cut short ends the waiting, and the listing goes on with what is there.
        if (!co_await runtime::sleep_for(mcp_timings().connecting_poll)) break;
    }

    std::vector<std::pair<std::string, std::shared_ptr<McpServer>>> running;
    {
        auto& manager = mcp_manager();
        if (co_await manager.mutex.lock()) {
            runtime::AsyncMutex::Guard guard(manager.mutex);
            // The copied pointers keep the servers alive, so the requests can run after the lock
            // is released.
            for (const auto& [name, server] : manager.servers) running.emplace_back(name, server);
        }
    }
    auto refresh = std::make_shared<Refresh>();
    if (!running.empty()) {
        // Slots and count are set before the first task is spawned: tasks write by index, and the
        // count must not reach zero early.
        refresh->answers.resize(running.size());
        refresh->unfinished = running.size();
        auto executor = co_await asio::this_coro::executor;
        for (std::size_t index = 0; index < running.size(); ++index) {
            refresh->answers[index].first = running[index].first;
            runtime::spawn_reporting(executor, refresh_one(refresh, index, running[index].second),
                                     "MCP tool listing of " + running[index].first);
        }
        (void)co_await refresh->done.notified();
    }

    json items = json::array();
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    for (auto& [name, tools] : refresh->answers) {
        auto found = status.entries.find(name);
        // An answer is dropped when its entry was removed in the meantime.
        if (tools && found != status.entries.end()) found->second.tools = std::move(*tools);
    }
    // Takes the configured list's mutex while status.mutex is held; code that needs both must keep
    // this order to avoid a deadlock.
    for (const auto& config : mcp_status_snapshot()) {
        auto found = status.entries.find(config.name);
        if (found == status.entries.end() || found->second.state != McpState::ready) continue;
        for (const auto& tool : found->second.tools) {
            if (auto item = listing_item(config.name, tool)) items.push_back(std::move(*item));
        }
    }
    co_return json{{"errors", json::array()}, {"tools", std::move(items)}};
}

} // namespace qv::mcp
