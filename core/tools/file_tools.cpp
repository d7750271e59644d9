#include "core/tools/file_tools.hpp"

#include "base/base64.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/file_io.hpp"
#include "core/tools/on_pool.hpp"
#include "core/tools/snippet_edit.hpp"
#include "core/tools/text_file.hpp"
#include "core/tools/tool_arguments.hpp"

#include <boost/asio/this_coro.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

namespace qv::tools {
namespace {

// Nobody reads the answer of a dropped call; the text only tells a log what happened.
constexpr std::string_view dropped_call_text = "stopped by the user";

// What fs_edit carries from the pool back to its task: the edited text, the encoding to write
// it in, and the number of replacements.
struct EditedFile {
    std::string text;
    TextEncoding encoding;
    std::uint64_t replaced;
};

// Walks the lines of a text: split at "\n", a "\r" right before the "\n" dropped, a final
// "\n" starting no further line.
class LineCursor {
  public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    bool at_end() const { return position_ >= text_.size(); }

    std::string_view next() {
        const char* start = text_.data() + position_;
        const std::size_t rest = text_.size() - position_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', rest));
        if (newline == nullptr) {
            position_ = text_.size();
            return {start, rest};
        }
        std::string_view line(start, static_cast<std::size_t>(newline - start));
        position_ += line.size() + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

#if defined(__x86_64__)
// Thirty-two bytes at a time, for processors with 256-bit vectors: each block adds one to a
// byte counter per line break, and the counters are summed before they can overflow. Moves
// `at` past the blocks it counted.
__attribute__((target("avx2"))) std::uint64_t count_newlines_wide(const char*& at, const char* end) {
    const __m256i newline = _mm256_set1_epi8('\n');
    std::uint64_t count = 0;
    while (end - at >= 32) {
        const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(end - at) / 32, 255);
        __m256i counters = _mm256_setzero_si256();
        for (std::size_t i = 0; i < blocks; ++i, at += 32) {
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(block, newline));
        }
        const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
        count += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    }
    return count;
}
#endif

// The number of "\n" bytes: thirty-two at a time where the processor can, then sixteen at a
// time (every x86-64 can), then one by one.
std::uint64_t count_newlines(std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    std::uint64_t count = 0;
#if defined(__x86_64__)
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (wide) count += count_newlines_wide(at, end);
#endif
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    while (end - at >= 16) {
        const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(end - at) / 16, 255);
        __m128i counters = _mm_setzero_si128();
        for (std::size_t i = 0; i < blocks; ++i, at += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, newline));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; at != end; ++at)
        count += *at == '\n';
    return count;
}

std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    return count_newlines(text) + (text.back() == '\n' ? 0 : 1);
}

// The longest beginning of `text` of at most `limit` bytes that does not split a character.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// Takes the lines of one page in order, by the page's rules: at most `limit` lines, and no line
// that would bring the page's text to the budget, except that the first line of a page is
// always shown, cut if it must be.
class PageOfLines {
  public:
    PageOfLines(std::uint64_t offset, std::uint64_t limit)
        : offset_(offset), limit_(limit), end_line_(offset - 1), complete_(limit == 0) {}

    bool complete() const { return complete_; }

    // The next line from `offset` on: `start` holds its first bytes, the whole line when it
    // fits the budget and at least one byte more than the budget when it does not; `length`
    // is the whole line's length.
    void take(std::string_view start, std::uint64_t length) {
        if (complete_) return;
        if (!page_.empty() && page_.size() + length >= page_budget_bytes) {
            complete_ = true;
            return;
        }
        if (page_.empty() && length > page_budget_bytes) {
            page_ = cut_at_character(start, page_budget_bytes);
            ++end_line_;
            complete_ = true;
            return;
        }
        page_.append(start.substr(0, static_cast<std::size_t>(length)));
        page_ += '\n';
        ++end_line_;
        if (++taken_ == limit_) complete_ = true;
    }

    nlohmann::json finish(std::uint64_t total_lines) {
        nlohmann::json result = {{"end_line", end_line_},
                                 {"start_line", offset_},
                                 {"text", std::move(page_)},
                                 {"total_lines", total_lines}};
        if (end_line_ < total_lines) {
            result["truncated"] = true;
            result["next_offset"] = end_line_ + 1;
        }
        return result;
    }

