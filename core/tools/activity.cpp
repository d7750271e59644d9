/*
 * Builds one JSON record per finished call in two steps, one on each side of the call. Before it,
 * previous_write_text reads the text an fs_write will replace; afterwards summarize_tool_call
 * fills the common keys and lets the tool's row in summarized_tools add its own. Both steps go
 * through find_summarized, so that table alone decides which requests count. PreviousText is the
 * only thing carried from the first step to the second, and a failed read travels in it as a flag
 * that ends up as "cut" in the record.
 */
#include "core/tools/activity.hpp"

#include "runtime/blocking.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/file_io.hpp"
#include "core/tools/hooks.hpp"
#include "core/tools/rooted_open.hpp"
#include "core/tools/text_encoding.hpp"

#include <array>
#include <sys/stat.h>

namespace qv::tools {
namespace {

using nlohmann::json;

// A member of an object, or null when the value is no object or lacks it.
const json& member(const json& value, std::string_view key) {
    // Static because the function returns a reference: lookups can be nested, and a missing outer
    // object simply yields null again. A found member lives inside `value`, which must outlive the
    // result.
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// The view borrows the string inside `value`; copy it before that JSON goes away.
std::string_view string_or_empty(const json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                             : std::string_view();
}

// Counts bytes with the same comparison as clip_activity_text, so a text of exactly 102,400 bytes
// is neither clipped nor reported as cut.
bool longer_than_limit(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() > activity_text_limit;
}

// What one tool adds to the common keys of its record.
std::string joined_words(const std::vector<std::string>& words) {
    // Words are joined without quoting, for display only: "a b" and "c" become "a b c", which
    // cannot be split back.
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

// Holds references only, so it must not outlive the summarize call it is built for.
struct ToolSummary {
    const json& arguments;
    const json& result; // null for a failed call
    const PreviousText& previous;
};

void summarize_fs_edit(const ToolSummary& call, json& record) {
    const json& old_text = member(call.arguments, "old_text");
    const json& new_text = member(call.arguments, "new_text");
    // Measured on the full arguments, since the clipped texts no longer tell. The key is left out
    // when nothing was cut, never set to false.
    if (longer_than_limit(old_text) || longer_than_limit(new_text)) record["cut"] = true;
    record["path"] = string_or_empty(member(call.arguments, "path"));
    record["old"] = clip_activity_text(string_or_empty(old_text));
    record["new"] = clip_activity_text(string_or_empty(new_text));
    // Null after a failed call, because a null result has no members.
    record["replaced"] = member(call.result, "replaced");
    const json& replace_all = member(call.arguments, "replace_all");
    if (replace_all.is_boolean() && replace_all.get<bool>()) record["all"] = true;
}

void summarize_fs_write(const ToolSummary& call, json& record) {
    const json& text = member(call.arguments, "text");
    // A previous file between the two limits is read but shown in part: one of 300,000 bytes gives
    // roughly its first 102,400 and sets "cut".
    if (longer_than_limit(text) || call.previous.unavailable ||
        (call.previous.text && call.previous.text->size() > activity_text_limit))
        record["cut"] = true;
    record["path"] = string_or_empty(member(call.arguments, "path"));
    // Null means no previous text was obtained; an existing empty file gives "" instead.
    record["old"] = call.previous.text ? clip_activity_text(*call.previous.text) : json();
    record["new"] = clip_activity_text(string_or_empty(text));
}

// A null value counts as unset, so a result with "code": null leaves the record without that key.
void copy_if_set(const json& result, std::string_view key, json& record) {
    const json& value = member(result, key);
    if (!value.is_null()) record[std::string(key)] = value;
}

void summarize_exec(const ToolSummary& call, json& record) {
    const json& command = member(call.arguments, "command");
    if (command.is_string()) {
        record["command"] = command;
    } else {
        record["command"] = joined_words(command_words(call.arguments));
    }
    for (std::string_view key : {"code", "job", "timed_out", "truncated"})
        copy_if_set(call.result, key, record);
    // Output that is missing, as after a failed call, becomes "", so both keys are present in
    // every exec record.
    record["stdout"] = clip_activity_text(string_or_empty(member(call.result, "stdout")));
    record["stderr"] = clip_activity_text(string_or_empty(member(call.result, "stderr")));
}

// Unlike the exec record, this one keeps its keys even when the values are null, and the job's
// "output" is stored under "stdout".
void summarize_job_output(const ToolSummary& call, json& record) {
    record["job"] = member(call.arguments, "job");
    record["command"] = member(call.result, "command");
    record["running"] = member(call.result, "running");
    record["code"] = member(call.result, "code");
    record["stdout"] = clip_activity_text(string_or_empty(member(call.result, "output")));
}

struct SummarizedTool {
    std::string_view name;
    void (*summarize)(const ToolSummary&, json&);
};

// The tools whose calls the activity feed shows; a tool that should appear adds its row.
constexpr std::array summarized_tools{
    SummarizedTool{"exec", &summarize_exec},
    SummarizedTool{"fs_edit", &summarize_fs_edit},
    SummarizedTool{"fs_write", &summarize_fs_write},
    SummarizedTool{"job_output", &summarize_job_output},
};

// The pointer leads into a constant table and stays valid for the whole run. Null covers another
// method, a name that is missing or no string, and a tool without a row.
const SummarizedTool* find_summarized(const protocol::RpcRequest& request) {
    if (request.method != "tools/call") return nullptr;
    const json& name = member(request.params, "name");
    if (!name.is_string()) return nullptr;
    for (const auto& tool : summarized_tools)
        if (tool.name == name.get_ref<const std::string&>()) return &tool;
    return nullptr;
}

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point at) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    // A time before 1970 gives 0; converting the negative count directly would wrap to a huge
    // unsigned number.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

PreviousText read_previous_text(const ToolPath& file) {
    // A file that is not there yet (or cannot be looked at) has no text to lose.
    auto status = stat_tool_path(file, true);
    if (!status) return {};
    // Checked before opening, so a folder, pipe or oversized file is not read at all. A file of
    // exactly 524,288 bytes still passes.
    if (!S_ISREG(status->st_mode) ||
        static_cast<std::uint64_t>(status->st_size) > previous_text_limit)
        return {.text = std::nullopt, .unavailable = true};
    // The limit is passed again because the file may have grown since the size was taken.
    auto bytes = read_whole_regular_file(file, previous_text_limit);
    if (!bytes) return {.text = std::nullopt, .unavailable = true};
    auto decoded = try_decode_text(std::move(*bytes));
    if (!decoded) return {.text = std::nullopt, .unavailable = true};
    return {.text = std::move(decoded->text), .unavailable = false};
}

} // namespace

std::optional<std::string> summarized_tool(const protocol::RpcRequest& request) {
    const SummarizedTool* tool = find_summarized(request);
    if (tool == nullptr) return std::nullopt;
    return std::string(tool->name);
}

std::optional<nlohmann::json> summarize_tool_call(const protocol::RpcRequest& request,
                                                  const PreviousText& previous,
                                                  const protocol::RpcResponse& response,
                                                  std::chrono::system_clock::time_point made_at) {
    const SummarizedTool* tool = find_summarized(request);
    if (tool == nullptr) return std::nullopt;
    // Static so that `result` can refer to it without copying the response's JSON.
    static const json null_value;
    const json& arguments = member(request.params, "arguments");
    const json& result = response.result ? *response.result : null_value;

    json record = json::object();
    record["id"] = request.id;
    record["at"] = milliseconds_since_epoch(made_at);
    record["root"] = string_or_empty(member(request.params, "root"));
    record["tool"] = tool->name;
    // Tells only whether the response carries an error. A command that ran and exited with a
    // nonzero code can still be ok; its "code" shows the difference.
    record["ok"] = !response.error.has_value();
    if (response.error) record["error"] = clip_activity_text(response.error->message);
    tool->summarize(ToolSummary{arguments, result, previous}, record);
    return record;
}

boost::asio::awaitable<PreviousText> previous_write_text(protocol::RpcRequest request,
                                                         std::filesystem::path folder,
                                                         ToolCallOptions options) {
    // An empty optional also differs from the name, so requests without a row leave here too. The
    // parameters are taken by value because they must survive the suspension below.
    if (summarized_tool(request) != "fs_write") co_return PreviousText{};
    const json& path = member(member(request.params, "arguments"), "path");
    if (!path.is_string()) co_return PreviousText{};
    try {
        // Kept in a variable: g++ 12 mishandles a lambda temporary inside a co_await.
        auto job = [folder = std::move(folder), path = path.get<std::string>(), options] {
            // A path the call will refuse is never written: no text to show as replaced.
            auto file = resolve_tool_path(folder, path, options, PathUse::write);
            if (!file) return PreviousText{};
            return read_previous_text(*file);
        };
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (...) {
        // An exception becomes a value, so trouble with taking the old text marks the record as
        // cut and does not reach the caller.
        co_return PreviousText{.text = std::nullopt, .unavailable = true};
    }
}

nlohmann::json clip_activity_text(std::string_view text) {
    if (text.size() <= activity_text_limit) return std::string(text);
    std::size_t cut = activity_text_limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to that
    // character's first byte. With a three-byte character starting at 102,399, text[102,400] is a
    // continuation, and 102,399 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string clipped(text.substr(0, cut));
    // Added after the cut, so a clipped text can exceed the limit by four bytes: one for the
    // newline, three for the ellipsis.
    clipped += "\n\u2026";
    return clipped;
}

} // namespace qv::tools
