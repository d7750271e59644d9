/*
 * Runs the shell commands that a project's settings attach to tool calls, before and after the
 * call. Both entry points follow one path: check the switch, recast the tool and its arguments
 * under the names hooks know, load the matching commands on the blocking pool, build one JSON
 * payload and run the commands one after another. Each command gets the payload on stdin, and its
 * exit code and output are turned into a block text or nothing. A hook that cannot start or runs
 * out of time is logged and blocks nothing.
 */
#include "core/tools/hooks.hpp"

#include "core/tools/device_switches.hpp"
#include "core/tools/head_tail.hpp"
#include "base/utf8.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qv::tools {

namespace {

using nlohmann::json;

// Hook output is read whole up to this much per stream; a block text shows 4000 bytes of it.
constexpr std::size_t hook_output_limit = 1024 * 1024;

// Looks a key up without inserting or throwing: a missing key, or a value that is no object, gives
// a shared null. Lookups can therefore be chained through absent levels. The result otherwise
// points into `value`, which must outlive it.
const json& member(const json& value, std::string_view key) {
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// An argument the call did not give becomes null, so its key is still present in the view.
json copied(const json& arguments, std::string_view key) {
    return member(arguments, key);
}

std::string_view trimmed(std::string_view text) {
    return base::trim_white_space(text);
}

// Seconds from the settings, held between 1 and max_hook_timeout. Missing, negative, fractional or
// non-numeric values take the default; 0 becomes 1, so that the hook gets some time to run.
std::uint64_t hook_timeout(const json& value) {
    if (!value.is_number_unsigned()) return default_hook_timeout;
    const auto seconds = value.get<std::uint64_t>();
    if (seconds == 0) return 1;
    return std::min(seconds, max_hook_timeout);
}

// Nothing for a file that cannot be opened or is not valid UTF-8; load_hook_settings passes over
// both alike.
std::optional<std::string> read_settings_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

} // namespace

// The switch is shared by the whole process. The tool hooks read it once, at their start, so
// turning it off does not stop a run already under way.
void set_hooks_switch(bool on) {
    (void)device_switches().hooks.exchange(on);
}

bool hooks_enabled() {
    return device_switches().hooks.load();
}

// The program followed by its arguments. The first element is there even when "cmd" is missing or
// no string, as an empty word; arguments that are not strings are left out.
std::vector<std::string> command_words(const json& arguments) {
    std::vector<std::string> words;
    const json& program = member(arguments, "cmd");
    words.push_back(program.is_string() ? program.get<std::string>() : std::string());
    const json& args = member(arguments, "args");
    if (args.is_array())
        for (const auto& element : args)
            if (element.is_string()) words.push_back(element.get<std::string>());
    return words;
}

// An absolute path stays as given; any other is joined to the folder as plain text, so "." and
// ".." remain in it. "src/a.rs" in "/work" gives "/work/src/a.rs", and a missing path gives
// "/work/".
std::string hook_file_path(const json& arguments, const std::filesystem::path& folder) {
    const json& path = member(arguments, "path");
    const std::string given = path.is_string() ? path.get<std::string>() : std::string();
    if (given.starts_with('/')) return base::to_valid_utf8(given);
    std::string joined = folder.native();
    if (!joined.ends_with('/')) joined += '/';
    joined += given;
    return base::to_valid_utf8(joined);
}

// Translates a call into the tool name and input keys that hook settings are written against, such
// as fs_write's "text" into Write's "content". Matchers are tested against the translated name, so
// a renamed tool here changes which hooks run. A tool without a translation keeps its own name and
// arguments.
HookView hook_tool_view(std::string_view tool, const json& arguments,
                        const std::filesystem::path& folder) {
    if (tool == "exec") {
        const json& command = member(arguments, "command");
        std::string text;
        if (command.is_string()) {
            text = command.get<std::string>();
        } else {
            // Words are joined by single spaces with no quoting added: "git" with ["status", "-s"]
            // reads "git status -s".
            auto words = command_words(arguments);
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i > 0) text += ' ';
                text += words[i];
            }
        }
        const json& background = member(arguments, "background");
        return {"Bash", json{{"command", text},
                             {"run_in_background", background.is_boolean() ? background : json(false)}}};
    }
    if (tool == "fs_write")
        return {"Write", json{{"content", copied(arguments, "text")},
                              {"file_path", hook_file_path(arguments, folder)}}};
    if (tool == "fs_read")
        return {"Read", json{{"file_path", hook_file_path(arguments, folder)},
                             {"limit", copied(arguments, "limit")},
                             {"offset", copied(arguments, "offset")}}};
    if (tool == "fs_edit") {
        const json& replace_all = member(arguments, "replace_all");
        return {"Edit", json{{"file_path", hook_file_path(arguments, folder)},
                             {"new_string", copied(arguments, "new_text")},
                             {"old_string", copied(arguments, "old_text")},
                             {"replace_all", replace_all.is_boolean() ? replace_all : json(false)}}};
    }
    if (tool == "fs_list") return {"LS", json{{"path", hook_file_path(arguments, folder)}}};
    if (tool == "fs_search")
        return {"Grep", json{{"path", hook_file_path(arguments, folder)},
                             {"pattern", copied(arguments, "pattern")}}};
    return {std::string(tool), arguments};
}

