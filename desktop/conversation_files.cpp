// Conversations kept on this computer: one folder per account under the application's data
// folder, one file per conversation, named by its id. The page moves a conversation here in
// parts (conv_begin, conv_write…, conv_end), asks for the digest of what the disk now holds to
// confirm the move to the service, and later lists, shows, reads back and removes the files.
//
// The bytes are the service's package, stored unchanged; the shell checks only the outer
// structure when it reads: a marker line, a head (one JSON value on one line) and as many event
// lines as the head's "events" announces.
//
// The account and the id become file names, so both are held to fixed alphabets before any
// path is made: no call can name a file outside the account's folder.
#include "desktop/app_context.hpp"
#include "desktop/command_table.hpp"
#include "desktop/file_parts.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "protocol/json_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

// Counts the line feed too: the 7 bytes of the marker and its feed leave 56 for trailing white
// space.
constexpr std::size_t marker_line_limit = 64;
// Bounds what is held in memory when a file is not a conversation. A longer head comes back cut at
// 1,048,576 bytes, so a JSON object running past that is incomplete and fails to parse.
constexpr std::size_t head_line_limit = 1'048'576;
constexpr std::size_t id_length = 36;

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores. With no dot or slash in the
// alphabet, ".." and "a/b" both fail. The bytes are compared as unsigned, so those of a non-ASCII
// character fall outside the ranges whatever the signedness of char.
bool is_account(std::string_view account) {
    if (account.empty() || account.size() > 64) return false;
    for (unsigned char c : account) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_id_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Checks length and alphabet, not where the hyphens stand. Letter case is accepted either way and
// kept, so the id goes into the file name exactly as it was given.
bool is_conversation_id(std::string_view id) {
    if (id.size() != id_length) return false;
    for (unsigned char c : id)
        if (!is_id_byte(c)) return false;
    return true;
}

// Only works out the path; conv_begin is what creates the folder. The account is checked before it
// is joined to the data folder.
FileResult<fs::path> conversations_dir(std::string_view account) {
    if (!is_account(account)) return std::unexpected(std::string("no account to keep conversations for"));
    auto data = application_data_folder();
    if (!data) return std::unexpected(data.error().message());
    return *data / "conversations" / std::string(account);
}

// Gives a conversation its two names in one folder: "<id>.part" while it is being written and
// "<id>.qvconv" once kept. Sharing the folder keeps the final rename within one directory, and the
// differing suffix keeps unfinished files out of conv_list.
FileResult<fs::path> conversation_path(std::string_view account, std::string_view id,
                                       bool staging) {
    auto folder = conversations_dir(account);
    if (!folder) return folder;
    if (!is_conversation_id(id)) return std::unexpected(std::string("not a conversation"));
    return *folder / (std::string(id) + (staging ? ".part" : ".qvconv"));
}

// Reads lines from an open file through an 8 KiB buffer.
class LineReader {
public:
    // Borrows the descriptor, so the caller's file must outlive the reader. Because fill() reads
    // ahead, the descriptor's own position is usually past the last line returned; do not mix
    // direct reads with this reader.
    explicit LineReader(int fd) : fd_(fd) {}

    // Up to and including the next line feed, or up to `limit` bytes, or to the end of the
    // file; an empty text at the end.
    FileResult<std::string> read_line(std::size_t limit = SIZE_MAX) {
        std::string line;
        while (line.size() < limit) {
            if (at_ == filled_) {
                auto more = fill();
                if (!more) return std::unexpected(more.error());
                // End of file: whatever was gathered is returned, so a last line without a feed
                // still comes through. The result is empty only if nothing was left (or the limit
                // is 0).
                if (!*more) break;
            }
            // Neither the limit nor the buffered bytes may be exceeded: with a limit of 64, 10
            // bytes already taken and 8000 buffered, room is 54. A feed beyond that stays in the
            // buffer for the next call.
            const std::size_t room = std::min(limit - line.size(), filled_ - at_);
            const char* start = buffer_ + at_;
            const void* feed = std::memchr(start, '\n', room);
            // The feed itself is taken: for "abc\n" it is found at offset 3, so take is 4. With no
            // feed in reach the whole room is taken and the loop goes on, which lets a line span
            // several buffers.
            const std::size_t take =
                feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : room;
            line.append(start, take);
            at_ += take;
            if (feed) break;
        }
        return line;
    }

private:
    // Replaces the buffer's contents, so it may be called only when at_ has reached filled_;
    // unread bytes would be lost otherwise. Returns false at the end of the file.
    FileResult<bool> fill() {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got < 0) {
                // A signal interrupted the read before any byte arrived; this is not a failure of
                // the file, so try again.
                if (errno == EINTR) continue;
                return std::unexpected(system_error_text(errno));
            }
            at_ = 0;
            filled_ = static_cast<std::size_t>(got);
            return got > 0;
        }
    }

    int fd_;
    char buffer_[8192];
    // The unread bytes are those from at_ up to filled_. Both start at 0, which makes the first
    // read_line call fill the buffer.
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
};

