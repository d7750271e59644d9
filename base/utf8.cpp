#include "base/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::base {

CodePointAt code_point_at(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char lead = bytes[offset];
    const CodePointAt invalid{U'\uFFFD', 1, false};
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code_point;
    // The second byte's range is narrowed for the leads where overlong forms, surrogates or
    // code points above U+10FFFF would otherwise pass.
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return invalid;
    }
    if (size - offset < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = bytes[offset + i];
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high) return invalid;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, length, true};
}

namespace {

// Whether the sequence that the byte at `at` (80 or more) starts is one valid character; on
// success `at` moves past it. The second byte's range is narrowed for the leads where overlong
// forms, surrogates or code points above U+10FFFF would otherwise pass, as in code_point_at.
inline bool take_sequence(const unsigned char* bytes, std::size_t size, std::size_t& at) {
    const unsigned char lead = bytes[at];
    const std::size_t left = size - at;
    auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    if (lead < 0xC2) return false;
    if (lead < 0xE0) {
        if (left < 2 || !continuation(bytes[at + 1])) return false;
        at += 2;
        return true;
    }
    if (lead < 0xF0) {
        if (left < 3) return false;
        const unsigned char second = bytes[at + 1];
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (second < low || second > high || !continuation(bytes[at + 2])) return false;
        at += 3;
        return true;
    }
    if (lead < 0xF5) {
        if (left < 4) return false;
        const unsigned char second = bytes[at + 1];
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high || !continuation(bytes[at + 2]) ||
            !continuation(bytes[at + 3]))
            return false;
        at += 4;
        return true;
    }
    return false;
}

// The index of the first byte in memory order whose top bit is set in `marks` (not zero).
inline std::size_t first_marked_byte(std::uint64_t marks) {
    const int bits = std::endian::native == std::endian::little ? __builtin_ctzll(marks) : __builtin_clzll(marks);
    return static_cast<std::size_t>(bits) / 8;
}

#if defined(__x86_64__)
#define QV_UTF8_SHUFFLES 1

// The check of Keiser and Lemire ("Validating UTF-8 in less than one instruction per byte",
// 2021), sixteen or thirty-two bytes at a time. Each byte is classified together with the byte
// before it by three table look-ups (high and low half of the byte before, high half of this
// one) whose bits name the ways a pair can be wrong: a bit set in all three is an error. The
// third and fourth bytes of longer sequences are checked by where the leads two and three bytes
// back require a continuation.
namespace shuffle {

constexpr char too_short = 1 << 0; // a lead or ASCII where a continuation was due
constexpr char too_long = 1 << 1;  // a continuation after ASCII
constexpr char overlong_3 = 1 << 2;
constexpr char too_large = 1 << 3; // above U+10FFFF
constexpr char surrogate = 1 << 4;
constexpr char overlong_2 = 1 << 5;
constexpr char too_large_1000 = 1 << 6;
constexpr char overlong_4 = 1 << 6;
constexpr char two_continuations = static_cast<char>(1 << 7);
constexpr char carry = too_short | too_long | two_continuations;
constexpr char large = carry | too_large | too_large_1000;

// By the high half of the byte before.
inline __m128i byte_1_high_table() {
    return _mm_setr_epi8(too_long, too_long, too_long, too_long, too_long, too_long, too_long,
                         too_long, // ASCII
                         two_continuations, two_continuations, two_continuations,
                         two_continuations,                                    // continuation
                         too_short | overlong_2,                               // C0..CF
                         too_short,                                            // D0..DF
                         too_short | overlong_3 | surrogate,                   // E0..EF
                         too_short | too_large | too_large_1000 | overlong_4); // F0..FF
}

// By the low half of the byte before.
inline __m128i byte_1_low_table() {
    return _mm_setr_epi8(carry | overlong_3 | overlong_2 | overlong_4,           // _0
                         carry | overlong_2,                                     // _1
                         carry, carry,                                           // _2, _3
                         carry | too_large,                                      // _4
                         large, large, large, large, large, large, large, large, // _5 .. _C
                         large | surrogate,                                      // _D
                         large, large);                                          // _E, _F
}

// By the high half of the byte itself.
inline __m128i byte_2_high_table() {
    return _mm_setr_epi8(
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_long | overlong_2 | two_continuations | overlong_3 | too_large_1000 | overlong_4, // 80..8F
        too_long | overlong_2 | two_continuations | overlong_3 | too_large,                  // 90..9F
        too_long | overlong_2 | two_continuations | surrogate | too_large,                   // A0..AF
        too_long | overlong_2 | two_continuations | surrogate | too_large,                   // B0..BF
        too_short, too_short, too_short, too_short);
}

// The smallest lead that needs more bytes than are left after it, for the last three places of
// a block: 0xF0 and up three from the end, 0xE0 two from the end, 0xC0 at the end.
constexpr char needs_4 = static_cast<char>(0xF0 - 1);
constexpr char needs_3 = static_cast<char>(0xE0 - 1);
constexpr char needs_2 = static_cast<char>(0xC0 - 1);

struct Narrow {
    __m128i error;
    __m128i previous;
    __m128i previous_incomplete;
};

// Checks one block of sixteen bytes.
__attribute__((target("ssse3"))) inline void check_block(Narrow& state, __m128i input) {
    const __m128i low_half = _mm_set1_epi8(0x0F);
    const __m128i previous_1 = _mm_alignr_epi8(input, state.previous, 15);
    const __m128i byte_1_high =
        _mm_shuffle_epi8(byte_1_high_table(), _mm_and_si128(_mm_srli_epi16(previous_1, 4), low_half));
    const __m128i byte_1_low = _mm_shuffle_epi8(byte_1_low_table(), _mm_and_si128(previous_1, low_half));
    const __m128i byte_2_high =
        _mm_shuffle_epi8(byte_2_high_table(), _mm_and_si128(_mm_srli_epi16(input, 4), low_half));
    const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
    // Two bytes after a lead of three or four bytes, or three after one of four, a continuation
    // must follow; there the tables mark two continuations in a row, which is then no error.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, state.previous, 14),
                                        _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, state.previous, 13),
                                         _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must_continue =
        _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    state.error = _mm_or_si128(state.error, _mm_xor_si128(must_continue, special));
    const __m128i limits = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         needs_4, needs_3, needs_2);
    state.previous_incomplete = _mm_subs_epu8(input, limits);
    state.previous = input;
}