// Whether an entry's matcher covers the tool. The expression has to match the whole name, so
// "Edit" does not cover "MultiEdit", while "Edit|Write" covers both of its names.
bool hook_matcher_matches(std::string_view matcher, std::string_view tool_name) {
    matcher = trimmed(matcher);
    // "*" is taken here because it does not compile as an expression and would otherwise equal
    // only a tool of that name.
    if (matcher.empty() || matcher == "*") return true;
    RE2::Options options;
    options.set_log_errors(false);
    // The group holds a choice together: without it, "^" would belong to the first alternative
    // alone and "$" to the last.
    const RE2 expression("^(?:" + std::string(matcher) + ")$", options);
    // A matcher that does not compile is compared as a plain name.
    if (!expression.ok()) return tool_name == matcher;
    return RE2::FullMatch(tool_name, expression);
}

// Collects commands from {"hooks": {event: [{"matcher": ..., "hooks": [{"type": "command",
// "command": ..., "timeout": ...}]}]}}, in document order, which is also the order they run in. A
// malformed entry is skipped by itself and the others still count; text that is not JSON gives an
// empty list.
std::vector<HookCommand> hooks_in_settings(std::string_view text, std::string_view event,
                                           std::string_view tool_name) {
    std::vector<HookCommand> hooks;
    auto document = protocol::json::read_text(text);
    if (!document) return hooks;
    const json& entries = member(member(*document, "hooks"), event);
    if (!entries.is_array()) return hooks;
    for (const auto& entry : entries) {
        const json& matcher = member(entry, "matcher");
        // A missing matcher, or one that is no string, reads as empty and so covers every tool.
        if (!hook_matcher_matches(matcher.is_string() ? matcher.get_ref<const std::string&>()
                                                      : std::string_view(),
                                  tool_name))
            continue;
        const json& list = member(entry, "hooks");
        if (!list.is_array()) continue;
        for (const auto& hook : list) {
            const json& type = member(hook, "type");
            // A hook without a type counts as a command; only a different type named outright
            // excludes it.
            if (type.is_string() && type.get_ref<const std::string&>() != "command") continue;
            const json& command = member(hook, "command");
            if (!command.is_string() || trimmed(command.get_ref<const std::string&>()).empty())
                continue;
            hooks.push_back({command.get<std::string>(), hook_timeout(member(hook, "timeout"))});
        }
    }
    return hooks;
}

