#include "core/tools/legacy_encodings.hpp"

#include "base/utf8.hpp"
#include "core/tools/encoding_tables.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qv::tools {
namespace {

namespace tables = encoding_tables;

// ASCII is the same bytes in UTF-8, GBK and windows-1252: the run that starts at `i` is copied
// to `out` in one block. Gives the index after the run; `out` moves past it.
std::size_t copy_ascii_run(std::string_view text, std::size_t i, char*& out) {
    const std::size_t run = base::ascii_prefix_length(text.substr(i));
    std::memcpy(out, text.data() + i, run);
    out += run;
    return i + run;
}

constexpr std::uint32_t first_supplementary_pointer = 189000;
constexpr std::uint32_t last_supplementary_pointer = 1237575;

// The code point that a four-byte GB18030 sequence names, or 0 for none.
char32_t four_byte_code_point(std::uint32_t pointer) {
    if (pointer >= first_supplementary_pointer && pointer <= last_supplementary_pointer)
        return 0x10000 + (pointer - first_supplementary_pointer);
    if (pointer > tables::gb18030_last_bmp_pointer) return 0;
    const auto* end = tables::gb18030_ranges + tables::gb18030_ranges_size;
    auto after = std::upper_bound(tables::gb18030_ranges, end, pointer,
                                  [](std::uint32_t p, const tables::Gb18030Range& range) {
                                      return p < range.pointer;
                                  });
    const auto& range = *(after - 1); // the first range starts at 0
    return range.code_point + (pointer - range.pointer);
}

// GBK pointer + 1 by BMP code point, 0 where GBK has no two-byte form. Where the table names
// one code point twice, the first pointer is the one the encoder uses.
const std::array<std::uint16_t, 0x10000>& gbk_pointer_by_code_point() {
    static const auto table = [] {
        auto built = std::make_unique<std::array<std::uint16_t, 0x10000>>();
        built->fill(0);
        for (std::size_t pointer = 0; pointer < tables::gbk_two_byte_size; ++pointer) {
            const std::uint16_t code_point = tables::gbk_two_byte[pointer];
            if (code_point != 0 && (*built)[code_point] == 0)
                (*built)[code_point] = static_cast<std::uint16_t>(pointer + 1);
        }
        return built;
    }();
    return *table;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

} // namespace

namespace {

// Decodes GBK into `out`, which has room for three bytes a byte of input (the most any byte
// takes: 80 becomes the three bytes of U+20AC); gives the end, or nothing for a malformed
// sequence.
char* gbk_decode_into(std::string_view input, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = input.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char first = bytes[i];
        if (first < 0x80) {
            i = copy_ascii_run(input, i, out);
            continue;
        }
        if (first == 0x80) {
            out = base::write_utf8(out, U'\u20AC');
            ++i;
            continue;
        }
        if (first == 0xFF || i + 1 >= size) return nullptr;
        const unsigned char second = bytes[i + 1];
        if (in_range(second, 0x30, 0x39)) {
            if (i + 3 >= size) return nullptr;
            const unsigned char third = bytes[i + 2];
            const unsigned char fourth = bytes[i + 3];
            if (!in_range(third, 0x81, 0xFE) || !in_range(fourth, 0x30, 0x39)) return nullptr;
            const std::uint32_t pointer = (first - 0x81) * 12600u + (second - 0x30) * 1260u +
                                          (third - 0x81) * 10u + (fourth - 0x30);
            const char32_t code_point = four_byte_code_point(pointer);
            if (code_point == 0) return nullptr;
            out = base::write_utf8(out, code_point);
            i += 4;
            continue;
        }
        if (!in_range(second, 0x40, 0x7E) && !in_range(second, 0x80, 0xFE)) return nullptr;
        const unsigned offset = second < 0x7F ? 0x40 : 0x41;
        const std::size_t pointer = (first - 0x81) * 190u + (second - offset);
        const char32_t code_point = tables::gbk_two_byte[pointer];
        if (code_point == 0) return nullptr;
        out = base::write_utf8(out, code_point);
        i += 2;
    }
    return out;
}

// Encodes UTF-8 text as GBK into `out`, which has room for as many bytes as the text has (no
// character takes more in GBK than in UTF-8); gives the end, or nothing for a character that
// GBK cannot express.
char* gbk_encode_into(std::string_view text, char* out) {
    const auto& pointers = gbk_pointer_by_code_point();
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            i = copy_ascii_run(text, i, out);
            continue;
        }
        const auto next = base::code_point_at(text, i);
        if (!next.valid) return nullptr;
        i += next.length;
        const char32_t code_point = next.code_point;
        // A private-use character that the standard keeps out of GBK's encoder.
        if (code_point == 0xE5E5) return nullptr;
        if (code_point == 0x20AC) {
            *out++ = static_cast<char>(0x80);
            continue;
        }
        if (code_point > 0xFFFF || pointers[code_point] == 0) return nullptr;
        const unsigned pointer = pointers[code_point] - 1u;
        const unsigned trail = pointer % 190;
        *out++ = static_cast<char>(pointer / 190 + 0x81);
        *out++ = static_cast<char>(trail + (trail < 0x3F ? 0x40 : 0x41));
    }
    return out;
}

