// Files the person chose on this computer: file_stat and file_read serve only paths that were
// dropped on the window or picked in the open dialog (remembered_paths), so neither the page nor
// a bridge client acting as the page can read any other file; read_attachment reads one image;
// pick_files, pick_folder and save_text show the native dialogs.
//
// GTK is not thread-safe, so the dialogs are shown by the application handle on the GTK main
// loop while the command's task waits for the answer; no pool thread ever touches GTK. A host
// without a window answers every dialog as cancelled.
#include "desktop/command_table.hpp"
#include "desktop/file_parts.hpp"
#include "desktop/remembered_paths.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::desktop {

void ApplicationHandle::show_file_dialog(FileDialogRequest, FileDialogDone done) {
    done(std::vector<std::string>{});
}

namespace {

constexpr std::uint64_t max_attachment_bytes = 5'242'880;

// An open, read-only handle of a regular file that the person handed to this program.
FileResult<OwnedFd> check_user_file(std::string_view path) {
    if (!remembered_paths().contains(path))
        return std::unexpected(std::string("this file was not dropped or chosen here"));
    // O_NOFOLLOW: a symbolic link put in the remembered file's place cannot send the read
    // elsewhere. O_NONBLOCK: a FIFO put there cannot hang the window thread in open().
    auto file = open_file(std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return file;
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("a folder cannot be sent; compress it first"));
    return file;
}

// The last component of the path as given ("" for the root or a path ending in "..").
std::string last_component(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (name == ".." || name == "/" || name == ".") return {};
    return base::to_valid_utf8(name);
}

CommandResult file_stat(std::string_view path) {
    auto file = check_user_file(path);
    if (!file) return std::unexpected(file.error());
    auto size = file_size(file->get());
    if (!size) return std::unexpected(size.error());
    return nlohmann::json{{"name", last_component(path)}, {"size", *size}};
}

CommandResult file_read(std::string_view path, std::uint64_t offset, std::uint64_t length) {
    auto file = check_user_file(path);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_range(file->get(), offset, std::min<std::uint64_t>(length, max_part_bytes));
    if (!bytes) return std::unexpected(bytes.error());
    return base::encode_base64(*bytes);
}

// The media type of an image by its extension, or nothing.
std::optional<std::string> image_media_type(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(name.substr(dot + 1));
    if (!base::is_valid_utf8(extension)) return std::nullopt;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "png") return "image/png";
    if (extension == "webp") return "image/webp";
    if (extension == "gif") return "image/gif";
    return std::nullopt;
}

// The whole file, or "larger than 5 MB"; reads at most one byte past the limit, so a huge file
// costs no more memory than an accepted one.
FileResult<std::string> read_image(const std::string& path) {
    auto file = open_file(path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_range(file->get(), 0, max_attachment_bytes + 1);
    if (!bytes) return bytes;
    if (bytes->size() > max_attachment_bytes) return std::unexpected(std::string("larger than 5 MB"));
    return bytes;
}

boost::asio::awaitable<CommandResult> read_attachment(std::string path) {
    auto media_type = image_media_type(path);
    if (!media_type) co_return std::unexpected(std::string("not an image"));
    FileResult<std::string> bytes = std::unexpected(std::string("background task failed"));
    try {
        auto job = [path] { return read_image(path); };
        bytes = co_await runtime::run_blocking(std::move(job));
    } catch (...) {
        bytes = std::unexpected(std::string("background task failed"));
    }
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return nlohmann::json{{"media_type", *media_type}, {"data", base::encode_base64(*bytes)}};
}

// Shows the dialog through the application (a cancelled one without it) and waits for it.
boost::asio::awaitable<FileDialogAnswer> ask_dialog(const CommandContext& context,
                                                    FileDialogRequest request) {
    if (!context.application) co_return std::vector<std::string>{};
    auto [sender, receiver] = runtime::make_oneshot<FileDialogAnswer>();
    auto shared_sender = std::make_shared<runtime::OneShotSender<FileDialogAnswer>>(std::move(sender));
    context.application->show_file_dialog(std::move(request), [shared_sender](FileDialogAnswer answer) {
        (void)shared_sender->send(std::move(answer));
    });
    auto received = co_await receiver.receive();
    if (!received) co_return std::unexpected(std::string("background task failed"));
    co_return std::move(*received);
}

std::vector<std::string> shown_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> shown;
    for (const auto& path : paths) shown.push_back(base::to_valid_utf8(path));
    return shown;
}

boost::asio::awaitable<CommandResult> pick_files(CommandContext context) {
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::open_files;
    auto answer = co_await ask_dialog(context, std::move(request));
    // A failed dialog counts as a cancel.
    std::vector<std::string> paths = answer ? std::move(*answer) : std::vector<std::string>{};
    remembered_paths().add(paths);
    co_return nlohmann::json(shown_paths(paths));
}

boost::asio::awaitable<CommandResult> pick_folder(CommandContext context) {
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::choose_folder;
    auto answer = co_await ask_dialog(context, std::move(request));
    if (!answer || answer->empty()) co_return nullptr;
    co_return base::to_valid_utf8(answer->front());
}

FileResult<void> write_text_file(const std::string& path, const std::string& text) {
    auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return std::unexpected(file.error());
    return write_all(file->get(), text.data(), text.size());
}

boost::asio::awaitable<CommandResult> save_text(CommandContext context, std::string name,
                                                std::string text) {
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::save;
    const bool html = name.ends_with(".html");
    request.filter_label = html ? "HTML" : "Markdown";
    request.filter_extension = html ? "html" : "md";
    request.suggested_name = std::move(name);
    auto answer = co_await ask_dialog(context, std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->empty()) co_return nullptr;
    std::string path = answer->front();
    FileResult<void> written = std::unexpected(std::string("background task failed"));
    try {
        auto job = [path, text = std::move(text)] { return write_text_file(path, text); };
        written = co_await runtime::run_blocking(std::move(job));
    } catch (...) {
    }
    if (!written) co_return std::unexpected(written.error());
    co_return base::to_valid_utf8(path);
}

} // namespace

std::vector<CommandRow> user_file_command_rows() {
    using args::Count;
    using args::Text;
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("file_stat", std::tuple{Text{"path"}},
                                [](const CommandContext&, std::string path) { return file_stat(path); }));
    rows.push_back(sync_command(
        "file_read", std::tuple{Text{"path"}, Count{"offset"}, Count{"len"}},
        [](const CommandContext&, std::string path, std::uint64_t offset, std::uint64_t length) {
            return file_read(path, offset, length);
        }));
    rows.push_back(async_command("read_attachment", std::tuple{Text{"path"}},
                                 [](const CommandContext&, std::string path) {
                                     return read_attachment(std::move(path));
                                 }));
    rows.push_back(async_command("pick_files", std::tuple{}, [](const CommandContext& context) {
        return pick_files(context);
    }));
    rows.push_back(async_command("pick_folder", std::tuple{}, [](const CommandContext& context) {
        return pick_folder(context);
    }));
    rows.push_back(async_command("save_text", std::tuple{Text{"name"}, Text{"text"}},
                                 [](const CommandContext& context, std::string name, std::string text) {
                                     return save_text(context, std::move(name), std::move(text));
                                 }));
    return rows;
}

} // namespace qv::desktop
