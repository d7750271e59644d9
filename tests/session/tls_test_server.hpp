// A loopback TLS server for the tests of the pinned connection: a self-signed certificate
// made with OpenSSL at test time, one accepted connection, and a record of what happened.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::session::testing {

enum class KeyKind { rsa, ec_p256, ec_p384, ec_p521, ed25519 };

struct CertificateShape {
    KeyKind key = KeyKind::ec_p256;
    std::string common_name = "localhost";
    long valid_from_seconds = -3600; // relative to now
    long valid_until_seconds = 3600;
};

struct Certificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
    std::string sha256_hex; // the pin of this certificate, lower case
};

Certificate make_self_signed_certificate(const CertificateShape& shape);

enum class MaxVersion { tls12, tls13 };

struct ServerRecord {
    bool handshake_done = false;
    std::string received;                  // application bytes read after the handshake
    std::vector<std::uint16_t> client_sigalgs; // the client's signature_algorithms, in order
};

// Accepts one connection on 127.0.0.1, completes a TLS handshake, reads "ping" and answers
// "pong". `finish()` waits for that one connection to end and gives the record.
class TlsTestServer {
public:
    TlsTestServer(const Certificate& certificate, MaxVersion max_version);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    unsigned short port() const { return port_; }
    ServerRecord finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
    std::thread thread_;
};

} // namespace qv::session::testing