  private:
    std::uint64_t offset_;
    std::uint64_t limit_;
    std::uint64_t end_line_;
    std::uint64_t taken_ = 0;
    bool complete_;
    std::string page_;
};

// Plain UTF-8 checked, counted and paged piece by piece as a file is read; see read_utf8_page.
class Utf8PageScan {
  public:
    Utf8PageScan(std::uint64_t offset, std::uint64_t limit) : offset_(offset), page_(offset, limit) {}

    // False once the file is known to need the whole decoding: reading can stop.
    bool take(std::string_view piece) {
        if (!plain_utf8_) return false;
        check_start(piece);
        check_utf8(piece);
        if (!plain_utf8_) return false;
        count_and_page(piece);
        size_ += piece.size();
        last_byte_ = piece.back();
        return true;
    }

    // The page, or nothing when the file is not plain UTF-8.
    std::optional<nlohmann::json> finish() {
        if (!plain_utf8_ || !unfinished_character_.empty()) return std::nullopt;
        std::uint64_t total_lines = newlines_;
        // A last line without a line break: its "\r" stays, as in any line without one.
        if (size_ > 0 && last_byte_ != '\n') {
            ++total_lines;
            if (in_page()) page_.take(line_, line_length_);
        }
        return page_.finish(total_lines);
    }

  private:
    // The line being read is one of the page's.
    bool in_page() const { return newlines_ + 1 >= offset_ && !page_.complete(); }

    // A byte order mark decides the encoding before anything else does. Only the UTF-8 one
    // is valid UTF-8; the UTF-16 ones fail the check below by themselves.
    void check_start(std::string_view piece) {
        if (head_.size() >= 3) return;
        head_.append(piece.substr(0, 3 - head_.size()));
        if (head_ == "\xEF\xBB\xBF") plain_utf8_ = false;
    }

    void check_utf8(std::string_view piece) {
        // First the character that the previous piece began.
        if (!unfinished_character_.empty()) {
            const std::size_t missing = sequence_length(unfinished_character_.front()) - unfinished_character_.size();
            const std::size_t taken = std::min(missing, piece.size());
            unfinished_character_.append(piece.substr(0, taken));
            piece.remove_prefix(taken);
            if (taken < missing) return;
            if (!base::is_valid_utf8(unfinished_character_)) {
                plain_utf8_ = false;
                return;
            }
            unfinished_character_.clear();
        }
        // A character cut by the end of the piece waits for the next one. Characters start at
        // bytes that are not continuation bytes, so the split is at a character boundary.
        std::size_t end = piece.size();
        for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
            const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            if (byte >= 0xC0 && back < sequence_length(byte)) end = piece.size() - back;
            break;
        }
        if (!base::is_valid_utf8(piece.substr(0, end))) {
            plain_utf8_ = false;
            return;
        }
        unfinished_character_.assign(piece.substr(end));
    }

    // The length of the sequence that `lead` starts; 1 for a byte that starts none, which
    // the check then refuses.
    static std::size_t sequence_length(char lead) {
        const auto byte = static_cast<unsigned char>(lead);
        if (byte >= 0xF0) return 4;
        if (byte >= 0xE0) return 3;
        if (byte >= 0xC0) return 2;
        return 1;
    }

    void count_and_page(std::string_view piece) {
        while (!piece.empty()) {
            if (!in_page()) {
                // Before the page: only the line breaks up to its first line matter; after
                // it, only their number.
                const std::uint64_t before_page = offset_ - 1;
                if (page_.complete()) {
                    newlines_ += count_newlines(piece);
                    return;
                }
                if (const std::uint64_t in_piece = count_newlines(piece); newlines_ + in_piece < before_page) {
                    newlines_ += in_piece;
                    return;
                }
                while (newlines_ < before_page) {
                    const auto* newline = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
                    piece.remove_prefix(static_cast<std::size_t>(newline - piece.data()) + 1);
                    ++newlines_;
                }
                continue;
            }
            const auto* newline = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
            const std::size_t part = newline == nullptr ? piece.size() : static_cast<std::size_t>(newline - piece.data());
            add_to_line(piece.substr(0, part));
            if (newline == nullptr) return;
            piece.remove_prefix(part + 1);
            ++newlines_;
            // A "\r" right before the "\n" is not part of the line.
            const std::uint64_t length = line_length_ - (line_ends_with_return_ ? 1 : 0);
            page_.take(std::string_view(line_).substr(0, std::min<std::size_t>(line_.size(), length)), length);
            line_.clear();
            line_length_ = 0;
            line_ends_with_return_ = false;
        }
    }

    void add_to_line(std::string_view part) {
        if (part.empty()) return;
        // The page needs no more of a line than one byte past the budget (and its "\r").
        constexpr std::size_t kept = page_budget_bytes + 2;
        if (line_.size() < kept) line_.append(part.substr(0, kept - line_.size()));
        line_length_ += part.size();
        line_ends_with_return_ = part.back() == '\r';
    }

    std::uint64_t offset_;
    PageOfLines page_;
    bool plain_utf8_ = true;
    std::string head_;
    std::string unfinished_character_;
    std::uint64_t size_ = 0;
    char last_byte_ = 0;
    std::uint64_t newlines_ = 0;
    std::string line_;
    std::uint64_t line_length_ = 0;
    bool line_ends_with_return_ = false;
};

} // namespace

