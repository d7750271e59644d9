/*
 * Makes self-signed certificates in memory and serves a single TLS connection with one of them on
 * a background thread. The constructor loads the certificate, listens and learns its port before
 * it starts the thread, so a client may connect as soon as the constructor returns. The thread
 * fills the record in the shared State without a lock; finish() joins the thread before copying
 * the record, and that join is what makes the reading sound. The destructor wakes and joins the
 * thread if finish() was not called.
 */
#include "tests/session/tls_test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <stdexcept>

namespace qv::session::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The caller owns the returned key. Null means that OpenSSL could not make it, which the caller
// turns into an exception.
EVP_PKEY* generate_key(KeyKind kind) {
    switch (kind) {
    case KeyKind::rsa:
        // The bit count travels through variable arguments, where nothing converts it, so it has
        // to be passed as exactly a size_t.
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
    case KeyKind::ec_p256:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyKind::ec_p384:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyKind::ec_p521:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    case KeyKind::ed25519:
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    return nullptr;
}

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making the test certificate: ") + what);
    }
}

} // namespace

Certificate make_self_signed_certificate(const CertificateShape& shape) {
    // The OpenSSL objects get their free functions as deleters at once, so nothing leaks when a
    // later require() throws.
    std::shared_ptr<EVP_PKEY> key(generate_key(shape.key), EVP_PKEY_free);
    require(key != nullptr, "key generation");
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* x = certificate.get();
    require(X509_set_version(x, X509_VERSION_3) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(x), 4242) == 1, "serial");
    // Both limits are offsets from the present moment: the default -3600 means valid since an hour
    // ago, and a negative end gives a certificate that has already expired.
    require(X509_gmtime_adj(X509_getm_notBefore(x), shape.valid_from_seconds) != nullptr,
            "not before");
    require(X509_gmtime_adj(X509_getm_notAfter(x), shape.valid_until_seconds) != nullptr,
            "not after");
    require(X509_set_pubkey(x, key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x);
    require(X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>(shape.common_name.c_str()), -1, -1,
                0) == 1,
            "name");
    // Using the subject as issuer is what makes the certificate self-signed. The name is copied,
    // so its entry must be added before this call.
    require(X509_set_issuer_name(x, name) == 1, "issuer");
    // Ed25519 does its own hashing, and OpenSSL refuses to sign with it when a digest is named.
    const EVP_MD* digest = shape.key == KeyKind::ed25519 ? nullptr : EVP_sha256();
    // Signing comes after every field is set, because the signature covers them. Success is the
    // signature's size, hence the test for more than zero.
    require(X509_sign(x, key.get(), digest) > 0, "signature");

    unsigned char fingerprint[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The pin is the hash of the whole encoded certificate, signature included, so it can be taken
    // only after signing.
    require(X509_digest(x, EVP_sha256(), fingerprint, &length) == 1, "fingerprint");
    static constexpr char hex[] = "0123456789abcdef";
    std::string pin;
    // High half first: the byte 0xAB adds "a" and then "b", and the 32 bytes of SHA-256 give 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        pin += hex[fingerprint[i] >> 4];
        pin += hex[fingerprint[i] & 0xF];
    }
    return Certificate{key, certificate, pin};
}

// io is declared before the acceptor that uses it, so it is destroyed after it.
struct TlsTestServer::State {
    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    ServerRecord record;
};

TlsTestServer::TlsTestServer(const Certificate& certificate, MaxVersion max_version)
    : state_(std::make_unique<State>()) {
    SSL_CTX* context = state_->context.native_handle();
    require(SSL_CTX_use_certificate(context, certificate.certificate.get()) == 1, "server cert");
    require(SSL_CTX_use_PrivateKey(context, certificate.key.get()) == 1, "server key");
    SSL_CTX_set_max_proto_version(
        context, max_version == MaxVersion::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);

    // Port 0 lets the system choose a free port, which is read back after binding.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();

    // The thread holds a plain pointer to the State; this works because both finish() and the
    // destructor join before state_ is released.
    thread_ = std::thread([state = state_.get()] {
        boost::system::error_code error;
        asio::ssl::stream<tcp::socket> stream(state->io, state->context);
        state->acceptor.accept(stream.next_layer(), error);
        if (error) {
            return;
        }
        stream.handshake(asio::ssl::stream_base::server, error);
        SSL* ssl = stream.native_handle();
        // The client's offer is read before the handshake error is looked at, so the record holds
        // it even when the handshake was refused. Index -1 asks only for the count.
        const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < count; ++i) {
            unsigned char low = 0;
            unsigned char high = 0;
            SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &low, &high);
            // The two bytes form the number used in the protocol: high 0x04 and low 0x03 give
            // 0x0403.
            state->record.client_sigalgs.push_back(static_cast<std::uint16_t>(high << 8 | low));
        }
        if (error) {
            return;
        }
        state->record.handshake_done = true;
        std::string buffer(4, '\0');
        // Waits for all four bytes or an error; when the client ends early, only the bytes that
        // did arrive are recorded.
        const std::size_t got = asio::read(stream, asio::buffer(buffer), error);
        state->record.received = buffer.substr(0, got);
        if (!error) {
            asio::write(stream, asio::buffer(std::string_view("pong")), error);
            stream.shutdown(error);
        }
    });
}

ServerRecord TlsTestServer::finish() {
    // After the first call the thread is no longer joinable, so a second call just returns the
    // same record.
    if (thread_.joinable()) {
        thread_.join();
    }
    return state_->record;
}

TlsTestServer::~TlsTestServer() {
    if (thread_.joinable()) {
        // The server may still wait in accept: a plain connection that closes at once ends
        // its handshake with an error, and with it the thread.
        boost::system::error_code ignored;
        asio::io_context io;
        tcp::socket wake(io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        wake.close(ignored);
        thread_.join();
    }
}

} // namespace qv::session::testing
