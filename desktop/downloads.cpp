// The download commands and the two process-wide records they keep: the table of open
// downloads (at most eight) and the set of files finished in this run, which alone
// download_show opens.
#include "desktop/downloads.hpp"

#include "desktop/command_table.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/file_parts.hpp"

#include "base/utf8.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::desktop {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> ApplicationHandle::downloads_folder() const {
    // GLib reads the desktop's user-dirs setting (XDG_DOWNLOAD_DIR) and knows no folder when
    // the setting names none.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder == nullptr || *folder == '\0') return std::unexpected(std::string("unknown path"));
    return fs::path(folder);
}

namespace {

// Characters (as code points) of a UTF-8 text, each with its bytes.
struct Character {
    char32_t code_point;
    std::string_view bytes;
};

std::vector<Character> characters_of(std::string_view text) {
    std::vector<Character> characters;
    for (std::size_t at = 0; at < text.size();) {
        const auto read = base::code_point_at(text, at);
        characters.push_back({read.code_point, text.substr(at, read.length)});
        at += read.length;
    }
    return characters;
}

std::string joined(const std::vector<Character>& characters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < characters.size(); ++i) text += characters[i].bytes;
    return text;
}

bool is_replaced(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' ||
           c == '"' || c == '|' || c == '?' || c == '*';
}

bool is_reserved_device(std::string_view stem) {
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

} // namespace

std::string safe_download_name(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string cleaned;
    for (const auto& character : characters_of(name))
        cleaned += is_replaced(character.code_point) ? std::string_view("_") : character.bytes;
    std::string_view rest = base::trim_white_space(cleaned);
    while (rest.starts_with('.')) rest.remove_prefix(1);
    while (rest.ends_with('.') || rest.ends_with(' ')) rest.remove_suffix(1);
    if (rest.empty()) return "file";
    std::string safe(rest);
    if (is_reserved_device(std::string_view(safe).substr(0, safe.find('.')))) safe = "file-" + safe;

    constexpr std::size_t limit = 150;
    const auto characters = characters_of(safe);
    if (characters.size() > limit) {
        std::size_t ending = 0; // characters from the last "." to the end
        for (std::size_t i = characters.size(); i-- > 0;) {
            if (characters[i].code_point == '.') {
                ending = characters.size() - i;
                break;
            }
        }
        if (ending > 12) ending = 0;
        safe = joined(characters, 0, limit - ending) +
               joined(characters, characters.size() - ending, characters.size());
    }
    return safe;
}

std::string unique_download_name(std::string_view safe_name, unsigned n) {
    if (n == 0) return std::string(safe_name);
    const std::size_t dot = safe_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 &&
        base::count_characters(safe_name.substr(dot + 1)) <= 12) {
        return std::string(safe_name.substr(0, dot)) + " (" + std::to_string(n) + ")." +
               std::string(safe_name.substr(dot + 1));
    }
    return std::string(safe_name) + " (" + std::to_string(n) + ")";
}

namespace {

constexpr unsigned name_attempts = 1000;
// How long a file manager may take to answer before the folder is opened another way; one that
// D-Bus has to start first takes a moment.
constexpr std::chrono::milliseconds file_manager_limit{10000};

struct OpenDownload {
    fs::path staging;
    fs::path folder;
    std::string safe_name;
    OwnedFd file;
};

std::mutex table_mutex;
std::map<std::string, OpenDownload, std::less<>>& download_table() {
    static std::map<std::string, OpenDownload, std::less<>> table;
    return table;
}

std::mutex downloaded_mutex;
std::set<std::string, std::less<>>& downloaded_set() {
    static std::set<std::string, std::less<>> set;
    return set;
}

FileResult<fs::path> resolve_downloads_folder(const CommandContext& context) {
    if (context.application) return context.application->downloads_folder();
    // A host without a window still resolves the folder the desktop setting names.
    return ApplicationHandle().downloads_folder();
}

CommandResult download_begin(const CommandContext& context, std::string id, std::string_view name) {
    auto folder = resolve_downloads_folder(context);
    if (!folder) return std::unexpected(folder.error());
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(system_error_text(error.value()));
    std::string safe = safe_download_name(name);

    std::lock_guard lock(table_mutex);
    auto& table = download_table();
    if (table.size() >= max_open_downloads)
        return std::unexpected(std::string("too many downloads at once"));
    for (unsigned n = 0; n < name_attempts; ++n) {
        fs::path staging = *folder / ("." + unique_download_name(safe, n) + ".qvpart");
        auto file = open_file(staging, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!file) {
            if (errno == EEXIST) continue;
            return std::unexpected(file.error());
        }
        // A repeated id replaces the old entry, whose staging file stays on disk.
        table.insert_or_assign(std::move(id), OpenDownload{std::move(staging), *folder,
                                                           std::move(safe), std::move(*file)});
        return nullptr;
    }
    return std::unexpected(std::string("no free name in the Downloads folder"));
}

CommandResult download_write(std::string_view id, std::string_view data) {
    auto part = decode_part(data);
    if (!part) return std::unexpected(part.error());
    if (part->size() > max_part_bytes) return std::unexpected(std::string("a part is at most 1 MB"));
    std::lock_guard lock(table_mutex);
    auto& table = download_table();
    auto found = table.find(id);
    if (found == table.end()) return std::unexpected(std::string("this download is not known here"));
    const int fd = found->second.file.get();
    if (auto written = write_all(fd, part->data(), part->size()); !written)
        return std::unexpected(written.error());
    auto size = file_size(fd);
    if (!size) return std::unexpected(size.error());
    return *size;
}

// Gives the staging file `final_path` unless something is there; the error number otherwise.
std::expected<void, int> claim_name(const fs::path& staging, const fs::path& final_path) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    if (::link(staging.c_str(), final_path.c_str()) != 0) return std::unexpected(errno);
    (void)::unlink(staging.c_str());
    return {};
}

