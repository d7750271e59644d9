/*
 * Looks up a command by name, runs its row and sees that the call gets one answer. dispatch goes
 * through invoke_handler and find_row to invoke_row, which runs the row on the calling thread or
 * spawns its task on the runtime. The Reply travels along by reference and is moved into the task
 * for an asynchronous row. The command table and its index are built on first use and then stay
 * unchanged, while the installed context is shared under a mutex.
 */
#include "desktop/dispatcher.hpp"

#include "runtime/runtime.hpp"
#include "desktop/app_state.hpp"
#include "desktop/command_table.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qv::desktop {

Reply::Reply(Function function) : function_(std::move(function)) {}

// A moved-from std::function need not be empty, so exchange clears it explicitly. The source then
// counts as answered, and its destructor does not reject a call that now belongs to the new Reply.
Reply::Reply(Reply&& other) noexcept : function_(std::exchange(other.function_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    // Without this check, assigning a pending Reply to itself would reject its own call.
    if (this != &other) {
        // Overwriting a pending Reply would lose its call, so that call is rejected first.
        if (function_) answer(Answer{false, "the command ended without an answer"});
        function_ = std::exchange(other.function_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (function_) answer(Answer{false, "the command ended without an answer"});
}

void Reply::resolve(nlohmann::json value) { answer(Answer{true, std::move(value)}); }

void Reply::reject(std::string text) { answer(Answer{false, nlohmann::json(std::move(text))}); }

void Reply::reject_value(nlohmann::json value) { answer(Answer{false, std::move(value)}); }

// The function is taken out before it is called, so a second answer, even one made from inside the
// callback, finds nothing and returns. Exceptions stop here because the destructor and the
// noexcept move assignment come through this method; one escaping from them would end the program.
void Reply::answer(Answer answer) {
    auto function = std::exchange(function_, nullptr);
    if (!function) return;
    try {
        function(std::move(answer));
    } catch (...) {
        // The caller's delivery failed; there is no one left to tell.
    }
}

void answer_with(Reply& reply, CommandResult result) {
    if (result) {
        reply.resolve(std::move(*result));
    } else {
        reply.reject(std::move(result.error()));
    }
}

namespace {

std::mutex context_mutex;
CommandContext installed_context;

// The keys and pointers refer into command_rows(), which holds because that vector is not changed
// after it is built. If two rows share a name, emplace keeps the earlier one.
const std::unordered_map<std::string_view, const CommandRow*>& rows_by_name() {
    static const auto table = [] {
        std::unordered_map<std::string_view, const CommandRow*> by_name;
        for (const auto& row : command_rows()) by_name.emplace(row.name, &row);
        return by_name;
    }();
    return table;
}

const CommandRow* find_row(std::string_view command) {
    const auto& table = rows_by_name();
    auto found = table.find(command);
    return found == table.end() ? nullptr : found->second;
}

} // namespace

const std::vector<CommandRow>& command_rows() {
    // Built once, on the first call; the order of the groups decides which row comes first.
    static const std::vector<CommandRow> rows = [] {
        std::vector<CommandRow> all;
        for (auto group : {session_command_rows, consent_command_rows, switch_command_rows,
                           message_command_rows, bridge_command_rows, outside_command_rows,
                           update_command_rows, shell_command_rows, conversation_command_rows,
                           backup_command_rows, download_command_rows, user_file_command_rows,
                           folder_command_rows, mcp_command_rows}) {
            for (auto& row : group()) all.push_back(std::move(row));
        }
        return all;
    }();
    return rows;
}

void install_command_context(CommandContext context) {
    std::lock_guard lock(context_mutex);
    installed_context = std::move(context);
}

const CommandContext& installed_command_context() {
    std::lock_guard lock(context_mutex);
    return installed_context;
}

void invoke_row(const CommandRow& row, const CommandContext& context, std::string_view command,
                nlohmann::json arguments, Reply& reply) {
    if (row.run == RunKind::at_once) {
        // The reply stays with the caller here, so an exception can still become a rejection. If
        // the row answered before throwing, the reject has no effect.
        try {
            row.at_once(context, command, arguments, reply);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
        return;
    }
    runtime::Runtime* runtime = runtime::Runtime::current();
    if (runtime == nullptr) {
        reply.reject("the asynchronous runtime is not running");
        return;
    }
    // The name is copied and the arguments and reply are moved, since the task may run after the
    // caller's view is gone. The caller's Reply is empty from here on.
    runtime::spawn_reporting(runtime->executor(),
                             row.task(context, std::string(command), std::move(arguments),
                                      std::move(reply)),
                             "command " + std::string(command));
}

bool is_command(std::string_view command) { return find_row(command) != nullptr; }

bool invoke_handler(const CommandContext& context, std::string_view command,
                    nlohmann::json arguments, Reply& reply) {
    const CommandRow* row = find_row(command);
    if (row == nullptr) return false;
    invoke_row(*row, context, command, std::move(arguments), reply);
    return true;
}

void dispatch(const CommandContext& context, std::string_view command, nlohmann::json arguments,
              Reply reply) {
    // On false the reply has not been touched, so it can still be rejected here; on true it may
    // already have moved into a task.
    if (!invoke_handler(context, command, std::move(arguments), reply)) {
        reply.reject("Command " + std::string(command) + " not found");
    }
}

void dispatch(std::string_view command, nlohmann::json arguments, Reply reply) {
    CommandContext context;
    {
        // The context is copied and the lock released before the command runs; a command that
        // reads the installed context would otherwise lock the same non-recursive mutex twice.
        std::lock_guard lock(context_mutex);
        context = installed_context;
    }
    dispatch(context, command, std::move(arguments), std::move(reply));
}

} // namespace qv::desktop
