/*
 * Makes, keeps and compares the bridge's token. Each thread seeds a key pair from the operating
 * system once, and every piece hashes its index under that pair before the first key moves on. The
 * pieces are joined into a token, which is held in one process-wide string behind a mutex. Reading
 * that string before a token is stored gives empty text.
 */
#include "desktop/bridge_token.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::desktop {

namespace {

// `bits` must lie between 1 and 63, since 0 would shift by the full 64 bits, which is undefined.
std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotate(v1, 13); v1 ^= v0; v0 = rotate(v0, 32);
        v2 += v3; v3 = rotate(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotate(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotate(v1, 17); v1 ^= v2; v2 = rotate(v2, 32);
    }
};

// `count` must not exceed 8. With 0 nothing is read and the result is 0.
std::uint64_t read_little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
    return value;
}

void fill_from_os(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from `done` until the buffer is full.
        ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A token without the OS's randomness would be guessable; no bridge is better.
            std::fprintf(stderr, "the operating system's random source failed\n");
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

struct ThreadKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    ThreadKeys() {
        std::uint64_t keys[2];
        fill_from_os(keys, sizeof keys);
        k0 = keys[0];
        k1 = keys[1];
    }
};

std::mutex token_mutex;
std::string token_text;

} // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t whole = data.size() / 8 * 8;
    for (std::size_t offset = 0; offset < whole; offset += 8) {
        std::uint64_t m = read_little_endian(bytes + offset, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // At most 7 bytes remain, which leaves the top byte free for the length. For 11 bytes of data,
    // the last 3 fill bits 0 to 23 and the number 11 goes into bits 56 to 63.
    std::uint64_t last = read_little_endian(bytes + whole, data.size() - whole) |
                         (std::uint64_t(data.size() & 0xff) << 56);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    // Marks the end of the input before the three closing rounds; each input word above gets only
    // one round.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string random_hex_u64(std::uint64_t index) {
    // One pair per thread means the keys can be read and advanced without a lock.
    thread_local ThreadKeys keys;
    std::uint64_t k0 = keys.k0;
    std::uint64_t k1 = keys.k1;
    keys.k0 += 1;  // wraps
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(index >> (8 * i));
    std::uint64_t hash = siphash13(k0, k1, std::string_view(reinterpret_cast<char*>(bytes), 8));
    // Sixteen digits and the terminating zero; the zero padding keeps every piece the same length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text, 16);
}

// Each index adds 16 digits, so a range of four, such as 0 to 4, gives 64.
std::string make_bridge_token(std::uint64_t first, std::uint64_t end) {
    std::string token;
    for (std::uint64_t i = first; i < end; ++i) token += random_hex_u64(i);
    return token;
}

void store_bridge_token(std::string token) {
    std::lock_guard lock(token_mutex);
    token_text = std::move(token);
}

std::string current_bridge_token() {
    std::lock_guard lock(token_mutex);
    return token_text;
}

bool tokens_match(std::string_view presented, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
    // turned away first.
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

} // namespace qv::desktop