// The head of a conversation file, or nothing when the marker line or the head line breaks
// the format; the reader is left at the first event line.
std::optional<nlohmann::json> read_conversation_head(LineReader& reader) {
    // A read error ends up as "nothing" here too, just like a wrong marker, so callers cannot tell
    // the two apart.
    auto marker = reader.read_line(marker_line_limit);
    if (!marker || !base::is_valid_utf8(*marker)) return std::nullopt;
    // Trailing white space (a carriage return too) is allowed, leading white space is not.
    if (!marker->starts_with("QVCONV1") || base::trim_white_space(*marker) != "QVCONV1")
        return std::nullopt;
    auto head_line = reader.read_line(head_line_limit);
    if (!head_line || !base::is_valid_utf8(*head_line)) return std::nullopt;
    // Any JSON value passes as a head at this point; conv_list and conv_events check for an object
    // themselves.
    auto head = protocol::json::read_text(*head_line);
    if (!head) return std::nullopt;
    return std::move(*head);
}

// Shared by conv_end and conv_digest so that both answer in the same shape and the page can
// compare them directly.
nlohmann::json digest_value(const FileDigest& digest) {
    return nlohmann::json{{"digest", digest.digest}, {"size", digest.size}};
}

// Starts or restarts a move. Only the staging file is touched, so a copy kept earlier under the
// same id stays readable until conv_end replaces it.
CommandResult conv_begin(std::string_view account, std::string_view id) {
    auto folder = conversations_dir(account);
    if (!folder) return std::unexpected(folder.error());
    std::error_code error;
    // An existing folder is not an error here, so later conversations of the account pass through
    // the same step.
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(system_error_text(error.value()));
    // The conversations are the person's own words: owner only, whatever the umask.
    (void)::chmod(folder->c_str(), 0700);
    auto staging = conversation_path(account, id, true);
    if (!staging) return std::unexpected(staging.error());
    // Truncation discards what an abandoned move left behind; without it conv_write would append
    // to the old bytes. The mode counts only when the file is created.
    auto file = open_file(*staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file) return std::unexpected(file.error());
    return nullptr;
}

// Appends one decoded part and answers with the staging file's total size, not the part's. After a
// fresh conv_begin, parts of 1000 and 500 bytes answer 1000 and then 1500, which lets the page
// check that nothing was lost or sent twice.
CommandResult conv_write(std::string_view account, std::string_view id, std::string_view data) {
    auto part = decode_part(data);
    if (!part) return std::unexpected(part.error());
    // The limit applies to the decoded bytes, not to the length of the text argument, and is
    // checked before the file is opened.
    if (part->size() > max_part_bytes) return std::unexpected(std::string("a part is at most 1 MB"));
    auto staging = conversation_path(account, id, true);
    if (!staging) return std::unexpected(staging.error());
    // Never created here: a part without its conv_begin is refused.
    auto file = open_file(*staging, O_WRONLY | O_APPEND);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(file->get(), part->data(), part->size()); !written)
        return std::unexpected(written.error());
    auto size = file_size(file->get());
    if (!size) return std::unexpected(size.error());
    return *size;
}