// The UTF-8 form of each byte from 80 up in windows-1252: its length and bytes.
struct Utf8Form {
    unsigned char length;
    char bytes[3];
};

const std::array<Utf8Form, 128>& windows1252_utf8_forms() {
    static const auto forms = [] {
        std::array<Utf8Form, 128> built{};
        for (std::size_t byte = 0x80; byte <= 0xFF; ++byte) {
            const char32_t code_point = byte < 0xA0 ? tables::windows1252_high[byte - 0x80] : static_cast<char32_t>(byte);
            auto& form = built[byte - 0x80];
            form.length = static_cast<unsigned char>(base::write_utf8(form.bytes, code_point) - form.bytes);
        }
        return built;
    }();
    return forms;
}

// Sizes a string once for the most that `write` can produce, lets it fill the string in place
// and keeps what it wrote; nothing when it gives no end.
template <typename Write>
std::optional<std::string> written_in_place(std::size_t most, Write write) {
    bool done = true;
    std::string out;
    out.resize_and_overwrite(most, [&](char* start, std::size_t) -> std::size_t {
        char* end = write(start);
        done = end != nullptr;
        return done ? static_cast<std::size_t>(end - start) : 0;
    });
    if (!done) return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> gbk_decode(std::string_view bytes) {
    return written_in_place(bytes.size() * 3, [bytes](char* out) { return gbk_decode_into(bytes, out); });
}

std::optional<std::string> gbk_encode(std::string_view text) {
    return written_in_place(text.size(), [text](char* out) { return gbk_encode_into(text, out); });
}

std::string windows1252_decode(std::string_view input) {
    const auto& forms = windows1252_utf8_forms();
    auto text = written_in_place(input.size() * 3, [&](char* out) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
        std::size_t i = 0;
        while (i < input.size()) {
            if (bytes[i] < 0x80) {
                i = copy_ascii_run(input, i, out);
                continue;
            }
            const Utf8Form& form = forms[bytes[i] - 0x80];
            std::memcpy(out, form.bytes, 3);
            out += form.length;
            ++i;
        }
        return out;
    });
    return std::move(*text);
}

std::optional<std::string> windows1252_encode(std::string_view text) {
    return written_in_place(text.size(), [text](char* out) -> char* {
        std::size_t i = 0;
        while (i < text.size()) {
            if (static_cast<unsigned char>(text[i]) < 0x80) {
                i = copy_ascii_run(text, i, out);
                continue;
            }
            const auto next = base::code_point_at(text, i);
            if (!next.valid) return nullptr;
            i += next.length;
            const char32_t code_point = next.code_point;
            if (code_point >= 0xA0 && code_point <= 0xFF) {
                *out++ = static_cast<char>(code_point);
                continue;
            }
            const auto* begin = tables::windows1252_high;
            const auto* end = begin + tables::windows1252_high_size;
            const auto* found = std::find(begin, end, code_point);
            if (found == end) return nullptr;
            *out++ = static_cast<char>(0x80 + (found - begin));
        }
        return out;
    });
}

} // namespace qv::tools
