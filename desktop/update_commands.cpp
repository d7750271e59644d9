#include "desktop/update_commands.hpp"

#include "base/utf8.hpp"
#include "core/session/self_update.hpp"
#include "core/session/update_notice.hpp"
#include "base/os_error.hpp"
#include "desktop/command_table.hpp"
#include "desktop/https_get.hpp"
#include "runtime/blocking.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace qv::desktop {

namespace {

constexpr std::chrono::seconds download_limit{600};

// One apply at a time: a second one would race the first for the program's end.
std::atomic<bool> applying{false};

std::filesystem::path temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

// A fresh folder only this user can enter, named after the release: no one else can put or
// swap a file in it between the check and the copy.
Result<std::filesystem::path> make_download_folder(const std::string& version) {
    std::string name = "qv-update-" + version + "-XXXXXX";
    for (auto& c : name) {
        if (c == '/') c = '_';
    }
    std::string pattern = (temporary_folder() / name).native();
    // Like every step's failure here, the system's text alone.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(base::os_error_text(errno));
    return std::filesystem::path(pattern);
}

// Downloads into a new file of `folder`; the body is written as it arrives.
Result<std::filesystem::path> download(const std::string& url, const std::filesystem::path& folder) {
    const auto file = folder / download_file_name(url);
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return fail(base::os_error_text(errno));
    int write_error = 0;
    auto fetched = https_get(url, {.total_limit = download_limit, .max_body = std::nullopt},
                             [&](std::string_view piece) {
                                 while (!piece.empty()) {
                                     const ssize_t wrote = ::write(descriptor, piece.data(), piece.size());
                                     if (wrote < 0) {
                                         if (errno == EINTR) continue;
                                         write_error = errno;
                                         return false;
                                     }
                                     piece.remove_prefix(static_cast<std::size_t>(wrote));
                                 }
                                 return true;
                             });
    if (::close(descriptor) != 0 && fetched && write_error == 0) write_error = errno;
    if (!fetched || write_error != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored); // nothing half-downloaded is left behind
        if (write_error != 0) return fail(base::os_error_text(write_error));
        return fail(fetched.error());
    }
    return file;
}

struct Prepared {
    std::filesystem::path file;
};

Result<Prepared> download_and_check(const session::Manifest& manifest, const std::string& url) {
    auto folder = make_download_folder(manifest.version);
    if (!folder) return fail(folder.error());
    auto file = download(url, *folder);
    if (!file) return fail(file.error());
    if (auto checked = session::verify_update_file(*file, manifest); !checked) return fail(checked.error());
    if (auto started = session::self_update_appimage(*file); !started) return fail(started.error());
    return Prepared{*file};
}

boost::asio::awaitable<CommandResult> apply_update(CommandContext context) {
    auto manifest = session::kept_manifest();
    if (!manifest) co_return std::unexpected("no verified update");
    auto artifact = session::pick_artifact(*manifest);
    if (!artifact) co_return std::unexpected("the release has no build for " + session::platform_key());
    if (!artifact->url.starts_with("https://")) {
        co_return std::unexpected("updates are only fetched over HTTPS");
    }
    if (applying.exchange(true)) co_return std::unexpected(std::string(update_in_progress));
    auto job = [manifest = *manifest, url = artifact->url] { return download_and_check(manifest, url); };
    std::optional<Result<Prepared>> prepared;
    try {
        prepared.emplace(co_await runtime::run_blocking(std::move(job)));
    } catch (const std::exception& error) {
        applying.store(false);
        co_return std::unexpected(std::string(error.what()));
    }
    if (!*prepared) {
        applying.store(false);
        co_return std::unexpected((*prepared).error().message());
    }
    // The replacement waits for this program to end; `applying` stays set until it does.
    if (context.application) context.application->request_exit(0);
    co_return nullptr;
}

CommandResult verify_download(const std::string& path) {
    const std::string trimmed(base::trim_white_space(path));
    auto manifest = session::check_downloaded_update(trimmed);
    if (!manifest) return std::unexpected(manifest.error().message());
    return "OK \xE2\x80\x94 this file is the signed " + manifest->version +
           " build for this computer. Install it yourself.";
}

} // namespace

std::string download_file_name(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (last.empty() || last.find("..") != std::string_view::npos) return "update.bin";
    return std::string(last);
}

void allow_another_update_for_tests() { applying.store(false); }

std::vector<CommandRow> update_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("verify_download", std::tuple{args::Text{"path"}},
                                [](const CommandContext&, std::string path) -> CommandResult {
                                    return verify_download(path);
                                }));
    rows.push_back(async_command("apply_update", std::tuple{},
                                 [](CommandContext context) { return apply_update(std::move(context)); }));
    return rows;
}

} // namespace qv::desktop