// Finishes a move. With ok false the staging file is dropped, a missing one is no error, the kept
// file is left alone and the answer is null; otherwise the staging file takes the kept name and
// its digest is returned.
CommandResult conv_end(std::string_view account, std::string_view id, bool ok) {
    auto staging = conversation_path(account, id, true);
    if (!staging) return std::unexpected(staging.error());
    auto kept = conversation_path(account, id, false);
    if (!kept) return std::unexpected(kept.error());
    if (!ok) {
        (void)::unlink(staging->c_str());
        return nullptr;
    }
    if (auto moved = sync_and_rename(*staging, *kept); !moved) return std::unexpected(moved.error());
    // Taken from the kept path after the rename, so it describes what is now stored under the
    // final name. If this step fails the conversation has already been moved, and conv_digest can
    // be asked again.
    auto digest = file_digest(*kept);
    if (!digest) return std::unexpected(digest.error());
    return digest_value(*digest);
}

CommandResult conv_digest(std::string_view account, std::string_view id) {
    auto kept = conversation_path(account, id, false);
    if (!kept) return std::unexpected(kept.error());
    auto digest = file_digest(*kept);
    if (!digest) return std::unexpected(digest.error());
    return digest_value(*digest);
}

// Leaves out whatever it cannot use instead of failing: a refused account or a folder that does
// not exist yet gives an empty list, and an unreadable or malformed file is skipped so that it
// does not hide the others.
nlohmann::json conv_list(std::string_view account) {
    auto list = nlohmann::json::array();
    auto folder = conversations_dir(account);
    if (!folder) return list;
    std::error_code error;
    fs::directory_iterator entries(*folder, error);
    if (error) return list;
    // The iterator is advanced by hand because a range-based for would use the increment that
    // throws; on an error the entries found so far are returned.
    for (auto at = fs::begin(entries); at != fs::end(entries); at.increment(error)) {
        if (error) break;
        const std::string name = base::to_valid_utf8(at->path().filename().native());
        // ".qvconv" is 7 characters, so a kept name has 36 + 7 = 43. Fixing the length first makes
        // the leading 36 characters exactly the part before the suffix.
        if (name.size() != id_length + 7 || !name.ends_with(".qvconv")) continue;
        const std::string_view id = std::string_view(name).substr(0, id_length);
        if (!is_conversation_id(id)) continue;
        auto file = open_file(at->path(), O_RDONLY);
        if (!file) continue;
        const std::uint64_t size = file_size(file->get()).value_or(0);
        LineReader reader(file->get());
        auto head = read_conversation_head(reader);
        if (!head) continue;
        const auto named = head->is_object() ? head->find("id") : head->end();
        // The head must carry the same id as the file name, letter case included, so a file copied
        // or renamed to another id is not listed. The string check has to precede get_ref, which
        // throws on other types.
        if (!head->is_object() || named == head->end() || !named->is_string() ||
            named->get_ref<const std::string&>() != id)
            continue;
        list.push_back(nlohmann::json{{"id", std::string(id)}, {"size", size}, {"head", *head}});
    }
    return list;
}

