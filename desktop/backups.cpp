// The backup commands: a backup arrives in parts into "<name>.part" in the chosen folder, is
// made durable and renamed to its name, is listed newest first, read back in 4 MiB pieces for
// a restore, and removed. The folder is the page's choice in every call; nothing is kept in
// memory between calls.
#include "desktop/backups.hpp"

#include "desktop/command_table.hpp"
#include "desktop/file_parts.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::desktop {

namespace fs = std::filesystem;

// By position: the prefix fills 0 to 9, the date 10 to 17, the dash 18, the time 19 to 24 and
// ".tgz" 25 to 28. The length test runs first, which keeps name[18] in range. Only digits are
// checked, not the calendar, so "qv-backup-99999999-999999.tgz" passes.
bool is_backup_file_name(std::string_view name) {
    if (name.size() != 29 || !name.starts_with("qv-backup-") || !name.ends_with(".tgz") ||
        name[18] != '-')
        return false;
    for (std::size_t i = 10; i < 25; ++i) {
        if (i == 18) continue;
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// Builds the list row for an entry rather than a yes or no. An entry that vanished after it was
// listed makes lstat fail and is left out, without failing the whole list.
std::optional<nlohmann::json> is_backup_name(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().native();
    if (!base::is_valid_utf8(name)) return std::nullopt;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (!is_backup_file_name(name)) return std::nullopt;
    return nlohmann::json{{"name", name}, {"size", static_cast<std::uint64_t>(status.st_size)}};
}

void sort_by_name(std::vector<nlohmann::json>& entries) {
    // Points at the text inside the element, so comparing copies no strings; null stands for an
    // element without a text name.
    auto key = [](const nlohmann::json& value) -> const std::string* {
        if (!value.is_object()) return nullptr;
        auto found = value.find("name");
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                          : nullptr;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
        const std::string* left = key(a);
        const std::string* right = key(b);
        // A named element goes before an unnamed one, and two unnamed ones count as equal, which
        // lets the stable sort keep their order. Returning true for both directions would break
        // the ordering std::stable_sort requires.
        if (!left || !right) return left && !right;
        // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
        return *left > *right;
    });
}

namespace {

// Counts raw bytes; the Base64 text sent back is about a third longer.
constexpr std::uint64_t max_backup_read = 4'194'304;

// Builds the path for the commands that take a name. The fixed name form holds no "/", so the
// result lies directly in `dir`, which must be absolute and an existing folder; stat follows a
// link to one. Whether the file itself exists is left to the caller's next step.
FileResult<fs::path> backup_path(std::string_view dir, std::string_view name, bool staging) {
    const std::string refusal = "not a backup in the backup folder";
    if (!is_backup_file_name(name)) return std::unexpected(refusal);
    if (!dir.starts_with('/')) return std::unexpected(refusal);
    struct stat status {};
    if (::stat(std::string(dir).c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::unexpected(refusal);
    // Callers pass the final name even for the staging file. With ".part" added it is 34 bytes
    // long, so is_backup_file_name rejects it and an unfinished backup stays out of the list.
    return fs::path(std::string(dir)) / (std::string(name) + (staging ? ".part" : ""));
}

CommandResult backup_append(std::string_view dir, std::string_view name, std::string_view data,
                            bool first) {
    // Decode before opening, so a part that cannot be decoded neither creates nor empties the
    // staging file.
    auto part = decode_part(data);
    if (!part) return std::unexpected(part.error());
    auto staging = backup_path(dir, name, true);
    if (!staging) return std::unexpected(staging.error());
    // The first part creates the file or cuts an abandoned attempt to nothing. Later parts only
    // append and do not create, so they need an earlier first part. No position is sent, so parts
    // must come in order, one after the other.
    auto file = open_file(*staging, first ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_APPEND, 0666);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(file->get(), part->data(), part->size()); !written)
        return std::unexpected(written.error());
    return nullptr;
}

CommandResult backup_finish(std::string_view dir, std::string_view name) {
    auto staging = backup_path(dir, name, true);
    if (!staging) return std::unexpected(staging.error());
    auto finished = backup_path(dir, name, false);
    if (!finished) return std::unexpected(finished.error());
    // The backup is on stable storage before it takes its name, so a crash never leaves a
    // cut-off copy under a backup name that the page would keep in place of a good one.
    if (auto moved = sync_and_rename(*staging, *finished); !moved) return std::unexpected(moved.error());
    struct stat status {};
    // By now the rename is done, so an error here does not mean that the backup is missing. The
    // size returned is that of the file under its final name.
    if (::stat(finished->c_str(), &status) != 0) return std::unexpected(system_error_text(errno));
    return static_cast<std::uint64_t>(status.st_size);
}

// A folder that cannot be opened gives an empty list, not an error, and `dir` does not go through
// backup_path here.
nlohmann::json backup_list(std::string_view dir) {
    std::vector<nlohmann::json> entries;
    std::error_code error;
    fs::directory_iterator listing(fs::path(std::string(dir)), error);
    if (!error) {
        // Incrementing with an error code avoids an exception. If reading the folder fails midway,
        // the loop ends and the entries gathered so far are still returned.
        for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(error)) {
            if (error) break;
            if (auto entry = is_backup_name(*at)) entries.push_back(std::move(*entry));
        }
    }
    sort_by_name(entries);
    return nlohmann::json(std::move(entries));
}

CommandResult backup_read(std::string_view dir, std::string_view name, std::uint64_t offset,
                          std::uint64_t length) {
    auto path = backup_path(dir, name, false);
    if (!path) return std::unexpected(path.error());
    auto file = open_file(*path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    auto size = file_size(file->get());
    if (!size) return std::unexpected(size.error());
    // A longer request is cut to the limit, so a reader must advance by the bytes it received, not
    // by the length it asked for. A 10,000,000-byte backup read from 0 in full pieces comes as
    // 4194304, 4194304 and 1611392 bytes, and only the third is marked last.
    auto bytes = read_range(file->get(), offset, std::min(length, max_backup_read));
    if (!bytes) return std::unexpected(bytes.error());
    // offset + read may not fit 64 bits only when offset is already past any end.
    const bool last = offset >= *size || offset + bytes->size() >= *size;
    return nlohmann::json::array({base::encode_base64(*bytes), last});
}

// `part` chooses the staging file, which clears an abandoned upload, over the finished backup.
// Removing a file that does not exist is reported as an error.
CommandResult backup_remove(std::string_view dir, std::string_view name, bool part) {
    auto path = backup_path(dir, name, part);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) return std::unexpected(system_error_text(errno));
    return nullptr;
}

} // namespace

// Each tuple lists the arguments in the order of its function's parameters, so the two must change
// together. The handlers own their strings, which keeps the views passed on valid until the call
// returns.
std::vector<CommandRow> backup_command_rows() {
    using args::Count;
    using args::Flag;
    using args::Text;
    std::vector<CommandRow> rows;
    rows.push_back(sync_command(
        "backup_append", std::tuple{Text{"dir"}, Text{"name"}, Text{"data"}, Flag{"first"}},
        [](const CommandContext&, std::string dir, std::string name, std::string data, bool first) {
            return backup_append(dir, name, data, first);
        }));
    rows.push_back(sync_command("backup_finish", std::tuple{Text{"dir"}, Text{"name"}},
                                [](const CommandContext&, std::string dir, std::string name) {
                                    return backup_finish(dir, name);
                                }));
    // The return type is spelled out because backup_list gives plain JSON, while the other
    // handlers already return a CommandResult.
    rows.push_back(sync_command("backup_list", std::tuple{Text{"dir"}},
                                [](const CommandContext&, std::string dir) -> CommandResult {
                                    return backup_list(dir);
                                }));
    rows.push_back(sync_command(
        "backup_read", std::tuple{Text{"dir"}, Text{"name"}, Count{"offset"}, Count{"len"}},
        [](const CommandContext&, std::string dir, std::string name, std::uint64_t offset,
           std::uint64_t length) { return backup_read(dir, name, offset, length); }));
    rows.push_back(sync_command(
        "backup_remove", std::tuple{Text{"dir"}, Text{"name"}, Flag{"part"}},
        [](const CommandContext&, std::string dir, std::string name, bool part) {
            return backup_remove(dir, name, part);
        }));
    return rows;
}

} // namespace qv::desktop
