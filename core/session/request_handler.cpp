#include "core/session/request_handler.hpp"

#include "base/utf8.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/tool_call.hpp"
#include "core/tools/device_switches.hpp"
#include "core/tools/hooks.hpp"
#include "core/tools/project_folders.hpp"
#include "core/tools/tool_catalog.hpp"
#include "core/tools/tool_executor.hpp"

#include <utility>

namespace qv::session {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A member of `params` when params is an object and has it.
const json* param(const json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

std::string path_text(const std::filesystem::path& path) {
    // Paths from the operating system may hold bytes that are not UTF-8; the answer is JSON
    // text, so those become U+FFFD.
    return base::to_valid_utf8(path.native());
}

} // namespace

ToolSet built_in_tool_set() {
    ToolSet set;
    set.catalog = [] { return tools::tool_catalog(); };
    set.call = [](std::string name, tools::ToolContext context, json arguments,
                  tools::ToolCallOptions options) {
        return tools::tool_executor(std::move(name), std::move(context), std::move(arguments),
                                    options);
    };
    return set;
}

std::uint8_t parse_access_level(const json* access) {
    if (access == nullptr || !access->is_string()) return tools::access_project_folder_only;
    const auto& text = access->get_ref<const std::string&>();
    if (text == "full") return tools::access_full;
    if (text == "read") return tools::access_read;
    return tools::access_project_folder_only;
}

std::uint8_t effective_access(std::uint8_t level) {
    if (level == tools::access_full && tools::device_switches().writes_in_folder.load()) {
        return tools::access_read;
    }
    return level;
}

Result<ToolCallPlan> plan_tool_call(const json& params, const std::filesystem::path& device_root) {
    const json* name = param(params, "name");
    if (name == nullptr || !name->is_string()) return fail("tools/call: missing name");
    ToolCallPlan plan;
    plan.name = name->get<std::string>();
    if (const json* arguments = param(params, "arguments")) plan.arguments = *arguments;
    plan.options.access = effective_access(parse_access_level(param(params, "access")));
    // Only a whole number of seconds, zero or more, is a time limit; the command tool
    // clamps it itself.
    if (const json* timeout = param(params, "timeout");
        timeout != nullptr && timeout->is_number_unsigned()) {
        plan.options.timeout = timeout->get<std::uint64_t>();
    }
    plan.folder = device_root;
    if (const json* root = param(params, "root");
        root != nullptr && root->is_string() && !root->get_ref<const std::string&>().empty()) {
        auto folder = tools::check_project_folder(root->get_ref<const std::string&>());
        if (!folder) return fail(folder.error());
        plan.folder = std::move(*folder);
    }
    return plan;
}

asio::awaitable<tools::ToolOutcome> run_tool_call(RequestContext context, ToolCallPlan plan) {
    // A stop by a PreToolUse hook is the call's answer: the tool and the PostToolUse hooks
    // never run.
    auto allowed = co_await tools::pre_tool_hooks(plan.folder, plan.name, plan.arguments);
    if (!allowed) co_return fail(allowed.error());
    tools::ToolContext call_context{.root = plan.folder, .consent = context.session.consent};
    auto outcome = co_await context.tools.call(plan.name, std::move(call_context), plan.arguments,
                                               plan.options);
    auto note = co_await tools::post_tool_hooks(plan.folder, plan.name, std::move(plan.arguments),
                                                outcome);
    co_return tools::merge_hook_note(std::move(note), std::move(outcome));
}

namespace {

asio::awaitable<tools::ToolOutcome> mcp_call(RequestContext context, json params) {
    const json* name = param(params, "name");
    if (name == nullptr || !name->is_string()) co_return fail("mcp/call: missing name");
    std::optional<std::string> tool;
    if (const json* given = param(params, "tool"); given != nullptr && given->is_string()) {
        tool = given->get<std::string>();
    }
    json arguments;
    if (auto given = params.find("arguments"); given != params.end()) arguments = std::move(*given);
    std::string server_tool = name->get<std::string>();
    const std::string hook_name = "mcp__" + server_tool + "__" + tool.value_or("");
    // An MCP call never works in a project folder: its hooks are the device root's.
    const auto& folder = context.session.root;
    // Every call passes here: while the hooks switch is off a hook step would only copy the
    // folder, the arguments and the outcome to find that out, so the switch is looked at first.
    if (tools::hooks_enabled()) {
        auto allowed = co_await tools::pre_tool_hooks(folder, hook_name, arguments);
        if (!allowed) co_return fail(allowed.error());
    }
    tools::ToolOutcome outcome = co_await mcp::mcp_call_tool(std::move(server_tool), tool, arguments);
    if (!tools::hooks_enabled()) co_return outcome;
    auto note = co_await tools::post_tool_hooks(folder, hook_name, std::move(arguments), outcome);
    co_return tools::merge_hook_note(std::move(note), std::move(outcome));
}

} // namespace

asio::awaitable<tools::ToolOutcome> request_handler(RequestContext context,
                                                    protocol::RpcRequest request) {
    if (request.method == "initialize") {
        co_return json{{"name", "qavo-device"},
                       {"os", "linux"},
                       {"root", path_text(context.session.root)},
                       {"version", 1}};
    }
    if (request.method == "tools/list") {
        co_return json{{"tools", context.tools.catalog()}};
    }
    if (request.method == "tools/call") {
        auto plan = plan_tool_call(request.params, context.session.root);
        if (!plan) co_return fail(plan.error());
        co_return co_await run_tool_call(std::move(context), std::move(*plan));
    }
    if (request.method == "mcp/list") co_return co_await mcp::mcp_tool_listing();
    if (request.method == "mcp/call") co_return co_await mcp_call(std::move(context), std::move(request.params));
    co_return fail("unknown method: " + request.method);
}

protocol::RpcResponse response_for(std::uint64_t id, tools::ToolOutcome outcome) {
    protocol::RpcResponse response;
    response.id = id;
    if (outcome) {
        response.result = std::move(*outcome);
    } else {
        response.error = protocol::RpcError{failed_code, tools::reported_text(outcome.error())};
    }
    return response;
}

} // namespace qv::session
