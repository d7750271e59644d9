#include "desktop/shell_run.hpp"

#include "base/utf8.hpp"
#include "core/session/pairing.hpp"
#include "core/tools/project_folders.hpp"
#include "desktop/command_table.hpp"
#include "desktop/https_get.hpp"
#include "protocol/json_reader.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qv::desktop {

namespace {

std::atomic<std::chrono::milliseconds::rep> shell_limit_ms{120000};

// A JSON fetch is a small document; a larger answer is refused like any other failure.
constexpr std::uint64_t seats_max_bytes = 1 << 20;
constexpr std::chrono::seconds seats_limit{8};

std::string login_shell() {
    const char* shell = std::getenv("SHELL");
    if (shell && *shell && base::is_valid_utf8(shell)) return shell;
    return "/bin/sh";
}

boost::asio::awaitable<CommandResult> run_shell(std::string root, std::string command) {
    auto check = [root] { return tools::check_project_folder(root); };
    std::optional<Result<std::filesystem::path>> folder;
    try {
        folder.emplace(co_await runtime::run_blocking(std::move(check)));
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    }
    if (!*folder) co_return std::unexpected((*folder).error().message());

    runtime::SpawnOptions options;
    options.argv = {login_shell(), "-lc", std::move(command)};
    options.environment = runtime::environment_without_secrets();
    options.working_directory = (*folder)->native();
    options.stdin_mode = runtime::Stdio::null_device;
    auto process = runtime::Process::spawn(co_await boost::asio::this_coro::executor, options);
    if (!process) co_return std::unexpected(process.error().message());

    // Counted from the start of the process; at the limit the Process is dropped, which kills
    // its whole group (the shell and everything it started).
    const std::chrono::milliseconds limit(shell_limit_ms.load());
    auto finished = co_await runtime::with_timeout(process->collect(shell_stream_limits()), limit);
    if (!finished) {
        (void)process->kill_group(SIGKILL);
        co_return std::unexpected("stopped after 2 minutes");
    }
    if (!*finished) co_return std::unexpected((*finished).error().message());
    const auto& completed = **finished;
    nlohmann::json result = nlohmann::json::object();
    result["code"] = completed.status.code ? nlohmann::json(*completed.status.code) : nlohmann::json();
    result["out"] = shell_output_text(completed.out, completed.err);
    co_return result;
}

nlohmann::json fetch_json(const std::string& url) {
    if (!url.starts_with("https://")) return nullptr;
    auto response = https_get_text(url, {.total_limit = seats_limit, .max_body = seats_max_bytes});
    if (!response || response->status < 200 || response->status > 299) return nullptr;
    auto value = protocol::json::read_text(base::to_valid_utf8(response->body));
    if (!value) return nullptr;
    return std::move(*value);
}

boost::asio::awaitable<CommandResult> seats(std::string url) {
    auto fetch = [url] { return fetch_json(url); };
    try {
        co_return co_await runtime::run_blocking(std::move(fetch));
    } catch (const std::exception&) {
        co_return nullptr; // every failure of a fetch answers null
    }
}

CommandResult installer_code(const CommandContext& context) {
    if (!context.application) return nullptr;
    auto folder = context.application->resource_folder();
    if (!folder) return nullptr;
    const auto file = *folder / installer_file_name;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return nullptr;
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) return nullptr;
    const std::string name = text.str();
    if (!base::is_valid_utf8(name)) return nullptr;
    std::error_code ignored;
    std::filesystem::remove(file, ignored); // offered once only
    auto code = session::installer_code_from_name(base::trim_white_space(name));
    if (!code) return nullptr;
    return *code;
}

} // namespace

runtime::OutputLimits shell_stream_limits() {
    // A little over the answer's size: the first bytes of a tail may start inside a character.
    return {.head = 0, .tail = shell_output_bytes + 64};
}

std::string shell_output_text(const runtime::BoundedOutput& out, const runtime::BoundedOutput& err) {
    std::string text = base::to_valid_utf8(out.kept());
    const std::string error_text = base::to_valid_utf8(err.kept());
    if (!base::trim_white_space(error_text).empty()) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text += error_text;
    }
    if (text.size() <= shell_output_bytes) return text;
    std::size_t start = text.size() - shell_output_bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return "\xE2\x80\xA6\n" + text.substr(start);
}

void set_shell_limit_for_tests(std::chrono::milliseconds limit) { shell_limit_ms.store(limit.count()); }

std::vector<CommandRow> shell_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("installer_code", std::tuple{}, installer_code));
    rows.push_back(async_command("seats", std::tuple{args::Text{"url"}},
                                 [](CommandContext, std::string url) { return seats(std::move(url)); }));
    rows.push_back(async_command("run_shell", std::tuple{args::Text{"root"}, args::Text{"command"}},
                                 [](CommandContext, std::string root, std::string command) {
                                     return run_shell(std::move(root), std::move(command));
                                 }));
    return rows;
}

} // namespace qv::desktop
