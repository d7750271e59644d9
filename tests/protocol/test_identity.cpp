/*
 * Checks Ed25519 device keys through their text forms: the public key as lowercase hex and as
 * padded base64, and signatures as padded base64. Published vectors are turned from hex into bytes
 * and encoded again by a separate base64 routine, so the expected texts do not come from the code
 * under test. Valid keys and signatures come first, then the wiping of the seed. A table of
 * altered inputs, all derived from the third vector, ends the file with what verification has to
 * refuse.
 */
#include "protocol/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace qv::protocol {
namespace {

// Two digits make one byte, so "af82" becomes af 82 and an empty text gives no bytes. A single
// digit left at the end would be dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    return bytes;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The seed text must hold 64 hex digits, because the span takes 32 bytes from the vector without
// looking at its size. The span is valid only until this function returns.
DeviceKey key_of_hex(std::string_view seed_hex) {
    const auto seed = from_hex(seed_hex);
    return device_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// Standard base64 of raw bytes, written out independently of the code under test.
std::string base64_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Three bytes form a 24-bit group that is cut into four 6-bit digits, with '=' for digits that
    // have no byte behind them. The single byte 0x72 gives the group 0x720000, whose first digits
    // are 28 and 32, hence "cg==".
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = bytes[at] << 16;
        if (at + 1 < bytes.size()) group |= bytes[at + 1] << 8;
        if (at + 2 < bytes.size()) group |= bytes[at + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += at + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += at + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// All fields are hex text; an empty message stands for zero bytes.
struct Rfc8032Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Vector rfc8032_vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(DeviceIdentity, signs_and_verifies_the_rfc_8032_vectors) {
    for (const Rfc8032Vector& vector : rfc8032_vectors) {
        const DeviceKey key = key_of_hex(vector.seed);
        const std::string message = as_text(from_hex(vector.message));
        // The fingerprint is the whole public key in hex, not a hash of it, so the vector's text
        // can be compared directly.
        EXPECT_EQ(key_fingerprint_hex(key), vector.public_key);
        EXPECT_EQ(public_key_base64(key), base64_of(from_hex(vector.public_key)));
        const std::string signature = base64_of(from_hex(vector.signature));
        // Ed25519 signatures contain no randomness: one key and one message give exactly one
        // signature, which is why equality can be demanded here.
        EXPECT_EQ(sign_base64(key, message), signature);
        EXPECT_TRUE(verify_base64(public_key_base64(key), message, signature));
    }
}

// The lengths follow from the byte counts. 32 bytes are 64 hex digits, or ten base64 groups and
// two bytes over, which makes 44 characters with one pad. 64 bytes leave one byte over after 21
// groups, which makes 88 characters with two pads.
TEST(DeviceIdentity, text_forms_have_their_fixed_shapes) {
    for (int round = 0; round < 20; ++round) {
        const DeviceKey key = generate_device_key();
        const std::string id = key_fingerprint_hex(key);
        EXPECT_EQ(id.size(), 64u);
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << id;
        const std::string public_text = public_key_base64(key);
        EXPECT_EQ(public_text.size(), 44u);
        EXPECT_EQ(public_text.back(), '=');
        EXPECT_NE(public_text[42], '=');
        const std::string signature = sign_base64(key, "");
        EXPECT_EQ(signature.size(), 88u);
        EXPECT_EQ(signature.substr(86), "==");
        EXPECT_TRUE(verify_base64(public_text, "", signature));
    }
}

TEST(DeviceIdentity, writes_bytes_below_16_with_a_leading_zero) {
    // RFC 8032 test 2's public key starts with 0x3d and holds 0x0a and 0x0c.
    const DeviceKey key = key_of_hex(rfc8032_vectors[1].seed);
    const std::string id = key_fingerprint_hex(key);
    // Printing 0x0c as a lone "c" would shorten the text, and this last pair would no longer be
    // found at position 62.
    EXPECT_EQ(id.substr(62), "0c");
    EXPECT_NE(id.find("0aa7"), std::string::npos);
}

TEST(DeviceIdentity, the_same_seed_gives_the_same_key_and_signatures) {
    const DeviceKey first = generate_device_key();
    const DeviceKey second = device_key_from_seed(first.seed());
    EXPECT_EQ(key_fingerprint_hex(first), key_fingerprint_hex(second));
    EXPECT_EQ(sign_base64(first, "nonce-1234"), sign_base64(second, "nonce-1234"));
    // A third, freshly generated key must differ, which a generator returning a constant would not
    // pass.
    EXPECT_NE(key_fingerprint_hex(first), key_fingerprint_hex(generate_device_key()));
}

TEST(DeviceIdentity, signs_the_nonce_bytes_exactly_as_given) {
    const DeviceKey key = generate_device_key();
    // The leading space, the two-byte letter and the final newline would each be lost or altered
    // by trimming or re-encoding. The trimmed text below must therefore fail.
    const std::string nonce = " n\xc3\xa9once\n";
    const std::string signature = sign_base64(key, nonce);
    EXPECT_TRUE(verify_base64(public_key_base64(key), nonce, signature));
    EXPECT_FALSE(verify_base64(public_key_base64(key), "n\xc3\xa9once", signature));
}

TEST(DeviceIdentity, zeroes_the_seed_when_a_key_is_discarded) {
    const DeviceKey original = key_of_hex(rfc8032_vectors[0].seed);
    alignas(DeviceKey) unsigned char storage[sizeof(DeviceKey)];
    // Placement new builds the copy in a buffer that outlives it, so the bytes can be examined
    // after the explicit destructor call. The equality check before that call shows that the seed
    // was there to be wiped.
    auto* copy = new (storage) DeviceKey(original);
    ASSERT_TRUE(std::equal(copy->seed().begin(), copy->seed().end(), original.seed().begin()));
    const auto* seed_bytes = reinterpret_cast<const unsigned char*>(copy->seed().data());
    // The position of the seed is taken while the copy is still alive, since seed() cannot be
    // called on a destroyed object.
    const std::size_t seed_offset = seed_bytes - storage;
    copy->~DeviceKey();
    EXPECT_TRUE(std::all_of(storage + seed_offset, storage + seed_offset + 32,
                            [](unsigned char byte) { return byte == 0; }));
}

// A change to the valid signature (or key, or message) of RFC 8032 test 3 that must be refused.
struct Malformed {
    const char* name;
    std::string public_key;
    std::string message;
    std::string signature;
};

// Each case alters one of key, message and signature and leaves the other two valid, so a refusal
// can be put down to that change.
std::vector<Malformed> malformed_cases() {
    const Rfc8032Vector& vector = rfc8032_vectors[2];
    const std::vector<std::uint8_t> public_key = from_hex(vector.public_key);
    const std::vector<std::uint8_t> signature = from_hex(vector.signature);
    const std::string message = as_text(from_hex(vector.message));
    const std::string key_text = base64_of(public_key);
    const std::string signature_text = base64_of(signature);

    // S + L: the same point, so only the canonical-S rule refuses it.
    std::vector<std::uint8_t> s_plus_order = signature;
    // The group order L is stored with its lowest byte first, as S is in the second half of a
    // signature.
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Adds byte by byte with a carry of 0 or 1. The first byte of S is 0x18, and 0x18 + 0xed =
        // 0x105 stores 0x05 and carries 1. Both numbers are below 2^253, so the sum fits in 32
        // bytes and no final carry is lost.
        const unsigned sum = s_plus_order[32 + i] + order[i] + carry;
        s_plus_order[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // A canonical S is smaller than L, which makes L itself the first value out of range.
    std::vector<std::uint8_t> s_is_order = signature;
    std::copy(std::begin(order), std::end(order), s_is_order.begin() + 32);

    // The bytes are taken by value, so the caller's vector stays as it was. Index 3 lies in R,
    // which fills bytes 0 to 31, and index 40 lies in S.
    auto changed = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0x42);
        return bytes;
    };
    // The last base64 digit of a key carries 2 unused bits: setting them leaves the bytes alone.
    std::string key_with_trailing_bits = key_text;
    // The key ends in the bytes 80 25, whose last digit is 'U', value 20 or binary 010100. Adding
    // 1 gives 'V', 010101, which touches only the unused low bits.
    key_with_trailing_bits[42] = static_cast<char>(key_with_trailing_bits[42] + 1);

    // Several texts here would still give the right bytes in a lenient base64 decoder: those with
    // missing pads, line breaks, a space or trailing bits. They must be refused for their form
    // alone, so that a key or signature has just one accepted spelling.
    return {
        {"changed message byte", key_text, "af83", signature_text},
        {"message with an extra byte", key_text, message + '\0', signature_text},
        {"changed R", key_text, message, base64_of(changed(signature, 3))},
        {"changed S", key_text, message, base64_of(changed(signature, 40))},
        {"S plus the group order", key_text, message, base64_of(s_plus_order)},
        {"S equal to the group order", key_text, message, base64_of(s_is_order)},
        {"another key", base64_of(from_hex(rfc8032_vectors[0].public_key)), message, signature_text},
        {"key of 31 bytes", base64_of(resized(public_key, 31)), message, signature_text},
        {"key of 33 bytes", base64_of(resized(public_key, 33)), message, signature_text},
        {"signature of 63 bytes", key_text, message, base64_of(resized(signature, 63))},
        {"signature of 65 bytes", key_text, message, base64_of(resized(signature, 65))},
        {"key without its padding", key_text.substr(0, 43), message, signature_text},
        {"signature without its padding", key_text, message, signature_text.substr(0, 86)},
        {"signature with one of two pads", key_text, message, signature_text.substr(0, 87)},
        {"key with nonzero trailing bits", key_with_trailing_bits, message, signature_text},
        {"key with a trailing line break", key_text + "\n", message, signature_text},
        {"key with a space inside", key_text.substr(0, 20) + " " + key_text.substr(20), message,
         signature_text},
        {"signature with a line break inside",
         key_text, message, signature_text.substr(0, 64) + "\n" + signature_text.substr(64)},
        {"url-safe alphabet", key_text, message,
         [&] {
             // The bytes 27 e6 9c of this signature encode as "J+ac", so the replacement does
             // change the text.
             std::string text = signature_text;
             std::replace(text.begin(), text.end(), '+', '-');
             std::replace(text.begin(), text.end(), '/', '_');
             return text;
         }()},
        {"padding in the middle", key_text.substr(0, 4) + "====" + key_text.substr(8), message,
         signature_text},
        {"empty key", "", message, signature_text},
        {"empty signature", key_text, message, ""},
        // y = 2 does not give a point of the curve (x squared has no square root).
        {"key that is not a curve point", base64_of(resized(from_hex("02"), 32)), message,
         signature_text},
    };
}

TEST(DeviceIdentity, refuses_every_malformed_or_wrong_signature) {
    const Rfc8032Vector& vector = rfc8032_vectors[2];
    // The unaltered vector has to verify first; otherwise a verifier that refuses everything would
    // pass the loop below.
    ASSERT_TRUE(verify_base64(base64_of(from_hex(vector.public_key)),
                              as_text(from_hex(vector.message)),
                              base64_of(from_hex(vector.signature))));
    for (const Malformed& c : malformed_cases())
        EXPECT_FALSE(verify_base64(c.public_key, c.message, c.signature)) << c.name;
}

} // namespace
} // namespace qv::protocol
