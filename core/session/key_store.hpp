// Keeps the device's Ed25519 identity between runs: in the key file that "QAVO_KEY_FILE"
// names, otherwise as one entry of the OS keychain. A key profile selects one of several
// identities on the same computer. Only the 32-byte seed is stored, as 44 characters of
// padded standard base64 with no line end.
#pragma once

#include "base/error.hpp"
#include "protocol/identity.hpp"

#include <string>
#include <string_view>

namespace qv::session {

// The reverse-domain name of the application: the keychain entry's service.
inline constexpr std::string_view application_identifier = "com.qvrozaz.Rozaz";

// Replaces the process-wide key profile with `profile`, unchanged; empty means the default
// identity. A session that already loaded its key keeps it.
void set_key_profile(std::string profile);

// A copy of the current key profile.
[[nodiscard]] std::string key_profile();

// The keychain account of a profile: "device-key", or "device-key-" followed by the
// profile's first 64 ASCII letters, digits and "-" (all other characters dropped).
[[nodiscard]] std::string key_account_name(std::string_view profile);

// Reads a stored seed (white space around it allowed) into the key it makes. Fails with
// "decode stored device seed" or "stored device seed is not 32 bytes".
[[nodiscard]] Result<protocol::DeviceKey> decode_device_seed(std::string_view text);

// The device key of the current profile, made and stored the first time. Nothing is
// cached: a changed profile, file or keychain entry counts from the next call. A stored key
// that does not decode is never replaced. This makes blocking file and D-Bus calls: run it
// on the blocking pool.
[[nodiscard]] Result<protocol::DeviceKey> load_device_key();

} // namespace qv::session
