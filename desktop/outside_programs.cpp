/*
 * Builds the command rows that start other desktop programs, and the helpers under them. Plain
 * launches go through start_unwaited, which takes its settings from outside_program; the clipboard
 * reader uses the same settings but pipes the output back and waits under a limit. open_in_editor
 * first turns a root and a relative name into one file through an installed look-up, then picks a
 * link, a launcher or xdg-open. The look-up and the clipboard limit are the state shared between
 * calls: a mutex guards the first, the second is atomic.
 */
#include "desktop/outside_programs.hpp"

#include "base/utf8.hpp"
#include "desktop/command_table.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

namespace qv::desktop {

namespace {

// Counts characters, not bytes, and applies to the title and the body separately.
constexpr std::size_t notification_characters = 200;
// The shell runs xclip only when wl-paste exits with an error, which includes not being installed.
// Both error streams are dropped, so a missing tool leaves no trace.
constexpr std::string_view clipboard_line =
    "wl-paste -n 2>/dev/null || xclip -o -selection clipboard 2>/dev/null";
constexpr std::string_view no_jetbrains_ide =
    "no JetBrains IDE found; install its command-line launcher (Tools > Create Command-line "
    "Launcher)";

// Kept as a plain millisecond count; clipboard_code reads it once per call, so a change does not
// affect a read already waiting.
std::atomic<std::chrono::milliseconds::rep> clipboard_limit_ms{5000};

std::mutex lookup_mutex;
FolderLookup folder_lookup;

// Copies the installed function under the lock and calls the copy after releasing it. A slow
// search therefore blocks no other caller, and a look-up that itself calls set_folder_lookup
// cannot deadlock.
std::expected<std::vector<std::string>, std::string> look_up(std::string_view root,
                                                             std::string_view rel) {
    FolderLookup lookup;
    {
        std::lock_guard lock(lookup_mutex);
        lookup = folder_lookup;
    }
    // Calling an empty std::function would throw, so the state before installation becomes an
    // ordinary error text.
    if (!lookup) return std::unexpected("finding files in project folders is not available");
    return lookup(root, rel);
}

// The settings common to every program started here. Output is discarded and errors go to this
// program's own stderr; clipboard_code changes both streams afterwards.
runtime::SpawnOptions outside_program(std::vector<std::string> argv) {
    runtime::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = runtime::environment_without_secrets();
    options.path_search = runtime::PathSearch::on;
    options.stdout_mode = runtime::Stdio::null_device;
    options.stderr_mode = runtime::Stdio::inherit;
    return options;
}

// Success means only that the program was started. What it does later, including a failing exit
// status, is not seen here.
Result<void> start_unwaited(std::vector<std::string> argv) {
    auto started = runtime::start_detached(outside_program(std::move(argv)));
    if (!started) return fail(started.error());
    return {};
}

CommandResult as_command_result(const Result<void>& result) {
    if (!result) return std::unexpected(result.error().message());
    return nullptr;
}

bool is_code_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

// Both ends of the range are accepted: 20 and 256 characters pass, 19 and 257 do not. "#" is not a
// code character, so a second one in the text makes the right half fail.
bool is_code_half(std::string_view half) {
    if (half.size() < 20 || half.size() > 256) return false;
    for (char c : half) {
        if (!is_code_character(c)) return false;
    }
    return true;
}

// A link goes to the opener only as a link: lower-case "https://" first, and no control
// character that could split or bend it on the way.
bool is_openable_link(std::string_view url) {
    if (!url.starts_with("https://")) return false;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative,
    // compare below 0x20, and make every link with non-ASCII text fail.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Text form for links and xdg-open. The JetBrains launchers get the path's native bytes instead.
std::string path_text(const std::filesystem::path& path) {
    std::string text = base::to_valid_utf8(path.native());
    for (auto& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

CommandResult open_in_editor(const std::string& editor, const std::string& root,
                             const std::string& rel, std::optional<std::uint32_t> line) {
    auto matches = look_up(root, rel);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (matches->empty()) {
        return std::unexpected("no file " + rel + " in " + root + " (not in any subfolder either)");
    }
    // An ambiguous name opens nothing; the error lists the candidates so the user can choose, as
    // in "a.cpp is in several places: x/a.cpp, y/a.cpp".
    if (matches->size() > 1) {
        std::string joined;
        for (const auto& match : *matches) joined += (joined.empty() ? "" : ", ") + match;
        return std::unexpected(rel + " is in several places: " + joined);
    }
    // The match has to be relative: joining an absolute path with "/" would discard the root.
    const std::filesystem::path file = std::filesystem::path(root) / matches->front();
    if (editor == "vscode" || editor == "cursor" || editor == "windsurf") {
        return as_command_result(open_with_xdg(editor_link(editor, path_text(file), line)));
    }
    if (editor == "jetbrains") {
        const std::string line_text = std::to_string(line.value_or(1));
        // The first launcher that starts wins, and a failed start just moves on to the next. The
        // error text is reached only after every name has failed.
        for (auto launcher : jetbrains_launchers) {
            if (start_unwaited({std::string(launcher), "--line", line_text, file.native()})) {
                return nullptr;
            }
        }
        return std::unexpected(std::string(no_jetbrains_ide));
    }
    // Any other editor name ends here, with the file's default program; the line number is not
    // passed on.
    return as_command_result(open_with_xdg(path_text(file)));
}

void notify(const std::string& title, const std::string& body) {
    std::string shown_title(base::first_characters(base::to_valid_utf8(title), notification_characters));
    std::string shown_body(base::first_characters(base::to_valid_utf8(body), notification_characters));
    // notify-send reads a leading "-" as an option; "--" keeps such a text a text.
    std::vector<std::string> argv{"notify-send"};
    if (shown_title.starts_with('-') || shown_body.starts_with('-')) argv.emplace_back("--");
    argv.push_back(std::move(shown_title));
    argv.push_back(std::move(shown_body));
    (void)start_unwaited(std::move(argv)); // a missing notify-send is not the page's concern
}

// Every failure, from a missing tool to text that is not a code, gives null rather than an error,
// so the caller cannot tell them apart.
boost::asio::awaitable<CommandResult> clipboard_code() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto options = outside_program({"sh", "-c", std::string(clipboard_line)});
    options.stdout_mode = runtime::Stdio::pipe;
    options.stderr_mode = runtime::Stdio::null_device;
    auto process = runtime::Process::spawn(executor, options);
    if (!process) co_return nullptr;
    // A clipboard owner that never answers keeps the tools waiting: the limit ends them
    // (their whole group is killed with the Process).
    const std::chrono::milliseconds limit(clipboard_limit_ms.load());
    auto collected = co_await runtime::with_timeout(process->collect({.head = 64 * 1024, .tail = 0}),
                                                    limit);
    // The order guards each dereference: first the time limit, then the collecting, then the
    // output. Output that did not fit in the 64 KiB head is rejected rather than judged by its
    // beginning.
    if (!collected || !*collected || !(*collected)->out.is_whole()) co_return nullptr;
    const std::string output = (*collected)->out.head();
    if (!base::is_valid_utf8(output)) co_return nullptr;
    const std::string_view trimmed = base::trim_white_space(output);
    if (!is_sign_in_code(trimmed)) co_return nullptr;
    // Copied because the trimmed view points into the local output.
    co_return std::string(trimmed);
}

} // namespace

std::string escape_url_char(char32_t character) {
    switch (character) {
    case U' ': return "%20";
    case U'#': return "%23";
    case U'%': return "%25";
    case U'?': return "%3F";
    default: {
        std::string text;
        base::append_utf8(text, character);
        return text;
    }
    }
}

std::string escape_url_path(std::string_view text) {
    // The four escaped characters are ASCII, and no byte of a longer UTF-8 sequence is ASCII,
    // so going byte by byte keeps every other character's bytes as they are (invalid ones
    // included).
    std::string escaped;
    // A lower bound only: each escaped character grows from one byte to three, so "a b#c" (5
    // bytes) becomes "a%20b%23c" (9).
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '#' || c == '%' || c == '?') {
            escaped += escape_url_char(static_cast<char32_t>(c));
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::string editor_link(std::string_view editor, std::string_view path_text,
                        std::optional<std::uint32_t> line) {
    std::string path(path_text);
    for (auto& c : path) {
        if (c == '\\') c = '/';
    }
    const std::size_t start = path.find_first_not_of('/');
    // A path that is empty or only slashes has no start; substr would throw on npos, so the rest
    // is empty.
    const std::string rest = start == std::string::npos ? std::string() : path.substr(start);
    std::string link = std::string(editor) + "://file/" + escape_url_path(rest);
    if (line) link += ":" + std::to_string(*line);
    return link;
}

// Splits at the first "#". The halves allow at most 256 + 1 + 256 = 513 bytes, so the 600 limit
// only turns long text away early.
bool is_sign_in_code(std::string_view text) {
    if (text.size() > 600) return false;
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return false;
    return is_code_half(text.substr(0, hash)) && is_code_half(text.substr(hash + 1));
}

// Does not check the target; open_url tests its link before calling this.
Result<void> open_with_xdg(std::string_view target) {
    return start_unwaited({"xdg-open", std::string(target)});
}

// Replaces any earlier look-up. A search already running finishes with the copy it took.
void set_folder_lookup(FolderLookup lookup) {
    std::lock_guard lock(lookup_mutex);
    folder_lookup = std::move(lookup);
}

void set_clipboard_limit_for_tests(std::chrono::milliseconds limit) {
    clipboard_limit_ms.store(limit.count());
}

std::vector<CommandRow> outside_command_rows() {
    std::vector<CommandRow> rows;
    // Replies null even when the notification could not be started.
    rows.push_back(sync_command("notify",
                                std::tuple{args::Text{"title"}, args::Text{"body"}, args::Flag{"sound"}},
                                [](const CommandContext&, std::string title, std::string body,
                                   bool /*sound: accepted, not used*/) -> CommandResult {
                                    notify(title, body);
                                    return nullptr;
                                }));
    rows.push_back(sync_command("open_url", std::tuple{args::Text{"url"}},
                                [](const CommandContext&, std::string url) -> CommandResult {
                                    if (!is_openable_link(url)) {
                                        return std::unexpected("only https links open");
                                    }
                                    return as_command_result(open_with_xdg(url));
                                }));
    rows.push_back(sync_command(
        "open_in_editor",
        std::tuple{args::Text{"editor"}, args::Text{"root"}, args::Text{"rel"},
                   args::OptionalLine{"line"}},
        [](const CommandContext&, std::string editor, std::string root, std::string rel,
           std::optional<std::uint32_t> line) -> CommandResult {
            return open_in_editor(editor, root, rel, line);
        }));
    rows.push_back(sync_command("quit_app", std::tuple{},
                                [](const CommandContext& context) -> CommandResult {
                                    // Ends the program whatever keep-running says.
                                    if (context.application) context.application->request_exit(0);
                                    // The reply is null as well when the context has no
                                    // application and no exit was requested.
                                    return nullptr;
                                }));
    // Off the main thread: the clipboard's owner may take its time, or never answer.
    rows.push_back(async_command("clipboard_code", std::tuple{},
                                 [](CommandContext) { return clipboard_code(); }));
    return rows;
}

} // namespace qv::desktop
