// Project hooks: the shell commands a project lists under "PreToolUse" and "PostToolUse" in
// ".claude/settings.json" and ".claude/settings.local.json" of the work folder, run around
// every tool call while the hooks switch is on. A PreToolUse hook can stop a call; a
// PostToolUse hook can add a note to its outcome.
//
// Each hook runs as "/bin/sh -c command" in a process group of its own, with the call as JSON
// on its standard input. Its timeout bounds the whole run, the writing of that input
// included, so a hook that never reads cannot hold the call; when the time is up the hook's
// whole group is killed. Log lines go to the program's standard error.
#pragma once

#include "core/tools/tool_context.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

inline constexpr std::uint64_t default_hook_timeout = 60;
inline constexpr std::uint64_t max_hook_timeout = 600;
// Block texts are cut to this many bytes (followed by "…").
inline constexpr std::size_t hook_text_limit = 4000;

void set_hooks_switch(bool on);
[[nodiscard]] bool hooks_enabled();

struct HookCommand {
    std::string command; // as written, not trimmed
    std::uint64_t timeout = default_hook_timeout; // seconds, 1..600

    friend bool operator==(const HookCommand&, const HookCommand&) = default;
};

struct HookView {
    std::string tool_name;
    nlohmann::json tool_input;
};

// The words of a command given as "cmd" and "args": "cmd" (empty when not a text), then each
// text of "args".
[[nodiscard]] std::vector<std::string> command_words(const nlohmann::json& arguments);

// "path" (a text, else empty) as an absolute path: as it is when absolute, else joined to the
// work folder; written as text with U+FFFD for bytes that are not UTF-8.
[[nodiscard]] std::string hook_file_path(const nlohmann::json& arguments,
                                         const std::filesystem::path& folder);

// How a tool call looks to hooks: exec is "Bash", fs_write "Write" and so on, each with its
// own tool_input; other tools keep their name and arguments.
[[nodiscard]] HookView hook_tool_view(std::string_view tool, const nlohmann::json& arguments,
                                      const std::filesystem::path& folder);

// Whether a matcher entry applies to a hook tool name: empty or "*" match all; anything else
// is an anchored regular expression, or, when it does not compile, compared as plain text.
[[nodiscard]] bool hook_matcher_matches(std::string_view matcher, std::string_view tool_name);

// The hooks one settings file lists for `event` and the hook tool name; nothing when the text
// is not JSON.
[[nodiscard]] std::vector<HookCommand> hooks_in_settings(std::string_view text,
                                                         std::string_view event,
                                                         std::string_view tool_name);

// The hooks of both settings files of the work folder, "settings.json" first, read anew.
[[nodiscard]] std::vector<HookCommand> load_hook_settings(const std::filesystem::path& folder,
                                                          std::string_view event,
                                                          std::string_view tool_name);

// {"cwd", "hook_event_name", "session_id", "tool_input", "tool_name", "transcript_path"}.
[[nodiscard]] nlohmann::json hook_payload(std::string_view event, std::string_view tool_name,
                                          nlohmann::json tool_input,
                                          const std::filesystem::path& folder);

// White space trimmed; more than 4000 bytes cut on a character boundary and followed by "…".
[[nodiscard]] std::string clip_hook_text(std::string_view text);

// A hook's answer: exit code 2 blocks with its standard error (or output); exit code 0 blocks
// when its output is JSON saying so; anything else never blocks.
[[nodiscard]] std::optional<std::string> read_hook_decision(bool exited_normally, int exit_code,
                                                            std::string_view out,
                                                            std::string_view err);

// A hook's command in log lines: in double quotes, with escapes for quotes, backslashes and
// control characters.
[[nodiscard]] std::string quoted_command(std::string_view command);
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string exit_status_text(const runtime::ExitStatus& status);

// Where log lines go; standard error unless a test listens.
using HookLog = std::function<void(const std::string& line)>;
void write_hook_log_to_stderr(const std::string& line);

// Runs one hook to its end or its timeout; its block text, if any.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
hook_run(HookCommand hook, std::filesystem::path folder, nlohmann::json payload,
         HookLog log = write_hook_log_to_stderr);

// Nothing when the call may go on, else "a PreToolUse hook of this project stopped this call:
// {}".
[[nodiscard]] boost::asio::awaitable<Result<void>>
pre_tool_hooks(std::filesystem::path folder, std::string tool, nlohmann::json arguments,
               HookLog log = write_hook_log_to_stderr);

// The block texts of the PostToolUse hooks joined with "\n", or nothing.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
post_tool_hooks(std::filesystem::path folder, std::string tool, nlohmann::json arguments,
                ToolOutcome outcome, HookLog log = write_hook_log_to_stderr);

} // namespace qv::tools
