#include "core/tools/text_encoding.hpp"

#include "base/utf8.hpp"
#include "core/tools/legacy_encodings.hpp"

namespace qv::tools {
namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
constexpr std::string_view utf16_le_mark = "\xFF\xFE";
constexpr std::string_view utf16_be_mark = "\xFE\xFF";

constexpr const char* invalid_utf8 = "not a text file (invalid UTF-8)";
constexpr const char* odd_length_utf16 = "not a text file (odd-length UTF-16)";
constexpr const char* invalid_utf16 = "not a text file (invalid UTF-16)";
constexpr const char* binary_content =
    "not a text file (not UTF-8, GBK or Windows-1252); use read_bytes for binary files";

enum class ByteOrder { low_first, high_first };

Result<std::string> decode_utf16(std::string_view units, ByteOrder order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(units.data());
    auto unit_at = [&](std::size_t i) -> char32_t {
        return order == ByteOrder::low_first ? bytes[i] | (bytes[i + 1] << 8)
                                             : (bytes[i] << 8) | bytes[i + 1];
    };
    std::string text;
    text.reserve(units.size() + units.size() / 2);
    for (std::size_t i = 0; i < units.size(); i += 2) {
        const char32_t unit = unit_at(i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            base::append_utf8(text, unit);
            continue;
        }
        if (unit > 0xDBFF || i + 2 >= units.size()) return fail(invalid_utf16);
        const char32_t low = unit_at(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail(invalid_utf16);
        base::append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
    }
    return text;
}

void append_utf16_unit(std::string& out, char32_t unit, ByteOrder order) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    if (order == ByteOrder::low_first) {
        out += low;
        out += high;
    } else {
        out += high;
        out += low;
    }
}

std::string encode_utf16(std::string_view text, ByteOrder order) {
    std::string bytes(order == ByteOrder::low_first ? utf16_le_mark : utf16_be_mark);
    bytes.reserve(2 + text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        // Text always comes from UTF-8 that was checked; a stray invalid byte would become
        // U+FFFD rather than a broken unit.
        const auto next = base::code_point_at(text, i);
        i += next.length;
        if (next.code_point < 0x10000) {
            append_utf16_unit(bytes, next.code_point, order);
        } else {
            const char32_t offset = next.code_point - 0x10000;
            append_utf16_unit(bytes, 0xD800 + (offset >> 10), order);
            append_utf16_unit(bytes, 0xDC00 + (offset & 0x3FF), order);
        }
    }
    return bytes;
}

bool holds_control_byte(std::string_view bytes) {
    for (unsigned char byte : bytes) {
        if (byte >= 0x20) continue;
        if (byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') continue;
        return true;
    }
    return false;
}

// GBK is tried only when lead/trail pairs (both bytes A1..FE) outnumber the other high
// bytes at least ten to one; legacy Western text rarely looks like that.
bool looks_like_gbk(std::string_view input) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = input.size();
    std::size_t pairs = 0;
    std::size_t stray = 0;
    for (std::size_t i = 0; i < size;) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            ++i;
        } else if (byte >= 0xA1 && byte <= 0xFE && i + 1 < size && bytes[i + 1] >= 0xA1 &&
                   bytes[i + 1] <= 0xFE) {
            ++pairs;
            i += 2;
        } else {
            ++stray;
            ++i;
        }
    }
    return pairs > 0 && pairs >= 10 * stray;
}

// The steps after plain UTF-8, for input that is not.
Result<DecodedText> decode_legacy(std::string_view bytes) {
    if (holds_control_byte(bytes)) return fail(binary_content);
    if (looks_like_gbk(bytes)) {
        if (auto text = gbk_decode(bytes)) return DecodedText{std::move(*text), TextEncoding::Gbk};
    }
    return DecodedText{windows1252_decode(bytes), TextEncoding::Windows1252};
}

// The steps before plain UTF-8: input that starts with a byte order mark is decided by it.
std::optional<Result<DecodedText>> decode_marked(std::string_view bytes) {
    if (bytes.starts_with(utf8_mark)) {
        auto rest = bytes.substr(utf8_mark.size());
        if (!base::is_valid_utf8(rest)) return fail(invalid_utf8);
        return DecodedText{std::string(rest), TextEncoding::Utf8Bom};
    }
    const bool low_first = bytes.starts_with(utf16_le_mark);
    if (low_first || bytes.starts_with(utf16_be_mark)) {
        if (bytes.size() % 2 != 0) return fail(odd_length_utf16);
        auto text = decode_utf16(bytes.substr(2), low_first ? ByteOrder::low_first : ByteOrder::high_first);
        if (!text) return fail(text.error());
        return DecodedText{std::move(*text), low_first ? TextEncoding::Utf16Le : TextEncoding::Utf16Be};
    }
    return std::nullopt;
}

} // namespace

Result<DecodedText> decode_text_file(std::string_view bytes) {
    if (auto marked = decode_marked(bytes)) return std::move(*marked);
    if (base::is_valid_utf8(bytes)) return DecodedText{std::string(bytes), TextEncoding::Utf8};
    return decode_legacy(bytes);
}

Result<DecodedText> decode_text_file(std::string&& bytes) {
    if (auto marked = decode_marked(bytes)) return std::move(*marked);
    if (base::is_valid_utf8(bytes)) return DecodedText{std::move(bytes), TextEncoding::Utf8};
    return decode_legacy(bytes);
}

std::optional<DecodedText> try_decode_text(std::string bytes) {
    auto decoded = decode_text_file(std::move(bytes));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::string encode_as_read(std::string_view text, TextEncoding encoding) {
    std::optional<std::string> legacy;
    switch (encoding) {
    case TextEncoding::Utf8:
        return std::string(text);
    case TextEncoding::Utf8Bom:
        break;
    case TextEncoding::Utf16Le:
        return encode_utf16(text, ByteOrder::low_first);
    case TextEncoding::Utf16Be:
        return encode_utf16(text, ByteOrder::high_first);
    case TextEncoding::Gbk:
        legacy = gbk_encode(text);
        break;
    case TextEncoding::Windows1252:
        legacy = windows1252_encode(text);
        break;
    }
    if (legacy) return std::move(*legacy);
    // UTF-8 with a mark, also where the file's own encoding cannot hold a character: the
    // file changes encoding rather than losing or replacing anything.
    std::string bytes(utf8_mark);
    bytes += text;
    return bytes;
}

} // namespace qv::tools
