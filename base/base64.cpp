/*
 * Turns bytes into base64 text and back with lookup tables built at compile time for both
 * alphabets. Encoding sizes the string first, writes whole three-byte groups through the pair
 * table, and then the last one or two bytes character by character. Decoding settles the length
 * and strips the padding, then tries decode_quickly; when that returns nothing, decode_exactly
 * goes over the same characters to produce the error. Both decoders rely on decode_base64 having
 * refused a length that leaves one character over.
 */
#include "base/base64.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace qv::base {
namespace {

constexpr std::string_view standard_characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view characters_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? standard_characters : url_characters;
}

// Each byte's value in the alphabet, or -1.
using ValueTable = std::array<std::int8_t, 256>;

constexpr ValueTable value_table(std::string_view characters) {
    ValueTable table{};
    // Zero is the value of 'A', so bytes outside the alphabet need a marker of their own.
    table.fill(-1);
    for (std::size_t i = 0; i < characters.size(); ++i)
        table[static_cast<unsigned char>(characters[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr ValueTable standard_values = value_table(standard_characters);
constexpr ValueTable url_values = value_table(url_characters);

// Two characters for each 12 bits, so a group of three bytes is written with two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

// Index i holds the characters for its upper and lower six bits. "Man" is 0x4D616E: entry 0x4D6
// (19 and 22) gives "TW" and entry 0x16E (5 and 46) gives "Fu".
constexpr PairTable pair_table(std::string_view characters) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {characters[i >> 6], characters[i & 0x3F]};
    return table;
}

constexpr PairTable standard_pairs = pair_table(standard_characters);
constexpr PairTable url_pairs = pair_table(url_characters);

std::string encode(const std::uint8_t* bytes, std::size_t size, Base64Alphabet alphabet,
                   Base64Padding padding) {
    const std::string_view characters = characters_of(alphabet);
    const PairTable& pairs = alphabet == Base64Alphabet::standard ? standard_pairs : url_pairs;
    const std::size_t rest = size % 3;
    // Without padding, one byte left over takes two characters and two take three; with it the
    // tail is a full four. Five bytes thus give 4 + 3 = 7 characters, or 8 padded.
    const std::size_t tail = rest == 0 ? 0 : padding == Base64Padding::required ? 4 : rest + 1;
    std::string text(size / 3 * 4 + tail, '\0');
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        std::memcpy(out, pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, pairs[group & 0xFFF].data(), 2);
        out += 4;
    }
    if (rest > 0) {
        // The absent bytes count as zero bits, which is what the decoders demand of the last
        // character. A lone "M" (0x4D) gives 19 and 16, so "TQ", followed by "==" when padded.
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) group |= bytes[i + 1] << 8;
        *out++ = characters[(group >> 18) & 0x3F];
        *out++ = characters[(group >> 12) & 0x3F];
        if (rest == 2) *out++ = characters[(group >> 6) & 0x3F];
        if (padding == Base64Padding::required) {
            if (rest == 1) *out++ = '=';
            *out++ = '=';
        }
    }
    return text;
}

// Character by character, naming the first fault; also the reference the quick path below
// must agree with.
Result<std::vector<std::uint8_t>> decode_exactly(std::string_view data, const ValueTable& values) {
    std::vector<std::uint8_t> bytes;
    // The extra two cover the longest tail, three characters for two bytes, so push_back never
    // reallocates.
    bytes.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const int value = values[static_cast<unsigned char>(data[i])];
        if (value < 0) {
            return fail(data[i] == '=' ? "invalid base64 padding"
                                       : "invalid base64 character at offset " +
                                             std::to_string(i));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // Over four characters the count runs 6, 12, 10, 8, leaving 4, 2 and then 0 bits after
        // each byte. Masking drops the bits already written, so the check after the loop sees only
        // the leftover.
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // What is left over did not fill a byte; a canonical encoder writes it as zeros.
    if (bits != 0) {
        return fail("base64 has trailing bits set");
    }
    return bytes;
}

// Four characters to three bytes at a time into a buffer sized once. Any fault sends the text
// to decode_exactly, which names it; a good text never goes there.
std::optional<std::vector<std::uint8_t>> decode_quickly(std::string_view data,
                                                       const ValueTable& values) {
    const auto value = [&](std::size_t i) {
        // The cast turns -1 into 0xFF, whose 0x80 bit no valid value (0 to 63) has, so one test on
        // the ORed values finds a bad character anywhere in the group.
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(values[static_cast<unsigned char>(data[i])]));
    };
    const std::size_t groups = data.size() / 4;
    const std::size_t rest = data.size() % 4; // 0, 2 or 3: callers refused 1
    std::vector<std::uint8_t> bytes(groups * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* out = bytes.data();
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t i = g * 4;
        const std::uint32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        if (((a | b | c | d) & 0x80) != 0) return std::nullopt;
        const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<std::uint8_t>(group >> 16);
        out[1] = static_cast<std::uint8_t>(group >> 8);
        out[2] = static_cast<std::uint8_t>(group);
        out += 3;
    }
    if (rest >= 2) {
        const std::size_t i = groups * 4;
        const std::uint32_t a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
        if (((a | b | c) & 0x80) != 0) return std::nullopt;
        // For "TR" the values 19 and 17 make 0x4D1000: the byte is 0x4D and the stray 0x1000 is
        // refused. "TQ" makes 0x4D0000 and passes.
        const std::uint32_t group = a << 18 | b << 12 | c << 6;
        // The unused low bits of the last character must be zero.
        if ((group & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0) return std::nullopt;
        out[0] = static_cast<std::uint8_t>(group >> 16);
        if (rest == 3) out[1] = static_cast<std::uint8_t>(group >> 8);
    }
    return bytes;
}

} // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    std::string_view data = text;
    if (padding == Base64Padding::required) {
        if (text.size() % 4 != 0) {
            return fail("invalid base64 length " + std::to_string(text.size()));
        }
        std::size_t pad = 0;
        // At most two signs are taken off. A third stays in the data and fails there as a
        // character, so "A===" is refused.
        while (pad < 2 && pad < data.size() && data[data.size() - 1 - pad] == '=') {
            ++pad;
        }
        data.remove_suffix(pad);
    }
    // One character left over carries six bits, too few for a byte. With padding required, the
    // multiple-of-four check and the removal of at most two signs already rule this out.
    if (data.size() % 4 == 1) {
        return fail("invalid base64 length " + std::to_string(text.size()));
    }

    const ValueTable& values = alphabet == Base64Alphabet::standard ? standard_values : url_values;
    // Sized once: the bytes may be a secret that the caller scrubs, so no copy is left behind
    // by a growing buffer.
    if (auto bytes = decode_quickly(data, values)) return std::move(*bytes);
    return decode_exactly(data, values);
}

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
    return encode(bytes.data(), bytes.size(), alphabet, padding);
}

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    // Read as unsigned, so that a byte above 0x7F enters the shifts as 128 to 255 and not as a
    // negative number.
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), alphabet,
                  padding);
}

} // namespace qv::base