CommandResult download_end(std::string_view id, bool ok) {
    OpenDownload download;
    {
        std::lock_guard lock(table_mutex);
        auto& table = download_table();
        auto found = table.find(id);
        if (found == table.end())
            return std::unexpected(std::string("this download is not known here"));
        download = std::move(found->second);
        table.erase(found);
    }
    if (!ok) {
        (void)::unlink(download.staging.c_str());
        return std::string();
    }
    if (::fsync(download.file.get()) != 0) {
        std::string text = system_error_text(errno);
        (void)::unlink(download.staging.c_str());
        return std::unexpected(text);
    }
    // The staging file takes the first free name without ever replacing a file that is there,
    // even one that appeared while the download was open: a rename that refuses an existing
    // name, or, on a file system without that rename, a hard link (which never replaces either).
    for (unsigned n = 0; n < name_attempts; ++n) {
        fs::path final_path = download.folder / unique_download_name(download.safe_name, n);
        if (auto claimed = claim_name(download.staging, final_path); !claimed) {
            if (claimed.error() == EEXIST) continue;
            std::string text = system_error_text(claimed.error());
            (void)::unlink(download.staging.c_str());
            return std::unexpected(text);
        }
        sync_parent_folder(final_path);
        std::string path = final_path.native();
        {
            std::lock_guard lock(downloaded_mutex);
            downloaded_set().insert(path);
        }
        return base::to_valid_utf8(path);
    }
    (void)::unlink(download.staging.c_str());
    return std::unexpected(std::string("no free name in the Downloads folder"));
}

// Opens the folder with xdg-open; not waited for by the command. A task only reaps it when it
// ends, so it is neither killed with its handle nor left a zombie.
void open_folder(const fs::path& folder) {
    runtime::Runtime* runtime = runtime::Runtime::current();
    if (runtime == nullptr) return;
    runtime::SpawnOptions options;
    options.argv = {"xdg-open", folder.native()};
    options.environment = runtime::current_environment();
    options.stdout_mode = runtime::Stdio::inherit;
    options.stderr_mode = runtime::Stdio::inherit;
    options.path_search = runtime::PathSearch::on;
    auto child = runtime::Process::spawn(runtime->executor(), options);
    if (!child) return; // no xdg-open: nothing more this computer offers
    auto reap = [](runtime::Process process) -> boost::asio::awaitable<void> {
        (void)co_await process.wait();
    };
    runtime::spawn_reporting(runtime->executor(), reap(std::move(*child)), "xdg-open");
}

boost::asio::awaitable<void> show_download(fs::path file) {
    // The file manager selects the file in its folder; where none offers that, the folder is
    // opened. The D-Bus call blocks, so it waits on the pool; the page does not wait for it.
    auto ask = [file] { return show_in_file_manager(file, file_manager_limit); };
    const bool shown = co_await runtime::run_blocking(std::move(ask));
    if (shown) co_return;
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = file;
    open_folder(folder);
}

CommandResult download_show(std::string_view path) {
    {
        std::lock_guard lock(downloaded_mutex);
        if (!downloaded_set().contains(path))
            return std::unexpected(std::string("this file was not downloaded here"));
    }
    runtime::Runtime* runtime = runtime::Runtime::current();
    if (runtime == nullptr) return std::unexpected(std::string("the asynchronous runtime is not running"));
    runtime::spawn_reporting(runtime->executor(), show_download(fs::path(std::string(path))),
                             "download_show");
    return nullptr;
}

} // namespace

std::vector<CommandRow> download_command_rows() {
    using args::Flag;
    using args::Text;
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("download_begin", std::tuple{Text{"id"}, Text{"name"}},
                                [](const CommandContext& context, std::string id, std::string name) {
                                    return download_begin(context, std::move(id), name);
                                }));
    rows.push_back(sync_command("download_write", std::tuple{Text{"id"}, Text{"data"}},
                                [](const CommandContext&, std::string id, std::string data) {
                                    return download_write(id, data);
                                }));
    rows.push_back(sync_command("download_end", std::tuple{Text{"id"}, Flag{"ok"}},
                                [](const CommandContext&, std::string id, bool ok) {
                                    return download_end(id, ok);
                                }));
    rows.push_back(sync_command("download_show", std::tuple{Text{"path"}},
                                [](const CommandContext&, std::string path) {
                                    return download_show(path);
                                }));
    return rows;
}

} // namespace qv::desktop