nlohmann::json read_line_page(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
    const std::uint64_t total_lines = count_lines(text);
    LineCursor cursor(text);
    for (std::uint64_t skipped = 1; skipped < offset && !cursor.at_end(); ++skipped)
        cursor.next();
    PageOfLines page(offset, limit);
    while (!page.complete() && !cursor.at_end()) {
        const std::string_view line = cursor.next();
        page.take(line, line.size());
    }
    return page.finish(total_lines);
}

Result<std::optional<nlohmann::json>> read_utf8_page(const ToolPath& path,
                                                     std::uint64_t offset, std::uint64_t limit,
                                                     std::size_t piece_bytes) {
    Utf8PageScan scan(offset, limit);
    auto read = read_regular_file_in_pieces(path, piece_bytes,
                                            [&scan](std::string_view piece) { return scan.take(piece); });
    if (!read) return fail(read.error());
    return scan.finish();
}

std::string mime_for_extension(std::string_view path) {
    auto dot = path.rfind('.');
    std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    if (extension == "json") return "application/json";
    if (extension == "md" || extension == "txt") return "text/plain";
    return "application/octet-stream";
}

boost::asio::awaitable<ToolOutcome> fs_read(ToolContext context, nlohmann::json arguments,
                                            ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    const std::uint64_t offset =
        std::max<std::uint64_t>(arg_u64(arguments, "offset").value_or(1), 1);
    const std::uint64_t limit =
        std::max<std::uint64_t>(arg_u64(arguments, "limit").value_or(default_page_lines), 1);
    // Plain UTF-8, the usual case, is paged while it is read; anything else is read whole and
    // decoded. Checking, decoding and paging all run on the pool: the runtime thread only
    // receives the page, so a large file never holds up the answers to other requests.
    auto page_while_reading = [target = *resolved, offset, limit] {
        return read_utf8_page(target, offset, limit);
    };
    auto page = co_await on_pool(std::move(page_while_reading));
    if (!page) co_return fail(page.error());
    if (*page) co_return std::move(**page);
    auto decode_and_page = [target = *resolved, offset, limit]() -> Result<nlohmann::json> {
        auto bytes = read_whole_regular_file(target);
        if (!bytes) return fail(bytes.error());
        auto file = decode_text_file(std::move(*bytes));
        if (!file) return fail(file.error());
        return read_line_page(file->text, offset, limit);
    };
    auto decoded_page = co_await on_pool(std::move(decode_and_page));
    if (!decoded_page) co_return fail(decoded_page.error());
    co_return std::move(*decoded_page);
}

