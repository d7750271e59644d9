/*
 * A constant table describes the tools, and the functions read it without changing it: one hands
 * out all rows, one looks a row up by name, and one turns the listed rows into JSON. The lookup
 * ignores the listing flag, so an unlisted tool is absent from the JSON yet can still be found.
 * The browser rows are listed with a null last field, so a caller has to test that field before
 * calling through it.
 */
#include "core/tools/tool_catalog.hpp"

#include "core/tools/exec.hpp"
#include "core/tools/file_tools.hpp"
#include "core/tools/find.hpp"
#include "core/tools/screen.hpp"
#include "core/tools/transfer.hpp"

#include <array>

namespace qv::tools {
namespace {

// The catalogue's order is the order the assistant sees; each tool's row goes to its place
// in it when the tool is added to the device.
constexpr std::array tools{
    ToolEntry{"exec", "Run a command in the device root (long output keeps head and tail)",
              Listing::listed, &exec},
    ToolEntry{"fs_write", "Write a UTF-8 file under the device root", Listing::listed, &fs_write},
    ToolEntry{"fs_edit",
              "Replace exact snippets in a UTF-8 file (one, or a list; once or every occurrence)",
              Listing::listed, &fs_edit},
    ToolEntry{"fs_read", "Read a page of lines from a UTF-8 file (offset/limit)", Listing::listed,
              &fs_read},
    ToolEntry{"fs_list", "List a directory under the device root (optionally to a depth)",
              Listing::listed, &fs_list},
    ToolEntry{"fs_search",
              "Grep: regex matches in files under a directory (glob filter, context, modes)",
              Listing::listed, &fs_search},
    ToolEntry{"fs_glob", "Find files by glob pattern, newest first", Listing::listed, &fs_glob},
    ToolEntry{"read_bytes", "Read a file's bytes as base64 (images whole, others a preview)",
              Listing::listed, &read_bytes},
    ToolEntry{"browser_open", "Open a web page in QV's browser and read it", Listing::listed, nullptr},
    ToolEntry{"browser_read", "Read the current page as text with numbered elements", Listing::listed,
              nullptr},
    ToolEntry{"browser_click", "Click element [n]", Listing::listed, nullptr},
    ToolEntry{"browser_type", "Type into element [n] (or pick a drop-down option)", Listing::listed,
              nullptr},
    ToolEntry{"browser_screenshot", "A picture of the browser's viewport", Listing::listed, nullptr},
    ToolEntry{"browser_close", "Close QV's browser", Listing::listed, nullptr},
    ToolEntry{"screen_capture", "A picture of the device's screen", Listing::listed,
              &screen_capture},
    ToolEntry{"job_output", "Status and recent output of a background command", Listing::listed,
              &job_output},
    ToolEntry{"job_kill", "Stop a background command", Listing::listed, &job_kill},
    ToolEntry{"bytes_get", "", Listing::unlisted, &bytes_get},
    ToolEntry{"bytes_put", "", Listing::unlisted, &bytes_put},
};

} // namespace

// The span refers to the table itself, which lasts for the whole run, so callers may keep it.
std::span<const ToolEntry> built_in_tools() {
    return tools;
}

// The match is exact, case included, and an unknown name gives null. The pointer leads into the
// table, so it must not be freed.
const ToolEntry* find_built_in_tool(std::string_view name) {
    for (const auto& entry : tools)
        if (entry.name == name) return &entry;
    return nullptr;
}

nlohmann::json tool_catalog() {
    // Starting from an array gives an empty list rather than a JSON null if no row is listed.
    nlohmann::json catalog = nlohmann::json::array();
    for (const auto& entry : tools) {
        if (entry.listing != Listing::listed) continue;
        // Both inner pairs start with a string, so the library makes an object of them, not a
        // nested array.
        catalog.push_back({{"description", entry.description}, {"name", entry.name}});
    }
    return catalog;
}

} // namespace qv::tools
