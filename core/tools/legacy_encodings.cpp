#include "core/tools/legacy_encodings.hpp"

#include "base/utf8.hpp"
#include "core/tools/encoding_tables.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace qv::tools {
namespace {

namespace tables = encoding_tables;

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

std::optional<std::string> gbk_decode(std::string_view input) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = input.size();
    std::string text;
    text.reserve(size + size / 2);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char first = bytes[i];
        if (first < 0x80) {
            text += static_cast<char>(first);
            ++i;
            continue;
        }
        if (first == 0x80) {
            base::append_utf8(text, U'\u20AC');
            ++i;
            continue;
        }
        if (first == 0xFF || i + 1 >= size) return std::nullopt;
        const unsigned char second = bytes[i + 1];
        if (in_range(second, 0x30, 0x39)) {
            if (i + 3 >= size) return std::nullopt;
            const unsigned char third = bytes[i + 2];
            const unsigned char fourth = bytes[i + 3];
            if (!in_range(third, 0x81, 0xFE) || !in_range(fourth, 0x30, 0x39)) return std::nullopt;
            const std::uint32_t pointer = (first - 0x81) * 12600u + (second - 0x30) * 1260u +
                                          (third - 0x81) * 10u + (fourth - 0x30);
            const char32_t code_point = four_byte_code_point(pointer);
            if (code_point == 0) return std::nullopt;
            base::append_utf8(text, code_point);
            i += 4;
            continue;
        }
        if (!in_range(second, 0x40, 0x7E) && !in_range(second, 0x80, 0xFE)) return std::nullopt;
        const unsigned offset = second < 0x7F ? 0x40 : 0x41;
        const std::size_t pointer = (first - 0x81) * 190u + (second - offset);
        const char32_t code_point = tables::gbk_two_byte[pointer];
        if (code_point == 0) return std::nullopt;
        base::append_utf8(text, code_point);
        i += 2;
    }
    return text;
}

std::optional<std::string> gbk_encode(std::string_view text) {
    const auto& pointers = gbk_pointer_by_code_point();
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto next = base::code_point_at(text, i);
        if (!next.valid) return std::nullopt;
        i += next.length;
        const char32_t code_point = next.code_point;
        if (code_point < 0x80) {
            bytes += static_cast<char>(code_point);
            continue;
        }
        // A private-use character that the standard keeps out of GBK's encoder.
        if (code_point == 0xE5E5) return std::nullopt;
        if (code_point == 0x20AC) {
            bytes += static_cast<char>(0x80);
            continue;
        }
        if (code_point > 0xFFFF || pointers[code_point] == 0) return std::nullopt;
        const unsigned pointer = pointers[code_point] - 1u;
        const unsigned trail = pointer % 190;
        bytes += static_cast<char>(pointer / 190 + 0x81);
        bytes += static_cast<char>(trail + (trail < 0x3F ? 0x40 : 0x41));
    }
    return bytes;
}

std::string windows1252_decode(std::string_view input) {
    std::string text;
    text.reserve(input.size() * 2);
    for (unsigned char byte : input) {
        if (byte < 0x80) text += static_cast<char>(byte);
        else if (byte < 0xA0) base::append_utf8(text, tables::windows1252_high[byte - 0x80]);
        else base::append_utf8(text, byte);
    }
    return text;
}

std::optional<std::string> windows1252_encode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto next = base::code_point_at(text, i);
        if (!next.valid) return std::nullopt;
        i += next.length;
        const char32_t code_point = next.code_point;
        if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
            bytes += static_cast<char>(code_point);
            continue;
        }
        const auto* begin = tables::windows1252_high;
        const auto* end = begin + tables::windows1252_high_size;
        const auto* found = std::find(begin, end, code_point);
        if (found == end) return std::nullopt;
        bytes += static_cast<char>(0x80 + (found - begin));
    }
    return bytes;
}

} // namespace qv::tools
