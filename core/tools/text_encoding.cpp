#include "core/tools/text_encoding.hpp"

#include "base/utf8.hpp"
#include "core/tools/legacy_encodings.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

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

// A UTF-16 unit from its two bytes.
template <ByteOrder order>
inline char32_t unit_at(const unsigned char* bytes) {
    if constexpr (order == ByteOrder::low_first) return bytes[0] | (bytes[1] << 8);
    else return (bytes[0] << 8) | bytes[1];
}

#if defined(__SSE2__)
// Sixteen units at `units` in the register's lane order: units 0-7 and 8-15, each unit in
// low-byte-first order whatever the file's order is.
template <ByteOrder order>
inline __m128i load_units(const unsigned char* units) {
    const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
    if constexpr (order == ByteOrder::low_first) return loaded;
    else return _mm_or_si128(_mm_slli_epi16(loaded, 8), _mm_srli_epi16(loaded, 8));
}
#endif

// Decodes `count` units into `out`, which has room for three bytes a unit (the most any unit
// takes: a pair of units takes four). Gives the end of the text, or nothing for a surrogate
// that is not half of a pair.
template <ByteOrder order>
char* decode_utf16_into(const unsigned char* bytes, std::size_t count, char* out) {
    std::size_t i = 0;
    while (i < count) {
#if defined(__SSE2__)
        // A run of ASCII is narrowed sixteen units at a time; a block that ends the run still
        // gives the units before the first other one (the output has room for the whole block).
        while (count - i >= 16) {
            const __m128i first = load_units<order>(bytes + 2 * i);
            const __m128i second = load_units<order>(bytes + 2 * i + 16);
            const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
            const __m128i zero = _mm_setzero_si128();
            const auto ascii_first = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(first, high_bits), zero)));
            const auto ascii_second = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(second, high_bits), zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(first, second));
            const unsigned ascii = std::countr_one(ascii_first | (ascii_second << 16)) / 2;
            out += ascii;
            i += ascii;
            if (ascii < 16) break;
        }
#endif
        // Then unit by unit, for at most a block's worth: the first ASCII unit after other
        // characters sends the loop back to the blocks.
        const std::size_t stop = std::min(count, i + 16);
        while (i < stop) {
            const char32_t unit = unit_at<order>(bytes + 2 * i);
            if (unit < 0x80) {
                *out++ = static_cast<char>(unit);
                ++i;
                break;
            }
            if (unit < 0xD800 || unit > 0xDFFF) {
                out = base::write_utf8(out, unit);
                ++i;
                continue;
            }
            if (unit > 0xDBFF || i + 1 >= count) return nullptr;
            const char32_t low = unit_at<order>(bytes + 2 * i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return nullptr;
            out = base::write_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        }
    }
    return out;
}

Result<std::string> decode_utf16(std::string_view units, ByteOrder order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(units.data());
    const std::size_t count = units.size() / 2;
    bool valid = true;
    std::string text;
    // Sized once for the most the units can take; the pages past the real end are never
    // touched.
    text.resize_and_overwrite(count * 3, [&](char* out, std::size_t) -> std::size_t {
        char* end = order == ByteOrder::low_first ? decode_utf16_into<ByteOrder::low_first>(bytes, count, out)
                                                  : decode_utf16_into<ByteOrder::high_first>(bytes, count, out);
        valid = end != nullptr;
        return valid ? static_cast<std::size_t>(end - out) : 0;
    });
    if (!valid) return fail(invalid_utf16);
    return text;
}

template <ByteOrder order>
inline char* write_utf16_unit(char* out, char32_t unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    if constexpr (order == ByteOrder::low_first) {
        out[0] = low;
        out[1] = high;
    } else {
        out[0] = high;
        out[1] = low;
    }
    return out + 2;
}

// Encodes `text` into `out`, which has room for two bytes a byte of text (the most any
// character takes); gives the end.
template <ByteOrder order>
char* encode_utf16_into(std::string_view text, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
#if defined(__SSE2__)
        // A run of ASCII is widened sixteen bytes at a time.
        while (size - i >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            if (_mm_movemask_epi8(block) != 0) break;
            const __m128i zero = _mm_setzero_si128();
            __m128i first = _mm_unpacklo_epi8(block, zero);
            __m128i second = _mm_unpackhi_epi8(block, zero);
            if constexpr (order == ByteOrder::high_first) {
                first = _mm_slli_epi16(first, 8);
                second = _mm_slli_epi16(second, 8);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), second);
            out += 32;
            i += 16;
        }
#endif
        const std::size_t stop = std::min(size, i + 16);
        while (i < stop) {
            if (bytes[i] < 0x80) {
                out = write_utf16_unit<order>(out, bytes[i]);
                ++i;
                continue;
            }
            // Text always comes from UTF-8 that was checked; a stray invalid byte would become
            // U+FFFD rather than a broken unit.
            const auto next = base::code_point_at(text, i);
            i += next.length;
            if (next.code_point < 0x10000) {
                out = write_utf16_unit<order>(out, next.code_point);
            } else {
                const char32_t offset = next.code_point - 0x10000;
                out = write_utf16_unit<order>(out, 0xD800 + (offset >> 10));
                out = write_utf16_unit<order>(out, 0xDC00 + (offset & 0x3FF));
            }
        }
    }
    return out;
}

std::string encode_utf16(std::string_view text, ByteOrder order) {
    const std::string_view mark = order == ByteOrder::low_first ? utf16_le_mark : utf16_be_mark;
    std::string bytes;
    bytes.resize_and_overwrite(mark.size() + text.size() * 2, [&](char* out, std::size_t) -> std::size_t {
        std::memcpy(out, mark.data(), mark.size());
        char* end = order == ByteOrder::low_first ? encode_utf16_into<ByteOrder::low_first>(text, out + mark.size())
                                                  : encode_utf16_into<ByteOrder::high_first>(text, out + mark.size());
        return static_cast<std::size_t>(end - out);
    });
    return bytes;
}

bool is_control_byte(unsigned char byte) {
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r';
}

bool holds_control_byte(std::string_view input) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the bytes below 20 that are none of the four allowed ones.
    const __m128i below_20 = _mm_set1_epi8(0x1F);
    for (; input.size() - i >= 16; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(block, below_20), block);
        const __m128i allowed = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\f')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
        if (_mm_movemask_epi8(_mm_andnot_si128(allowed, low)) != 0) return true;
    }
#endif
    for (; i < input.size(); ++i)
        if (is_control_byte(bytes[i])) return true;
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
            i += base::ascii_prefix_length(input.substr(i));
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