__attribute__((target("ssse3"))) bool valid_narrow(const unsigned char* bytes, std::size_t size) {
    const __m128i zero = _mm_setzero_si128();
    Narrow state{zero, zero, zero};
    std::size_t at = 0;
    // Sixty-four bytes at a time: all ASCII is passed at once (a sequence that the block before
    // left unfinished is then an error); anything else is checked block by block.
    for (; size - at >= 64; at += 64) {
        const auto* chunk = reinterpret_cast<const __m128i*>(bytes + at);
        const __m128i block_1 = _mm_loadu_si128(chunk);
        const __m128i block_2 = _mm_loadu_si128(chunk + 1);
        const __m128i block_3 = _mm_loadu_si128(chunk + 2);
        const __m128i block_4 = _mm_loadu_si128(chunk + 3);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(block_1, block_2), _mm_or_si128(block_3, block_4))) == 0) {
            state.error = _mm_or_si128(state.error, state.previous_incomplete);
            state.previous_incomplete = zero;
            state.previous = block_4;
            continue;
        }
        check_block(state, block_1);
        check_block(state, block_2);
        check_block(state, block_3);
        check_block(state, block_4);
    }
    for (; size - at >= 16; at += 16)
        check_block(state, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)));
    // The rest, followed by zero bytes: a sequence cut by the end then lacks its continuation.
    alignas(16) unsigned char rest[16] = {};
    std::memcpy(rest, bytes + at, size - at);
    check_block(state, _mm_load_si128(reinterpret_cast<const __m128i*>(rest)));
    const __m128i error = _mm_or_si128(state.error, state.previous_incomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) == 0xFFFF;
}

struct Wide {
    __m256i error;
    __m256i previous;
    __m256i previous_incomplete;
};

// The block's bytes moved `count` places later, the places freed filled from the end of the
// block before (the byte shift works within each half, so the halves are joined first).
template <int count>
__attribute__((target("avx2"))) inline __m256i shifted_in(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - count);
}

// Checks one block of thirty-two bytes.
__attribute__((target("avx2"))) inline void check_block(Wide& state, __m256i input) {
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i previous_1 = shifted_in<1>(input, state.previous);
    const __m256i byte_1_high = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(byte_1_high_table()),
                                                    _mm256_and_si256(_mm256_srli_epi16(previous_1, 4), low_half));
    const __m256i byte_1_low = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(byte_1_low_table()),
                                                   _mm256_and_si256(previous_1, low_half));
    const __m256i byte_2_high = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(byte_2_high_table()),
                                                    _mm256_and_si256(_mm256_srli_epi16(input, 4), low_half));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    const __m256i third = _mm256_subs_epu8(shifted_in<2>(input, state.previous),
                                           _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(shifted_in<3>(input, state.previous),
                                            _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    state.error = _mm256_or_si256(state.error, _mm256_xor_si256(must_continue, special));
    const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            needs_4, needs_3, needs_2);
    state.previous_incomplete = _mm256_subs_epu8(input, limits);
    state.previous = input;
}

