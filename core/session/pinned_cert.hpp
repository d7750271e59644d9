// Trust in the service's TLS certificate through a pin: the SHA-256 of the server's own
// certificate, which the user receives with the invitation. Certificate authorities, names
// and validity dates play no part; the handshake signatures are still verified by OpenSSL
// with the pinned certificate's key, which binds the connection to the key's holder.
#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace qv::session {

using CertDigest = std::array<std::uint8_t, 32>;

// The app's pin setting. An absent pin, or one that is blank after trimming, clears it;
// any other text is kept unchanged.
void set_cert_pin(std::optional<std::string_view> pin);

// The pin a connection uses: the app's setting when there is one, otherwise the value of
// "QAVO_CERT_SHA256" when it is set and valid UTF-8 (also when empty), otherwise nothing.
[[nodiscard]] std::optional<std::string> cert_pin_setting();

// Reads a pin text: 64 hexadecimal digits, either case, surrounded by any white space.
[[nodiscard]] Result<CertDigest> parse_cert_pin(std::string_view pin);

// The server-certificate check that replaces the usual chain verification.
class PinnedCert {
public:
    // The TLS code points that the connection offers, in order of preference.
    static constexpr std::array<std::uint16_t, 9> signature_schemes{
        0x0807, // Ed25519
        0x0403, // ECDSA P-256 with SHA-256
        0x0503, // ECDSA P-384 with SHA-384
        0x0804, // RSA-PSS (RSAE) with SHA-256
        0x0805, // RSA-PSS (RSAE) with SHA-384
        0x0806, // RSA-PSS (RSAE) with SHA-512
        0x0401, // RSA PKCS#1 v1.5 with SHA-256
        0x0501, // RSA PKCS#1 v1.5 with SHA-384
        0x0601, // RSA PKCS#1 v1.5 with SHA-512
    };

    explicit PinnedCert(const CertDigest& want) : want_(want) {}

    const CertDigest& want() const { return want_; }

    // True when the SHA-256 of the end-entity certificate's DER bytes equals the pin; the
    // comparison takes the same time wherever the bytes differ.
    [[nodiscard]] bool check_server_certificate(std::span<const std::uint8_t> der) const;

    // "PinnedCert { want: [b0, b1, ...] }" with the 32 bytes in decimal, for diagnostics.
    [[nodiscard]] std::string to_string() const;

private:
    CertDigest want_;
};

// A TLS client context for one connection attempt: TLS 1.2 and 1.3 only, OpenSSL's default
// cipher suites and groups, the nine signature schemes above, no client certificate, and
// the server certificate checked by a PinnedCert made from `pin` (see parse_cert_pin). The
// check lives as long as the returned context.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> pinned_tls_config(
    std::string_view pin);

// The error to report for a failed TLS handshake on a connection made with a pinned
// context: "server certificate fingerprint does not match pin" when the pin check refused
// the certificate, otherwise the TLS library's own message as given.
[[nodiscard]] Error tls_handshake_error(const ssl_st* connection, std::string tls_message);

// Whether to name the host in the TLS handshake (SNI): never for an IP address literal
// ("127.0.0.1", "::1", "[::1]", "fe80::1%eth0"), which servers must not receive there.
[[nodiscard]] bool should_send_server_name(std::string_view host);

} // namespace qv::session
