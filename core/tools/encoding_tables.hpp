// The WHATWG Encoding Standard's GBK and windows-1252 data, generated into
// encoding_tables.cpp by tools/gen_encoding_tables.js.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tools::encoding_tables {

// Two-byte GBK: code point by pointer (lead 81..FE, trail 40..7E and 80..FE, in the
// standard's pointer order); 0 where the pair has no character.
inline constexpr std::size_t gbk_two_byte_size = 126 * 190;
extern const std::uint16_t gbk_two_byte[gbk_two_byte_size];

// Four-byte GB18030 sequences that name BMP code points: from `pointer` on, code points run
// on from `code_point` until the next range starts.
struct Gb18030Range {
    std::uint32_t pointer;
    std::uint16_t code_point;
};
// Sorted by pointer; the first starts at pointer 0.
extern const Gb18030Range gb18030_ranges[];
extern const std::size_t gb18030_ranges_size;
inline constexpr std::uint32_t gb18030_last_bmp_pointer = 39419;

// windows-1252 bytes 80..9F; every other byte is its own code point.
inline constexpr std::size_t windows1252_high_size = 32;
extern const std::uint16_t windows1252_high[windows1252_high_size];

} // namespace qv::tools::encoding_tables