__attribute__((target("avx2"))) bool valid_wide(const unsigned char* bytes, std::size_t size) {
    const __m256i zero = _mm256_setzero_si256();
    Wide state{zero, zero, zero};
    std::size_t at = 0;
    for (; size - at >= 64; at += 64) {
        const auto* chunk = reinterpret_cast<const __m256i*>(bytes + at);
        const __m256i block_1 = _mm256_loadu_si256(chunk);
        const __m256i block_2 = _mm256_loadu_si256(chunk + 1);
        if (_mm256_movemask_epi8(_mm256_or_si256(block_1, block_2)) == 0) {
            state.error = _mm256_or_si256(state.error, state.previous_incomplete);
            state.previous_incomplete = zero;
            state.previous = block_2;
            continue;
        }
        check_block(state, block_1);
        check_block(state, block_2);
    }
    for (; size - at >= 32; at += 32)
        check_block(state, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at)));
    alignas(32) unsigned char rest[32] = {};
    std::memcpy(rest, bytes + at, size - at);
    check_block(state, _mm256_load_si256(reinterpret_cast<const __m256i*>(rest)));
    const __m256i error = _mm256_or_si256(state.error, state.previous_incomplete);
    return _mm256_testz_si256(error, error) != 0;
}

} // namespace shuffle

bool is_valid_utf8_narrow(std::string_view text) {
    return shuffle::valid_narrow(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool is_valid_utf8_wide(std::string_view text) {
    return shuffle::valid_wide(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
#endif

} // namespace

bool is_valid_utf8(std::string_view text) {
    // The fastest form this processor runs, chosen once.
    static const auto check = detail::utf8_checks_of_this_processor().front().check;
    return check(text);
}

namespace detail {

bool is_valid_utf8_one_by_one(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    std::size_t at = 0;
    while (at < size) {
        // Text is mostly ASCII: look at sixteen bytes at a time and jump straight to the first
        // byte that is not ASCII.
        while (size - at >= 16) {
            std::uint64_t first;
            std::uint64_t second;
            std::memcpy(&first, bytes + at, 8);
            std::memcpy(&second, bytes + at + 8, 8);
            if (const std::uint64_t high = first & high_bits; high != 0) {
                at += first_marked_byte(high);
                break;
            }
            if (const std::uint64_t high = second & high_bits; high != 0) {
                at += 8 + first_marked_byte(high);
                break;
            }
            at += 16;
        }
        if (at >= size) break;
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        if (!take_sequence(bytes, size, at)) return false;
    }
    return true;
}

std::vector<Utf8Check> utf8_checks_of_this_processor() {
    std::vector<Utf8Check> checks;
#if defined(QV_UTF8_SHUFFLES)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) checks.push_back({"thirty-two bytes at a time", &is_valid_utf8_wide});
    if (__builtin_cpu_supports("ssse3")) checks.push_back({"sixteen bytes at a time", &is_valid_utf8_narrow});
#endif
    checks.push_back({"one sequence at a time", &is_valid_utf8_one_by_one});
    return checks;
}

} // namespace detail

void append_utf8(std::string& out, char32_t code_point) {
    char sequence[4];
    out.append(sequence, static_cast<std::size_t>(write_utf8(sequence, code_point) - sequence));
}

std::size_t ascii_prefix_length(std::string_view bytes) {
    const char* const start = bytes.data();
    const char* at = start;
    const char* const end = start + bytes.size();
#if defined(__SSE2__)
    // Sixty-four bytes a round while the run lasts, then sixteen: the top bit of each byte
    // is all the test needs.
    while (end - at >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
        at += 64;
    }
    while (end - at >= 16) {
        const int marks = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
        if (marks != 0) return static_cast<std::size_t>(at - start) + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marks)));
        at += 16;
    }
#endif
    while (at != end && static_cast<unsigned char>(*at) < 0x80) ++at;
    return static_cast<std::size_t>(at - start);
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const CodePointAt next = code_point_at(bytes, at);
        if (next.valid) out.append(bytes, at, next.length);
        else out += "\xEF\xBF\xBD";
        at += next.length;
    }
    return out;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += code_point_at(text, at).length;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += code_point_at(text, at).length;
    return text.substr(0, at);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const CodePointAt first = code_point_at(text, 0);
        if (!first.valid || !is_white_space(first.code_point)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // A sequence is at most four bytes: find where the last one starts.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const CodePointAt last = code_point_at(text, start);
        if (!last.valid || start + last.length != text.size() || !is_white_space(last.code_point))
            break;
        text.remove_suffix(last.length);
    }
    return text;
}

} // namespace qv::base
