#include "core/tools/file_tools.hpp"

#include "core/runtime/blocking.hpp"
#include "core/tools/device_root.hpp"
#include "core/tools/file_io.hpp"
#include "core/tools/os_error.hpp"
#include "core/tools/snippet_edit.hpp"
#include "core/tools/text_file.hpp"
#include "core/tools/tool_arguments.hpp"

#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include <cstring>
#include <system_error>

namespace qv::tools {
namespace {

// Nobody reads the answer of a dropped call; the text only tells a log what happened.
constexpr std::string_view dropped_call_text = "stopped by the user";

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

std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t newlines = 0;
    for (const char* at = text.data(); const char* end = text.data() + text.size();) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (at == nullptr) break;
        ++newlines;
        ++at;
    }
    return newlines + (text.back() == '\n' ? 0 : 1);
}

// The longest beginning of `text` of at most `limit` bytes that does not split a character.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

std::string to_base64(std::string_view bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// Runs a blocking job, turning a job that broke into the one text every tool reports for it.
template <typename Function>
boost::asio::awaitable<std::invoke_result_t<Function&>> on_pool(Function function) {
    try {
        co_return co_await runtime::run_blocking(std::move(function));
    } catch (...) {
        co_return fail(std::string(background_task_failed_text));
    }
}

} // namespace

nlohmann::json read_line_page(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
    const std::uint64_t total_lines = count_lines(text);
    LineCursor cursor(text);
    for (std::uint64_t skipped = 1; skipped < offset && !cursor.at_end(); ++skipped)
        cursor.next();

    std::string page;
    std::uint64_t end_line = offset - 1;
    for (std::uint64_t taken = 0; taken < limit && !cursor.at_end(); ++taken) {
        std::string_view line = cursor.next();
        if (!page.empty() && page.size() + line.size() >= page_budget_bytes) break;
        if (page.empty() && line.size() > page_budget_bytes) {
            // The first line of a page is always shown, cut if it must be.
            page = cut_at_character(line, page_budget_bytes);
            ++end_line;
            break;
        }
        page.append(line);
        page += '\n';
        ++end_line;
    }

    nlohmann::json result = {{"end_line", end_line},
                             {"start_line", offset},
                             {"text", std::move(page)},
                             {"total_lines", total_lines}};
    if (end_line < total_lines) {
        result["truncated"] = true;
        result["next_offset"] = end_line + 1;
    }
    return result;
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
    auto resolved = resolve_in_device_root(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    auto file = co_await text_file_read(*resolved);
    if (!file) co_return fail(file.error());
    const std::uint64_t offset =
        std::max<std::uint64_t>(arg_u64(arguments, "offset").value_or(1), 1);
    const std::uint64_t limit =
        std::max<std::uint64_t>(arg_u64(arguments, "limit").value_or(default_page_lines), 1);
    co_return read_line_page(file->text, offset, limit);
}

boost::asio::awaitable<ToolOutcome> fs_write(ToolContext context, nlohmann::json arguments,
                                             ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_in_device_root(context.root, *path, options, PathUse::write);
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
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) return fail(os_error_text(error.value()));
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
    auto resolved = resolve_in_device_root(context.root, *path, options, PathUse::write);
    if (!resolved) co_return fail(resolved.error());
    auto edits = read_edit_list(arguments);
    if (!edits) co_return fail(edits.error());
    auto file = co_await text_file_read(*resolved);
    if (!file) co_return fail(file.error());
    auto edited = apply_edit_list(file->text, *edits);
    if (!edited) co_return fail(edited.error());

    // The owner sees how many places change, so the edit is worked out before asking.
    auto allowed = co_await ask_consent(context.consent, "fs_write",
                                        "edit " + *path + " (" + std::to_string(edited->replaced) +
                                            " replaced)");
    if (!allowed) co_return fail(allowed.error());
    if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state))
        co_return fail(std::string(dropped_call_text));

    auto written =
        co_await text_file_write(*resolved, encode_as_read(edited->text, file->encoding));
    if (!written) co_return fail(written.error());
    co_return nlohmann::json{{"replaced", edited->replaced}};
}

boost::asio::awaitable<ToolOutcome> read_bytes(ToolContext context, nlohmann::json arguments,
                                               ToolCallOptions options) {
    auto path = arg_str(arguments, "path");
    if (!path) co_return fail(path.error());
    auto resolved = resolve_in_device_root(context.root, *path, options, PathUse::read);
    if (!resolved) co_return fail(resolved.error());
    const std::string media_type = mime_for_extension(*path);
    const bool picture = media_type.starts_with("image/");

    auto read_head = [target = *resolved, picture] {
        // A picture over the limit is refused by its size alone; none of it is read.
        return picture ? read_regular_file_head(target, picture_limit_bytes, Oversize::read_nothing)
                       : read_regular_file_head(target, preview_bytes, Oversize::read_head);
    };
    auto head = co_await on_pool(std::move(read_head));
    if (!head) co_return fail(head.error());
    if (picture && head->size > picture_limit_bytes)
        co_return fail("image is " + std::to_string(head->size) + " bytes; the limit is " +
                       std::to_string(picture_limit_bytes));

    nlohmann::json result = {
        {"base64", to_base64(head->bytes)}, {"len", head->size}, {"media_type", media_type}};
    if (head->bytes.size() < head->size) result["truncated"] = true;
    co_return result;
}

} // namespace qv::tools
