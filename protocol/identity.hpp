// The device's identity: an Ed25519 key pair. Its public half, as 64 lower-case hex digits
// (the device id) and as padded base64, is what the login presents; its signature of the
// server's challenge proves the device holds the secret half.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::protocol {

inline constexpr std::size_t device_key_seed_size = 32;
inline constexpr std::size_t device_public_key_size = 32;

class DeviceKey {
public:
    using Seed = std::array<std::uint8_t, device_key_seed_size>;
    using PublicKey = std::array<std::uint8_t, device_public_key_size>;

    // Every copy overwrites its own seed with zeros when it is discarded. There is no move:
    // a move would leave a second copy of the secret behind, so moving copies.
    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey();

    const PublicKey& public_key() const { return public_key_; }
    // The secret half, for the key store only.
    const Seed& seed() const { return seed_; }

private:
    DeviceKey(const Seed& seed, const PublicKey& public_key)
        : seed_(seed), public_key_(public_key) {}
    friend DeviceKey device_key_from_seed(std::span<const std::uint8_t, device_key_seed_size>);

    Seed seed_;
    PublicKey public_key_;
};

// A new key from 32 bytes of the operating system's random source. A failing random source
// is fatal: no key can be made without it.
[[nodiscard]] DeviceKey generate_device_key();

// The key of a stored seed; the same seed always gives the same key.
[[nodiscard]] DeviceKey device_key_from_seed(std::span<const std::uint8_t, device_key_seed_size> seed);

// The device id: the public key as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string key_fingerprint_hex(const DeviceKey& key);

// The public key as 44 characters of padded standard base64.
[[nodiscard]] std::string public_key_base64(const DeviceKey& key);

// The deterministic Ed25519 signature (pure, no context) of exactly `message`, as 88
// characters of padded standard base64.
[[nodiscard]] std::string sign_base64(const DeviceKey& key, std::string_view message);

// True only when `signature_text` is a valid Ed25519 signature of `message` under
// `public_key_text`. Both texts must be canonical padded standard base64 (no whitespace, zero
// trailing bits), the key 32 bytes and a curve point, the signature 64 bytes with S below the
// group order. Any other input gives false.
[[nodiscard]] bool verify_base64(std::string_view public_key_text, std::string_view message,
                                 std::string_view signature_text);

} // namespace qv::protocol
