// The one door from the page (and from bridge clients acting as the page) into the shell: a
// command name with a JSON object of named arguments, answered exactly once with a JSON value
// or a rejection.
//
//   qv::desktop::install_command_context({.state = state, .application = app});
//   qv::desktop::dispatch("set_hooks", {{"on", true}},
//                         qv::desktop::Reply([](qv::desktop::Answer answer) { ... }));
//
// Threads: call dispatch() on the main thread, one call at a time. A synchronous command is
// answered on the calling thread before dispatch() returns. An asynchronous command is moved
// into a task on the runtime before any argument is read, and is answered later on the runtime
// thread; a host that must answer on its own thread hops there itself (post_to_ui). The reply
// function therefore must be callable from either thread.
//
// Commands are rows of a table (desktop/command_table.hpp): name, run kind, arguments, body.
// A name that is not in the table is rejected with "Command {} not found".
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

class AppState;

// One native file dialog: open files (several may be chosen), choose one folder, or save one
// file under a suggested name with one file-type filter.
struct FileDialogRequest {
    enum class Kind { open_files, choose_folder, save };
    Kind kind = Kind::open_files;
    std::string suggested_name;   // save only
    std::string filter_label;     // save only, e.g. "Markdown"
    std::string filter_extension; // save only, without the dot, e.g. "md"
};

using FileDialogAnswer = std::expected<std::vector<std::string>, std::string>;
using FileDialogDone = std::function<void(FileDialogAnswer answer)>;

// The running application as some commands need it (dialogs, exit, resource folders). The
// window implements it; a headless host passes none. Commands that need operations add them
// here as virtual functions with a harmless default body, so existing hosts keep compiling.
class ApplicationHandle {
public:
    virtual ~ApplicationHandle() = default;

    // Ends the application with `code` once the current command has answered. Callable from
    // any thread (the window hops to its own).
    virtual void request_exit(int /*code*/) {}

    // The program's resource folder, if it has one.
    virtual std::optional<std::filesystem::path> resource_folder() const { return std::nullopt; }

    // The person's Downloads folder as the desktop's user-dirs setting names it, or the
    // resolver's error text ("unknown path" when none is set).
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> downloads_folder() const;

    // Shows one native file dialog and calls `done` exactly once, from any thread, with the
    // chosen paths (empty when the person cancels) or the text of the dialog's failure. The
    // default answers at once as a cancelled dialog: a host without a window has none to show.
    virtual void show_file_dialog(FileDialogRequest request, FileDialogDone done);
};

// What a command runs against: the shell's state and the application, if any. Copied into the
// task of an asynchronous command.
struct CommandContext {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ApplicationHandle> application;
};

// The one answer of a call: resolved with a value, or rejected with a value (the shell's
// rejections are JSON strings holding the error text).
struct Answer {
    bool ok = true;
    nlohmann::json value;
};

// Answers a call once. Further answers are ignored; a Reply destroyed unanswered rejects with
// "the command ended without an answer", so no caller ever waits forever.
class Reply {
public:
    using Function = std::function<void(Answer answer)>;

    Reply() = default;
    explicit Reply(Function function);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::json value);
    void reject(std::string text);
    void reject_value(nlohmann::json value);

    bool answered() const { return !function_; }

private:
    void answer(Answer answer);
    Function function_;
};

// Sets the context that dispatch() without one uses. Call once at start-up, before the first
// dispatch; the state must exist before any command runs.
void install_command_context(CommandContext context);
[[nodiscard]] const CommandContext& installed_command_context();

// Dispatches one call against `context`. False when the name is not a command: the reply is
// then left unanswered for the caller (the page interface) to reject.
bool invoke_handler(const CommandContext& context, std::string_view command,
                    nlohmann::json arguments, Reply& reply);

// Dispatches one call and answers every call: an unknown name is rejected with
// "Command {} not found".
void dispatch(const CommandContext& context, std::string_view command, nlohmann::json arguments,
              Reply reply);
void dispatch(std::string_view command, nlohmann::json arguments, Reply reply);

// Whether `command` is one of the table's names (exact, case-sensitive).
[[nodiscard]] bool is_command(std::string_view command);

} // namespace qv::desktop
