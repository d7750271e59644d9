/*
 * Turns a tool call's arguments into a child process and its output into a JSON answer. exec works
 * in a fixed order: parse the command, ask consent, check that the call is still wanted, choose
 * the sandbox, then spawn. A foreground command is awaited under a time limit and its group killed
 * if it does not finish; a background one is handed to the job table, where job_output and
 * job_kill reach it by number. The job table is the state these calls share.
 */
#include "core/tools/exec.hpp"

#include "core/tools/head_tail.hpp"
#include "core/tools/jobs.hpp"
#include "core/tools/network_switch.hpp"
#include "base/os_error.hpp"
#include "core/tools/sandbox.hpp"
#include "core/tools/tool_arguments.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>

namespace qv::tools {

namespace {

using nlohmann::json;

constexpr std::string_view network_refusal =
    "network is switched off for commands and this machine has no sandbox to enforce it, so "
    "commands are disabled; file tools still work";

// Kills the command's whole group unless the command ended by itself: a time limit that
// passed, a dropped call or a failed collection all leave through here.
class GroupKiller {
public:
    // Keeps a reference, so the process must be declared before the killer and thus be destroyed
    // after it.
    explicit GroupKiller(runtime::Process& process) : process_(process) {}
    // A copy would carry its own armed flag and kill the group even after the original was
    // disarmed.
    GroupKiller(const GroupKiller&) = delete;
    GroupKiller& operator=(const GroupKiller&) = delete;
    ~GroupKiller() {
        if (armed_) (void)process_.kill_group(SIGKILL);
    }
    void disarm() { armed_ = false; }

private:
    runtime::Process& process_;
    // Armed from the start, so each way out before disarm() kills the group, including destruction
    // of a suspended coroutine.
    bool armed_ = true;
};

// A failure to start: the system's own words when the system refused.
Error start_failure(const Error& error, int os_error) {
    // Zero means no system error was reported, and then the spawn error's own text is kept.
    if (os_error != 0) return Error(base::os_error_text(os_error));
    return error;
}

runtime::SpawnOptions spawn_options(const SandboxedCommand& command,
                                    const std::filesystem::path& folder) {
    runtime::SpawnOptions options;
    options.argv.reserve(command.args.size() + 1);
    // The program is also its own first argument, as programs expect; the real arguments follow.
    options.argv.push_back(command.program);
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    options.environment = scrub_child_env(runtime::current_environment());
    options.working_directory = folder.native();
    // A command that reads its input gets end of file at once instead of waiting for someone to
    // type.
    options.stdin_mode = runtime::Stdio::null_device;
    options.stdout_mode = runtime::Stdio::pipe;
    options.stderr_mode = runtime::Stdio::pipe;
    // A program without a slash is looked up on PATH; a path is taken as it is.
    options.path_search = runtime::PathSearch::on;
    // A session of its own gives the command its own process group, so kill_group reaches the
    // children it started without hitting this process.
    options.session = runtime::Session::separate;
    return options;
}

boost::asio::awaitable<ToolOutcome> run_foreground(runtime::SpawnOptions options, bool sandboxed,
                                                   std::uint64_t seconds, std::size_t limit) {
    int os_error = 0;
    auto executor = co_await boost::asio::this_coro::executor;
    auto process = runtime::Process::spawn(executor, options, &os_error);
    if (!process) co_return fail(start_failure(process.error(), os_error));
    GroupKiller killer(*process);

    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // an error when collecting the output failed.
    auto completed = co_await runtime::with_timeout(process->collect(head_tail_limits(limit)),
                                                    std::chrono::seconds(seconds));
    if (!completed) {
        // A timeout is answered as a result, not a failure, and carries no stdout or stderr. The
        // killer is still armed here and ends the group on return.
        co_return json{{"code", nullptr},
                       {"error", "killed after " + std::to_string(seconds) +
                                     "s; run long jobs with background: true and check them "
                                     "with job_output"},
                       {"sandboxed", sandboxed},
                       {"timed_out", true}};
    }
    if (!*completed) co_return fail(Error(completed->error().text()));
    killer.disarm();
    const runtime::CompletedProcess& done = **completed;
    // The limit applies to each stream separately, so an answer can hold about twice that much
    // output.
    const CutText out = head_tail_text(done.out, limit);
    const CutText err = head_tail_text(done.err, limit);
    // Null when the status holds no exit code, so it must not be read as success.
    json answer{{"code", done.status.code ? json(*done.status.code) : json(nullptr)},
                {"sandboxed", sandboxed},
                {"stderr", err.text},
                {"stdout", out.text}};
    if (out.truncated || err.truncated) answer["truncated"] = true;
    co_return answer;
}

boost::asio::awaitable<ToolOutcome> run_background(runtime::SpawnOptions options, bool sandboxed,
                                                   std::string command_text) {
    int os_error = 0;
    auto executor = co_await boost::asio::this_coro::executor;
    auto process = runtime::Process::spawn(executor, options, &os_error);
    if (!process) co_return fail(start_failure(process.error(), os_error));
    // Ownership moves to the job table and no GroupKiller is set up, so the command can outlive
    // this call. No time limit is applied here either.
    co_return co_await job_table().start(std::move(*process), std::move(command_text), sandboxed);
}

} // namespace

CommandLine sh_command(std::string command) {
    // The whole text is one argument to -c, so the shell interprets pipes and quotes: "ls | wc"
    // runs both programs.
    return {"/bin/sh", {"-c", std::move(command)}};
}

Result<CommandCall> command_from_arguments(const json& arguments) {
    if (auto command = arg_optional_str(arguments, "command")) {
        // Copied before the move below empties the original; this text is what the consent
        // question shows.
        std::string text = *command;
        return CommandCall{sh_command(std::move(*command)), std::move(text)};
    }
    auto program = arg_str(arguments, "cmd");
    if (!program) return fail(program.error());
    CommandCall call;
    call.text = *program;
    call.line.program = std::move(*program);
    if (arguments.is_object()) {
        // These arguments reach the program as they are, without a shell. Elements that are not
        // strings are skipped: cmd "head" with ["-n", 5, "a"] runs head with "-n" and "a", and the
        // text reads "head -n a".
        auto args = arguments.find("args");
        if (args != arguments.end() && args->is_array()) {
            for (const auto& element : *args) {
                if (!element.is_string()) continue;
                call.line.args.push_back(element.get<std::string>());
                call.text += ' ';
                call.text += call.line.args.back();
            }
        }
    }
    return call;
}

std::uint64_t exec_timeout_from_env() {
    const char* value = std::getenv("QAVO_EXEC_TIMEOUT");
    if (value == nullptr) return default_exec_timeout;
    std::string_view text(value);
    // from_chars does not accept a plus sign, so one is removed first: "+30" gives 30, while
    // "++30", "-5" and "30s" fail the digit check and give the default.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
        return default_exec_timeout;
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Digits alone can still be too large for 64 bits; that also gives the default.
    if (error != std::errc() || end != text.data() + text.size()) return default_exec_timeout;
    // Zero would expire at once, so it becomes one second. No upper bound is applied to the
    // environment's value.
    return seconds == 0 ? 1 : seconds;
}

// Only a limit from the request is clamped; without one, the environment's value or the default is
// used as it stands.
std::uint64_t foreground_time_limit(std::optional<std::uint64_t> request_timeout) {
    if (request_timeout)
        return std::clamp(*request_timeout, min_request_timeout, max_request_timeout);
    return exec_timeout_from_env();
}

std::size_t output_limit(const json& arguments) {
    auto given = arg_u64(arguments, "max_output");
    if (!given) return default_output_limit;
    // Clamped as a 64-bit number before the conversion, so a huge request cannot wrap to a small
    // size.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*given, min_output_limit,
                                                              max_output_limit));
}

