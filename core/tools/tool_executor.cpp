/*
 * Looks a call up in the built-in table, falls back to the name's prefix, and separately folds
 * hook text into a finished outcome.
 */
#include "core/tools/tool_executor.hpp"

#include "core/browser/browser_tool.hpp"
#include "core/tools/tool_catalog.hpp"

namespace qv::tools {

boost::asio::awaitable<ToolOutcome> tool_executor(std::string name, ToolContext context,
                                                  nlohmann::json arguments,
                                                  ToolCallOptions options) {
    const ToolEntry* entry = find_built_in_tool(name);
    // A row with a null run falls through to the prefix test, just like a browser name that has no
    // row.
    if (entry != nullptr && entry->run != nullptr)
        co_return co_await entry->run(std::move(context), std::move(arguments), options);
    if (name.starts_with("browser_"))
        co_return co_await browser::browser_tool(std::move(name), std::move(arguments));
    co_return fail("unknown tool: " + name);
}

ToolOutcome merge_hook_note(std::optional<std::string> note, ToolOutcome outcome) {
    if (!note) return outcome;
    if (!outcome) return fail(reported_text(outcome.error()) + "\n[hook] " + *note);
    // Setting a key on a JSON array or string throws, so those are wrapped: [1,2] becomes {"hook":
    // note, "result": [1,2]}.
    if (outcome->is_object()) {
        (*outcome)["hook"] = std::move(*note);
        return outcome;
    }
    return nlohmann::json{{"hook", std::move(*note)}, {"result", std::move(*outcome)}};
}

} // namespace qv::tools