// The two files add up: hooks of settings.local.json run after those of settings.json and replace
// none of them. A command listed in both is returned twice.
std::vector<HookCommand> load_hook_settings(const std::filesystem::path& folder,
                                            std::string_view event, std::string_view tool_name) {
    std::vector<HookCommand> hooks;
    for (const char* name : {"settings.json", "settings.local.json"}) {
        auto text = read_settings_file(folder / ".claude" / name);
        if (!text) continue;
        auto found = hooks_in_settings(*text, event, tool_name);
        hooks.insert(hooks.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    }
    return hooks;
}

// The JSON a hook reads on stdin. The folder is decoded first because a path may hold bytes that
// are not UTF-8, which JSON text cannot carry.
json hook_payload(std::string_view event, std::string_view tool_name, json tool_input,
                  const std::filesystem::path& folder) {
    return json{{"cwd", base::to_valid_utf8(folder.native())},
                {"hook_event_name", event},
                {"session_id", ""},
                {"tool_input", std::move(tool_input)},
                {"tool_name", tool_name},
                {"transcript_path", ""}};
}

// Trims, then cuts to hook_text_limit bytes. The ellipsis comes on top of the limit, so a cut text
// can be up to three bytes longer.
std::string clip_hook_text(std::string_view text) {
    text = trimmed(text);
    if (text.size() <= hook_text_limit) return std::string(text);
    std::size_t cut = hook_text_limit;
    // text[cut] is the first byte to be dropped. While it continues a character, the cut moves
    // back to that character's start: if a three-byte character begins one byte before the limit,
    // one step back leaves it out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

// Turns a finished hook into a block text, or nothing when the call may go on. Exit code 2 blocks
// whatever was printed; code 0 blocks only if stdout is JSON that says so; other codes and death
// by a signal do not block. Callers must test whether a value is present, not whether it is empty:
// code 2 with no output gives an empty text that still blocks.
std::optional<std::string> read_hook_decision(bool exited_normally, int exit_code,
                                              std::string_view out, std::string_view err) {
    if (!exited_normally) return std::nullopt;
    if (exit_code == 2) return clip_hook_text(trimmed(err).empty() ? out : err);
    if (exit_code != 0) return std::nullopt;
    auto answer = protocol::json::read_text(trimmed(out));
    if (!answer) return std::nullopt;
    const json& specific = member(*answer, "hookSpecificOutput");
    std::string reason;
    if (const json& given = member(*answer, "reason"); given.is_string())
        reason = given.get<std::string>();
    else if (const json& why = member(specific, "permissionDecisionReason"); why.is_string())
        reason = why.get<std::string>();
    // Any one of the three is enough. An absent field reads as null, which equals none of these
    // values, so a missing "continue" is not taken for false.
    const bool blocks = member(*answer, "decision") == "block" ||
                        member(specific, "permissionDecision") == "deny" ||
                        member(*answer, "continue") == false;
    if (!blocks) return std::nullopt;
    // A stopReason comes before the other reasons, whichever field did the blocking.
    if (const json& stop = member(*answer, "stopReason");
        stop.is_string() && !stop.get_ref<const std::string&>().empty())
        return clip_hook_text(stop.get_ref<const std::string&>());
    if (!reason.empty()) return clip_hook_text(reason);
    return clip_hook_text("blocked by a hook");
}

// Puts a command in quotes for a log line, with line breaks and control characters escaped so that
// it stays on one line. The text is made valid UTF-8 before it is walked by code points.
std::string quoted_command(std::string_view command) {
    const std::string text = base::to_valid_utf8(command);
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const base::CodePointAt c = base::code_point_at(text, at);
        const char32_t code = c.code_point;
        switch (code) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code));
                out += escaped;
            } else {
                out.append(text, at, c.length);
            }
        }
        at += c.length;
    }
    out += '"';
    return out;
}

