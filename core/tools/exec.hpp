// The command tools: exec (a command in the work folder, in the foreground under a time limit
// or as a background job), job_output and job_kill (the background jobs of jobs.hpp).
//
// A foreground command keeps, per stream, only the head and tail its answer can show and the
// byte count, so a command that prints without end until its time limit costs little memory.
// It runs in a session and process group of its own; a time limit that passes, or the call
// being dropped, kills that whole group. Its standard input is the null device: the program's
// own input carries the owner's answers and the shell's commands, which no command may read.
#pragma once

#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools {

inline constexpr std::size_t default_output_limit = 16'384;
inline constexpr std::size_t min_output_limit = 4'000;
inline constexpr std::size_t max_output_limit = 128'000;
inline constexpr std::uint64_t default_exec_timeout = 120;
inline constexpr std::uint64_t min_request_timeout = 10;
inline constexpr std::uint64_t max_request_timeout = 3'600;

struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// {"/bin/sh", ["-c", command]}
[[nodiscard]] CommandLine sh_command(std::string command);

// A call's command line and the text shown to the owner and kept with a job: a "command"
// text runs through the shell; otherwise "cmd" runs with the texts of "args".
struct CommandCall {
    CommandLine line;
    std::string text;
};
[[nodiscard]] Result<CommandCall> command_from_arguments(const nlohmann::json& arguments);

// "QAVO_EXEC_TIMEOUT" read now: "+"? digits fitting 64 bits, 0 counting as 1; else 120.
[[nodiscard]] std::uint64_t exec_timeout_from_env();
// The request's timeout held to 10..3600, or exec_timeout_from_env().
[[nodiscard]] std::uint64_t foreground_time_limit(std::optional<std::uint64_t> request_timeout);
// "max_output" held to 4000..128000; 16384 when absent.
[[nodiscard]] std::size_t output_limit(const nlohmann::json& arguments);

// The tools, as the executor calls them.
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
exec(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
job_output(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
job_kill(ToolContext context, nlohmann::json arguments, ToolCallOptions options);

} // namespace qv::tools
