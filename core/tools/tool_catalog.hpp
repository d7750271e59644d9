// The built-in tools: one table row per tool, in the order "tools/list" shows them. A tool
// joins the device by adding its row; the catalogue and the dispatch both read the table.
#pragma once

#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace qv::tools {

using ToolFunction = boost::asio::awaitable<ToolOutcome> (*)(ToolContext context,
                                                             nlohmann::json arguments,
                                                             ToolCallOptions options);

// Whether "tools/list" shows the tool; the server calls the chunked transfer tools by name
// without their being listed.
enum class Listing { listed, unlisted };

struct ToolEntry {
    std::string_view name;
    std::string_view description;
    Listing listing;
    // Null for the browser tools: their rows only list them, their calls go to the browser
    // module by their "browser_" prefix.
    ToolFunction run;
};

// Every built-in tool, in catalogue order.
[[nodiscard]] std::span<const ToolEntry> built_in_tools();

// The row whose name is exactly `name` (bytes, case and all), or null.
[[nodiscard]] const ToolEntry* find_built_in_tool(std::string_view name);

// The listed tools as [{"description", "name"}, ...], built anew at every call.
[[nodiscard]] nlohmann::json tool_catalog();

} // namespace qv::tools
