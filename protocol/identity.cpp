/*
 * Creates the device key and signs and verifies with it, using OpenSSL's Ed25519 and base64 text
 * at the edges. Both ways of getting a key end in device_key_from_seed, which derives the public
 * half, so the two halves stored in a DeviceKey belong together. Signing rebuilds the OpenSSL key
 * from the seed on each call and keeps nothing between calls. Failures while making a key or
 * signing end the process, whereas verification answers bad input with false. Local copies of the
 * seed are overwritten before a finished key is returned.
 */
#include "protocol/identity.hpp"

#include "base/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qv::protocol {
namespace {

// An Ed25519 signature is R followed by S, 32 bytes each, which is why verify_base64 finds S at
// offset 32.
constexpr std::size_t signature_size = 64;

// The order L of the Ed25519 base point, little-endian as signatures carry S.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Aborts without unwinding, so no destructor runs. Callers use it where they have no result to
// return.
[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// OpenSSL takes the 32-byte seed as the raw private key and derives the signing scalar and the
// public key from it.
PkeyPtr private_key_of(const DeviceKey::Seed& seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) fatal("signature operation failed");
    return key;
}

// S must be below the group order; otherwise S and S + L would both verify.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> scalar) {
    // The numbers are little-endian, so the comparison starts at byte 31, the most significant. A
    // top byte of 0x0f is below 0x10 and decides at once; only equal bytes move on to the next
    // lower one.
    for (std::size_t i = scalar.size(); i-- > 0;) {
        if (scalar[i] < group_order[i]) return true;
        if (scalar[i] > group_order[i]) return false;
    }
    return false; // equal to L
}

} // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die.
DeviceKey::~DeviceKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

DeviceKey generate_device_key() {
    DeviceKey::Seed seed;
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until the seed is full.
    while (filled < seed.size()) {
        const ssize_t got = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("the operating system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    DeviceKey key = device_key_from_seed(seed);
    // The key holds its own copy by now, so this one can be wiped.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

DeviceKey device_key_from_seed(std::span<const std::uint8_t, device_key_seed_size> seed_bytes) {
    DeviceKey::Seed seed;
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    const PkeyPtr key = private_key_of(seed);
    DeviceKey::PublicKey public_key;
    std::size_t length = public_key.size();
    // `length` goes in as the buffer size and comes back as the bytes written; both the call and
    // the size must be right.
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
        length != public_key.size())
        fatal("signature operation failed");
    DeviceKey device_key(seed, public_key);
    OPENSSL_cleanse(seed.data(), seed.size());
    return device_key;
}

std::string key_fingerprint_hex(const DeviceKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * key.public_key().size());
    // The high half of the byte comes first: 0xA7 becomes "a7".
    for (std::uint8_t byte : key.public_key()) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string public_key_base64(const DeviceKey& key) { return base::encode_base64(key.public_key()); }

std::string sign_base64(const DeviceKey& key, std::string_view message) {
    const PkeyPtr private_key = private_key_of(key.seed());
    const MdContextPtr context(EVP_MD_CTX_new());
    std::array<std::uint8_t, signature_size> signature;
    std::size_t length = signature.size();
    // The digest arguments are null because Ed25519 does its own hashing, and the message must go
    // through the one-shot call, since this algorithm has no incremental update.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size())
        fatal("signature operation failed");
    return base::encode_base64(signature);
}

bool verify_base64(std::string_view public_key_text, std::string_view message,
                   std::string_view signature_text) {
    // Strict standard base64 with padding: anything that another decoder might read
    // differently (white space, line breaks, nonzero unused bits) is refused.
    const auto public_key = base::decode_base64(public_key_text);
    if (!public_key || public_key->size() != device_public_key_size) return false;
    const auto signature = base::decode_base64(signature_text);
    // This size check must come before the scalar check, which reads 32 bytes from offset 32.
    if (!signature || signature->size() != signature_size) return false;
    if (!is_canonical_scalar(std::span<const std::uint8_t, 32>(signature->data() + 32, 32)))
        return false;

    // OpenSSL checks that the key decodes to a curve point and compares the encoding of
    // [S]B - [k]A with R byte for byte.
    const PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(),
                                                  public_key->size()));
    const MdContextPtr context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The call can return 0 or a negative number on failure, so only exactly 1 counts as valid.
    return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

} // namespace qv::protocol
