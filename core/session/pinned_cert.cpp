/*
 * Keeps the pin setting and turns a pin into a TLS client context that judges the server
 * certificate by its digest alone. pinned_tls_config parses the pin, then installs a callback that
 * hashes the leaf certificate during the handshake and compares it with the pin. A refusal is left
 * as a verify result on the connection, from which tls_handshake_error later picks the message.
 * The setting is shared under a mutex, while each context carries its own copy of the digest, so
 * changing the setting does not affect contexts already made.
 */
#include "core/session/pinned_cert.hpp"

#include "base/utf8.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

namespace qv::session {
namespace {

constexpr std::string_view pin_mismatch_text = "server certificate fingerprint does not match pin";

// OpenSSL's names for the nine schemes of PinnedCert::signature_schemes, in the same order.
constexpr const char* signature_scheme_names =
    "ed25519:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

std::mutex pin_setting_lock;
std::optional<std::string> pin_setting;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string openssl_error_text() {
    // OpenSSL queues errors per thread; this takes the oldest and drops the rest, so they cannot
    // be mistaken for the cause of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown TLS library error";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The context together with the check its callback points to, so both live and die as one.
struct PinnedContext {
    explicit PinnedContext(const CertDigest& want)
        : check(want), context(boost::asio::ssl::context::tls_client) {}
    // Members are destroyed in reverse order, so the check declared first outlasts the context
    // wrapper below it.
    PinnedCert check;
    boost::asio::ssl::context context;
};

// Called by OpenSSL in place of its chain verification. Only the end-entity certificate
// counts; whatever else the server sent (intermediates, names, dates) is not looked at.
int verify_pinned_certificate(X509_STORE_CTX* store, void* argument) {
    const auto* check = static_cast<const PinnedCert*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Given a null pointer, i2d_X509 allocates the buffer itself, which must be released with
    // OPENSSL_free once hashed.
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    if (length <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    const bool matches = check->check_server_certificate(
        std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    if (!matches) {
        // The one place that sets this code: tls_handshake_error recognises it by it.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

} // namespace

void set_cert_pin(std::optional<std::string_view> pin) {
    // The text is not checked for its form here: a malformed pin is kept and only fails once
    // parse_cert_pin reads it.
    std::optional<std::string> next;
    if (pin && !base::trim_white_space(*pin).empty()) {
        next = std::string(*pin);
    }
    std::lock_guard lock(pin_setting_lock);
    pin_setting = std::move(next);
}

std::optional<std::string> cert_pin_setting() {
    {
        // The setting is copied out under the lock, and the block releases it before the
        // environment is consulted.
        std::lock_guard lock(pin_setting_lock);
        if (pin_setting) {
            return pin_setting;
        }
    }
    const char* value = std::getenv("QAVO_CERT_SHA256");
    if (value != nullptr && base::is_valid_utf8(value)) {
        return std::string(value);
    }
    return std::nullopt;
}

Result<CertDigest> parse_cert_pin(std::string_view pin) {
    const std::string_view hex = base::trim_white_space(pin);
    // The size check also keeps the index 2 * i + 1 at 63 or below. A fingerprint written with
    // colons between its bytes has 95 characters and is refused here.
    if (hex.size() != 64) {
        return fail("cert fingerprint must be 64 hex chars, got " + std::to_string(hex.size()));
    }
    CertDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return fail("invalid hex in cert fingerprint");
        }
        // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 163.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

bool PinnedCert::check_server_certificate(std::span<const std::uint8_t> der) const {
    CertDigest digest{};
    unsigned int digest_length = 0;
    // A failed hash counts as a mismatch, so an unfinished digest is never compared.
    if (EVP_Digest(der.data(), der.size(), digest.data(), &digest_length, EVP_sha256(),
                   nullptr) != 1 ||
        digest_length != digest.size()) {
        return false;
    }
    return CRYPTO_memcmp(digest.data(), want_.data(), digest.size()) == 0;
}

std::string PinnedCert::to_string() const {
    std::string text = "PinnedCert { want: [";
    for (std::size_t i = 0; i < want_.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(want_[i]);
    }
    text += "] }";
    return text;
}

Result<std::shared_ptr<boost::asio::ssl::context>> pinned_tls_config(std::string_view pin) {
    auto want = parse_cert_pin(pin);
    if (!want) {
        return fail(want.error());
    }
    std::shared_ptr<PinnedContext> pinned;
    try {
        pinned = std::make_shared<PinnedContext>(*want);
    } catch (const boost::system::system_error& error) {
        return fail(Error("creating the TLS client context", error.code().message()));
    }
    SSL_CTX* context = pinned->context.native_handle();

    // Errors left in the queue by earlier calls on this thread would otherwise be reported as the
    // cause of a failure below.
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        return fail(Error("setting the TLS protocol versions", openssl_error_text()));
    }
    if (SSL_CTX_set1_sigalgs_list(context, signature_scheme_names) != 1) {
        return fail(Error("setting the TLS signature schemes", openssl_error_text()));
    }
    // SSL_VERIFY_PEER makes a refusal of the callback end the handshake; without it a
    // client would only record the failure and carry on.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_pinned_certificate,
                                     const_cast<PinnedCert*>(&pinned->check));
    // Shares ownership of the whole PinnedContext while pointing at its context member, so holding
    // the returned pointer also keeps the check alive.
    return std::shared_ptr<boost::asio::ssl::context>(pinned, &pinned->context);
}

Error tls_handshake_error(const ssl_st* connection, std::string tls_message) {
    // Each refusal in the callback uses this one code. Without a connection there is no verify
    // result to ask for, so the library's text is kept.
    if (connection != nullptr &&
        SSL_get_verify_result(connection) == X509_V_ERR_APPLICATION_VERIFICATION) {
        return Error(std::string(pin_mismatch_text));
    }
    return Error(std::move(tls_message));
}

bool should_send_server_name(std::string_view host) {
    // "[fe80::1%eth0]" loses its brackets, then its zone, and "fe80::1" parses as IPv6, so the
    // answer is false. An empty host also gives false.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // A zone ("%eth0") belongs to a link-local IPv6 literal, which inet_pton does not take.
    std::string address(host.substr(0, host.find('%')));
    unsigned char buffer[sizeof(struct in6_addr)];
    const bool is_ip_literal = inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
                               inet_pton(AF_INET6, address.c_str(), buffer) == 1;
    return !host.empty() && !is_ip_literal;
}

} // namespace qv::session