// An exit code comes before a signal; with neither, the status is unknown. Signal 9 gives "signal:
// 9 (SIGKILL)".
std::string exit_status_text(const runtime::ExitStatus& status) {
    if (status.code) return "exit status: " + std::to_string(*status.code);
    if (!status.signal) return "unknown status";
    std::string text = "signal: " + std::to_string(*status.signal);
    // The library returns the name without "SIG", or null for a number it does not know; the
    // number then stands alone.
    if (const char* name = sigabbrev_np(*status.signal)) text += " (SIG" + std::string(name) + ")";
    if (status.core_dumped) text += " (core dumped)";
    return text;
}

// Adds no line break, so `line` must bring its own, as the messages of hook_run do.
void write_hook_log_to_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Prepares the shell call: this process's environment with the project folder added, and the file
// too when the tool input has a string "file_path". The folder goes in as raw bytes, unlike the
// decoded "cwd" of the payload.
runtime::SpawnOptions hook_spawn_options(const HookCommand& hook,
                                         const std::filesystem::path& folder,
                                         const json& payload) {
    runtime::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", hook.command};
    std::optional<std::string> file;
    if (const json& path = member(member(payload, "tool_input"), "file_path"); path.is_string())
        file = path.get<std::string>();
    // Inherited values of the variables set below are dropped first, since a repeated name would
    // leave it to the reader which one counts. An inherited CLAUDE_FILE stays when there is no
    // file to set.
    for (auto& entry : runtime::current_environment()) {
        if (entry.starts_with("CLAUDE_PROJECT_DIR=") || (file && entry.starts_with("CLAUDE_FILE=")))
            continue;
        options.environment.push_back(std::move(entry));
    }
    options.environment.push_back("CLAUDE_PROJECT_DIR=" + folder.native());
    if (file) options.environment.push_back("CLAUDE_FILE=" + *file);
    options.working_directory = folder.native();
    options.stdin_mode = runtime::Stdio::pipe;
    return options;
}

boost::asio::awaitable<void> write_payload(std::optional<runtime::PipeWriter> pipe,
                                           std::string text) {
    if (!pipe) co_return;
    // A hook that exits or closes its input without reading it is its own business.
    (void)co_await pipe->write_all(text);
    // Gives a hook that reads its input to the end that end.
    pipe->close();
}

// Finishes when the payload is written and the process is collected. Of each stream the first 1
// MiB is kept and no tail. `process` is held by reference and must outlive the wait.
boost::asio::awaitable<Result<runtime::CompletedProcess>> run_hook_process(runtime::Process& process,
                                                                           std::string input) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Written while the output is read, so a hook that prints before it reads cannot stall.
    const runtime::OutputLimits limits{hook_output_limit, 0};
    co_return co_await (write_payload(process.take_stdin(), std::move(input)) &&
                        process.collect(limits));
}

} // namespace