boost::asio::awaitable<ToolOutcome> fs_write(ToolContext context, nlohmann::json arguments,
                                             ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::write);
    if (!resolved) co_return fail(resolved.error());
    auto text = arg_str(arguments, "text");
    if (!text) co_return fail(text.error());
    const std::uint64_t length = text->size();

    auto allowed = co_await ask_consent(
        context.consent, "fs_write", "write " + *path + " (" + std::to_string(length) + " bytes)");
    if (!allowed) co_return fail(allowed.error());
    if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state))
        co_return fail(std::string(dropped_call_text));

    // Folders first, then the file's present encoding: a file that cannot be read or is not
    // text is simply overwritten as UTF-8.
    // Kept in a variable: g++ 12 mishandles a lambda temporary inside a co_await.
    auto prepare = [target = *resolved, text = std::move(*text)]() -> Result<std::string> {
        auto folder = open_tool_parent(target, base::MissingFolders::create);
        if (!folder) return fail(folder.error());
        TextEncoding encoding = TextEncoding::Utf8;
        try {
            if (auto existing = read_whole_regular_file(target)) {
                if (auto decoded = decode_text_file(std::move(*existing)))
                    encoding = decoded->encoding;
            }
        } catch (const std::bad_alloc&) {
            // Too big to look at: written as UTF-8 like any file that cannot be read.
        }
        return encode_as_read(text, encoding);
    };
    auto encoded = co_await on_pool(std::move(prepare));
    if (!encoded) co_return fail(encoded.error());
    auto written = co_await text_file_write(*resolved, std::move(*encoded));
    if (!written) co_return fail(written.error());
    co_return nlohmann::json{{"written", length}};
}

boost::asio::awaitable<ToolOutcome> fs_edit(ToolContext context, nlohmann::json arguments,
                                            ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::write);
    if (!resolved) co_return fail(resolved.error());
    auto edits = read_edit_list(arguments);
    if (!edits) co_return fail(edits.error());
    // Reading, decoding and the edits themselves run on the pool (the search for the snippets
    // and the hint for one that is missing scan the whole text); the encoding of the file
    // travels with the edited text.
    auto read_and_edit = [target = *resolved, edits = std::move(*edits)]() -> Result<EditedFile> {
        auto bytes = read_whole_regular_file(target);
        if (!bytes) return fail(bytes.error());
        auto file = decode_text_file(std::move(*bytes));
        if (!file) return fail(file.error());
        auto edited = apply_edit_list(file->text, edits);
        if (!edited) return fail(edited.error());
        return EditedFile{std::move(edited->text), file->encoding, edited->replaced};
    };
    auto edited = co_await on_pool(std::move(read_and_edit));
    if (!edited) co_return fail(edited.error());

    // The owner sees how many places change, so the edit is worked out before asking.
    auto allowed = co_await ask_consent(context.consent, "fs_write",
                                        "edit " + *path + " (" + std::to_string(edited->replaced) +
                                            " replaced)");
    if (!allowed) co_return fail(allowed.error());
    if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state))
        co_return fail(std::string(dropped_call_text));

    // Encoded on the pool with the write, for the same reason as the decoding.
    auto encode_and_write = [target = *resolved, text = std::move(edited->text), encoding = edited->encoding] {
        return replace_file_contents(target, encode_as_read(text, encoding));
    };
    auto written = co_await on_pool(std::move(encode_and_write));
    if (!written) co_return fail(written.error());
    co_return nlohmann::json{{"replaced", edited->replaced}};
}

boost::asio::awaitable<ToolOutcome> read_bytes(ToolContext context, nlohmann::json arguments,
                                               ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_tool_path(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    const std::string media_type = mime_for_extension(*path);
    const bool picture = media_type.starts_with("image/");

    // The base64 form of a picture of megabytes is made on the pool with the read.
    auto read_head = [target = *resolved, picture, media_type]() -> Result<nlohmann::json> {
        // A picture over the limit is refused by its size alone; none of it is read.
        auto head = picture ? read_regular_file_head(target, picture_limit_bytes, Oversize::read_nothing)
                            : read_regular_file_head(target, preview_bytes, Oversize::read_head);
        if (!head) return fail(head.error());
        if (picture && head->size > picture_limit_bytes)
            return fail("image is " + std::to_string(head->size) + " bytes; the limit is " +
                        std::to_string(picture_limit_bytes));
        nlohmann::json result = {
            {"base64", base::encode_base64(head->bytes)}, {"len", head->size}, {"media_type", media_type}};
        if (head->bytes.size() < head->size) result["truncated"] = true;
        return result;
    };
    auto result = co_await on_pool(std::move(read_head));
    if (!result) co_return fail(result.error());
    co_return std::move(*result);
}

} // namespace qv::tools