// Answers with the events in file order, or with an error and no partial list if one of the
// announced lines fails.
CommandResult conv_events(std::string_view account, std::string_view id) {
    auto kept = conversation_path(account, id, false);
    if (!kept) return std::unexpected(kept.error());
    auto file = open_file(*kept, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    LineReader reader(file->get());
    auto head = read_conversation_head(reader);
    if (!head) return std::unexpected(std::string("this file is not a conversation"));
    auto events = nlohmann::json::array();
    if (!head->is_object()) return events;
    const auto announced = head->find("events");
    // A missing, negative, fractional or non-numeric "events" counts as none announced: the answer
    // is an empty array, not an error.
    if (announced == head->end() || !announced->is_number_unsigned()) return events;
    const std::uint64_t count = announced->get<std::uint64_t>();
    for (std::uint64_t i = 0; i < count; ++i) {
        // No limit is given, as an event line may be of any length. Lines beyond the announced
        // count are not read.
        auto line = reader.read_line();
        if (!line) return std::unexpected(line.error());
        // A blank line still holds its feed, so an empty text means the end of the file. If the
        // head announces 3 events and 2 lines follow, the third read ends up here.
        if (line->empty()) return std::unexpected(std::string("this conversation's file is cut short"));
        if (!base::is_valid_utf8(*line))
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        auto value = protocol::json::read_text(*line);
        if (!value) return std::unexpected(value.error().message());
        events.push_back(std::move(*value));
    }
    return events;
}

// Reads raw bytes without checking the marker or head, so it can also return a file that
// conv_events refuses. A length above max_part_bytes is quietly reduced; a caller wanting more
// must advance the offset by the bytes it received.
CommandResult conv_read(std::string_view account, std::string_view id, std::uint64_t offset,
                        std::uint64_t length) {
    auto kept = conversation_path(account, id, false);
    if (!kept) return std::unexpected(kept.error());
    auto file = open_file(*kept, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    auto bytes = read_range(file->get(), offset, std::min<std::uint64_t>(length, max_part_bytes));
    if (!bytes) return std::unexpected(bytes.error());
    // The range may start or end in the middle of a character, and JSON strings must be valid
    // UTF-8, hence base64.
    return base::encode_base64(*bytes);
}

// Removes both names, so an unfinished move goes as well. A kept file that is already absent
// counts as success, which makes repeating the call harmless.
CommandResult conv_remove(std::string_view account, std::string_view id) {
    auto staging = conversation_path(account, id, true);
    if (!staging) return std::unexpected(staging.error());
    (void)::unlink(staging->c_str());
    auto kept = conversation_path(account, id, false);
    if (!kept) return std::unexpected(kept.error());
    if (::unlink(kept->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_error_text(errno));
    return nullptr;
}

} // namespace

// The argument list and the lambda's parameters correspond by position. Account and id are both
// strings, so swapping them in one place would still compile.
std::vector<CommandRow> conversation_command_rows() {
    using args::Count;
    using args::Flag;
    using args::Text;
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("conv_begin", std::tuple{Text{"account"}, Text{"id"}},
                                [](const CommandContext&, std::string account, std::string id) {
                                    return conv_begin(account, id);
                                }));
    rows.push_back(sync_command(
        "conv_write", std::tuple{Text{"account"}, Text{"id"}, Text{"data"}},
        [](const CommandContext&, std::string account, std::string id, std::string data) {
            return conv_write(account, id, data);
        }));
    rows.push_back(sync_command(
        "conv_end", std::tuple{Text{"account"}, Text{"id"}, Flag{"ok"}},
        [](const CommandContext&, std::string account, std::string id, bool ok) {
            return conv_end(account, id, ok);
        }));
    rows.push_back(sync_command("conv_digest", std::tuple{Text{"account"}, Text{"id"}},
                                [](const CommandContext&, std::string account, std::string id) {
                                    return conv_digest(account, id);
                                }));
    // conv_list returns plain JSON because it has no failure to report; the explicit return type
    // turns that into the CommandResult the other rows give.
    rows.push_back(sync_command("conv_list", std::tuple{Text{"account"}},
                                [](const CommandContext&, std::string account) -> CommandResult {
                                    return conv_list(account);
                                }));
    rows.push_back(sync_command("conv_events", std::tuple{Text{"account"}, Text{"id"}},
                                [](const CommandContext&, std::string account, std::string id) {
                                    return conv_events(account, id);
                                }));
    // The page's name for the length is "len". Offset and length have the same type, so their
    // order here must match the lambda's.
    rows.push_back(sync_command(
        "conv_read", std::tuple{Text{"account"}, Text{"id"}, Count{"offset"}, Count{"len"}},
        [](const CommandContext&, std::string account, std::string id, std::uint64_t offset,
           std::uint64_t length) { return conv_read(account, id, offset, length); }));
    rows.push_back(sync_command("conv_remove", std::tuple{Text{"account"}, Text{"id"}},
                                [](const CommandContext&, std::string account, std::string id) {
                                    return conv_remove(account, id);
                                }));
    return rows;
}

} // namespace qv::desktop