boost::asio::awaitable<ToolOutcome> exec(ToolContext context, json arguments,
                                         ToolCallOptions options) {
    auto call = command_from_arguments(arguments);
    if (!call) co_return fail(call.error());
    auto allowed = co_await ask_consent(context.consent, "exec", call->text);
    if (!allowed) co_return fail(allowed.error());
    // The question may stay open for long, and the call can be dropped meanwhile; checking here
    // keeps a command nobody waits for from starting.
    if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state))
        co_return fail("stopped by the user");

    // Only full access with the network on skips the sandbox. Every other case asks for one, but
    // sandbox_command may still return a command marked as not sandboxed.
    SandboxedCommand command =
        options.access == access_full && network_allowed()
            ? run_unsandboxed(std::move(call->line.program), std::move(call->line.args))
            : sandbox_command(context.root, std::move(call->line.program),
                              std::move(call->line.args));
    // With the network on, such a command runs and reports "sandboxed": false; with it off,
    // nothing could hold the command back, so it is refused.
    if (!command.sandboxed && !network_allowed()) co_return fail(std::string(network_refusal));

    runtime::SpawnOptions spawn = spawn_options(command, context.root);
    // Decided before the time limit and output limit are read, so neither request setting affects
    // a background start.
    if (arg_bool(arguments, "background"))
        co_return co_await run_background(std::move(spawn), command.sandboxed,
                                          std::move(call->text));
    const std::uint64_t seconds = foreground_time_limit(options.timeout);
    co_return co_await run_foreground(std::move(spawn), command.sandboxed, seconds,
                                      output_limit(arguments));
}

// Context and options are unused: reading a job needs no consent and does not depend on the access
// level. The output limit follows the same rule as for exec.
boost::asio::awaitable<ToolOutcome> job_output(ToolContext, json arguments, ToolCallOptions) {
    auto number = arg_u64(arguments, "job");
    if (!number) co_return fail("missing job");
    co_return co_await job_table().output(static_cast<std::uint32_t>(*number),
                                          output_limit(arguments), arg_bool(arguments, "forget"));
}

// Like job_output, finds the job by number alone, and a missing number is refused before the table
// is asked.
boost::asio::awaitable<ToolOutcome> job_kill(ToolContext, json arguments, ToolCallOptions) {
    auto number = arg_u64(arguments, "job");
    if (!number) co_return fail("missing job");
    co_return co_await job_table().kill(static_cast<std::uint32_t>(*number));
}

} // namespace qv::tools