// Runs one hook and returns its block text, or nothing. Failing to start, running too long and
// failing to be collected each write a log line and return nothing, so the tool call goes on.
boost::asio::awaitable<std::optional<std::string>> hook_run(HookCommand hook,
                                                            std::filesystem::path folder,
                                                            json payload, HookLog log) {
    const std::string name = quoted_command(hook.command);
    auto executor = co_await boost::asio::this_coro::executor;
    auto process = runtime::Process::spawn(executor, hook_spawn_options(hook, folder, payload));
    if (!process) {
        log("hook: could not start " + name + ": " + process.error().text() + "\n");
        co_return std::nullopt;
    }
    // Kills the hook's process group on every way out from here: normal end, timeout or exception.
    // This also ends background children still in the group. It is declared after `process` and so
    // destroyed before it, while the reference still holds.
    struct GroupKill {
        runtime::Process& process;
        ~GroupKill() { (void)process.kill_group(SIGKILL); }
    } kill_on_exit{*process};

    // One bound for the whole run, the writing of the payload included.
    auto completed = co_await runtime::with_timeout(
        run_hook_process(*process, protocol::json::value_text(payload)),
        std::chrono::seconds(hook.timeout));
    // Two layers are unpacked in turn: the outer one is empty when time ran out, the inner one
    // holds an error from running the process.
    if (!completed) {
        log("hook: " + name + " took over " + std::to_string(hook.timeout) +
            " s and was stopped\n");
        co_return std::nullopt;
    }
    if (!*completed) {
        log("hook: " + name + ": " + (*completed).error().text() + "\n");
        co_return std::nullopt;
    }
    const runtime::CompletedProcess& done = **completed;
    const std::string out = base::to_valid_utf8(done.out.kept());
    const std::string err = base::to_valid_utf8(done.err.kept());
    // A process ended by a signal has no code; the -1 only fills the argument, since the decision
    // returns before looking at it.
    auto block = read_hook_decision(done.status.code.has_value(), done.status.code.value_or(-1),
                                    out, err);
    // Code 2 has already become a block, so this reports the other failures, which would otherwise
    // pass unnoticed.
    if (!block && !done.status.success())
        log("hook: " + name + " failed (" + exit_status_text(done.status) +
            "): " + clip_hook_text(err) + "\n");
    co_return block;
}

namespace {

// Reads the settings afresh for each call, so an edit counts from the next tool call on. File
// reading blocks, hence the pool; the job owns its strings and depends on nothing of the caller.
boost::asio::awaitable<std::vector<HookCommand>> load_hooks(std::filesystem::path folder,
                                                            std::string event,
                                                            std::string tool_name) {
    auto job = [folder = std::move(folder), event = std::move(event),
                tool_name = std::move(tool_name)] {
        return load_hook_settings(folder, event, tool_name);
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

} // namespace

// Runs the hooks in order and fails at the first block, so later hooks do not run. Success means
// that none objected; the arguments themselves are not changed by a hook.
boost::asio::awaitable<Result<void>> pre_tool_hooks(std::filesystem::path folder, std::string tool,
                                                    json arguments, HookLog log) {
    if (!hooks_enabled()) co_return Result<void>{};
    HookView view = hook_tool_view(tool, arguments, folder);
    auto hooks = co_await load_hooks(folder, "PreToolUse", view.tool_name);
    if (hooks.empty()) co_return Result<void>{};
    const json payload = hook_payload("PreToolUse", view.tool_name, std::move(view.tool_input), folder);
    for (auto& hook : hooks) {
        auto block = co_await hook_run(std::move(hook), folder, payload, log);
        if (block) co_return fail("a PreToolUse hook of this project stopped this call: " + *block);
    }
    co_return Result<void>{};
}

// Unlike before the call, a block stops nothing here: the remaining hooks still run, and their
// texts are joined by line breaks for the caller. Nothing is returned when no hook blocked.
boost::asio::awaitable<std::optional<std::string>> post_tool_hooks(std::filesystem::path folder,
                                                                   std::string tool, json arguments,
                                                                   ToolOutcome outcome,
                                                                   HookLog log) {
    if (!hooks_enabled()) co_return std::nullopt;
    HookView view = hook_tool_view(tool, arguments, folder);
    auto hooks = co_await load_hooks(folder, "PostToolUse", view.tool_name);
    if (hooks.empty()) co_return std::nullopt;
    json payload = hook_payload("PostToolUse", view.tool_name, std::move(view.tool_input), folder);
    // A failed call is shown to hooks as {"error": text}, a successful one as its plain result.
    payload["tool_response"] = outcome ? *outcome : json{{"error", reported_text(outcome.error())}};
    std::optional<std::string> joined;
    for (auto& hook : hooks) {
        auto block = co_await hook_run(std::move(hook), folder, payload, log);
        if (!block) continue;
        joined = joined ? *joined + "\n" + *block : *block;
    }
    co_return joined;
}

} // namespace qv::tools
