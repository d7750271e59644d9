/*
 * Tests certificate pinning from the pin's text up to real TLS connections on the loopback
 * address. A pin text is parsed to a 32-byte digest, pinned_tls_config builds a client context
 * from it, and connect_pinned runs a handshake and a short exchange against TlsTestServer. The
 * server's record then shows what reached the other side. The app's pin and the environment
 * variable belong to the whole process, so tests that change them use the PinSetting fixture,
 * which clears both before and after.
 */
#include "core/session/pinned_cert.hpp"
#include "tests/session/tls_test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace qv::session {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Certificate;
using testing::CertificateShape;
using testing::KeyKind;
using testing::MaxVersion;
using testing::TlsTestServer;

// Sixteen distinct bytes, 00 to ff in steps of 0x11, written twice. Bytes 0, 1 and 31 are
// therefore 0x00, 0x11 and 0xff, which shows the digits are read in order.
constexpr std::string_view lower_pin =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Leaves the process-wide pin state as each test found it.
class PinSetting : public ::testing::Test {
protected:
    // Clears both sources that cert_pin_setting consults; a value left in either would change what
    // the next test reads.
    void SetUp() override {
        set_cert_pin(std::nullopt);
        unsetenv("QAVO_CERT_SHA256");
    }
    // GoogleTest runs this after a failed ASSERT too, so a test that stops early still leaves no
    // pin behind.
    void TearDown() override { SetUp(); }
};

TEST(PinnedCertPin, reads_hex_pins_and_reports_the_exact_errors) {
    // 32 pairs and 31 colons make 64 + 31 = 95 characters, the length the error must report.
    std::string colons;
    for (int i = 0; i < 32; ++i) {
        colons += (i == 0 ? "" : ":") + std::string("ab");
    }
    std::string non_ascii(lower_pin.substr(0, 62));
    non_ascii += "\xc3\xa9"; // "é": two bytes, so the text is still 64 bytes long
    struct Case {
        std::string pin;
        std::string error; // empty: accepted
    };
    // The length is checked after trimming and before the digits. The colon form therefore fails
    // by its length although ":" is no hex digit, while "0x" with 62 digits passes the length
    // check and fails at the "x".
    const Case cases[] = {
        {std::string(lower_pin), ""},
        {"00112233445566778899AABBCCDDEEFF00112233445566778899AaBbCcDdEeFf", ""},
        {"  " + std::string(lower_pin) + "\r\n", ""},
        {colons, "cert fingerprint must be 64 hex chars, got 95"},
        {std::string(lower_pin.substr(0, 63)) + "g", "invalid hex in cert fingerprint"},
        {non_ascii, "invalid hex in cert fingerprint"},
        {"", "cert fingerprint must be 64 hex chars, got 0"},
        {std::string(lower_pin.substr(0, 63)), "cert fingerprint must be 64 hex chars, got 63"},
        {"0x" + std::string(lower_pin.substr(0, 62)), "invalid hex in cert fingerprint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        const auto digest = parse_cert_pin(c.pin);
        if (c.error.empty()) {
            ASSERT_TRUE(digest.has_value()) << digest.error().message();
            // Comparing with the lower-case pin's digest shows that upper and mixed case give the
            // same bytes.
            EXPECT_EQ(*digest, *parse_cert_pin(lower_pin));
        } else {
            ASSERT_FALSE(digest.has_value());
            EXPECT_EQ(digest.error().message(), c.error);
        }
    }
    const auto digest = parse_cert_pin(lower_pin);
    EXPECT_EQ((*digest)[0], 0x00);
    EXPECT_EQ((*digest)[1], 0x11);
    EXPECT_EQ((*digest)[31], 0xff);

    // The context builder passes the parser's message on unchanged. "g" is no hex digit either,
    // but its length of 1 is reported first.
    const auto config = pinned_tls_config("g");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "cert fingerprint must be 64 hex chars, got 1");
}

TEST(PinnedCertPin, prints_its_bytes_in_decimal) {
    // The braces set all bytes to zero, so the text must end in zeros after the two values set
    // here.
    CertDigest want{};
    want[0] = 1;
    want[1] = 255;
    const std::string text = PinnedCert(want).to_string();
    EXPECT_EQ(text.substr(0, 29), "PinnedCert { want: [1, 255, 0");
    EXPECT_EQ(text.substr(text.size() - 7), "0, 0] }");
}

// The app's value comes first, then the environment, then nothing. Each step below removes or adds
// one source to show which one answers.
TEST_F(PinSetting, app_setting_wins_over_the_environment_and_a_blank_pin_clears_it) {
    EXPECT_EQ(cert_pin_setting(), std::nullopt);

    setenv("QAVO_CERT_SHA256", "from-environment", 1);
    EXPECT_EQ(cert_pin_setting(), "from-environment");

    set_cert_pin(" app pin ");
    EXPECT_EQ(cert_pin_setting(), " app pin "); // kept unchanged, not trimmed

    // A pin of white space only is not stored; it removes the app's value, so the environment
    // shows through again.
    set_cert_pin(" \t\n");
    EXPECT_EQ(cert_pin_setting(), "from-environment");

    set_cert_pin("app pin");
    set_cert_pin(std::nullopt);
    EXPECT_EQ(cert_pin_setting(), "from-environment");
}

// Set but empty differs from unset: the empty text is returned as a pin, and building the context
// then fails instead of going on without one.
TEST_F(PinSetting, an_empty_environment_value_is_used_and_fails_as_zero_length) {
    setenv("QAVO_CERT_SHA256", "", 1);
    const auto pin = cert_pin_setting();
    ASSERT_EQ(pin, "");
    const auto config = pinned_tls_config(*pin);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "cert fingerprint must be 64 hex chars, got 0");

    setenv("QAVO_CERT_SHA256", "\xff\xfe", 1); // not valid text: as if unset
    EXPECT_EQ(cert_pin_setting(), std::nullopt);
}

// TLS server names may not be IP literals. The bracketed URL form and an address with a zone such
// as "%eth0" count as addresses too.
TEST(PinnedCertSni, names_hosts_but_not_ip_literals) {
    EXPECT_TRUE(should_send_server_name("relay.example.com"));
    EXPECT_TRUE(should_send_server_name("localhost"));
    EXPECT_FALSE(should_send_server_name("127.0.0.1"));
    EXPECT_FALSE(should_send_server_name("::1"));
    EXPECT_FALSE(should_send_server_name("[::1]"));
    EXPECT_FALSE(should_send_server_name("[2001:db8::7]"));
    EXPECT_FALSE(should_send_server_name("fe80::1%eth0"));
    EXPECT_FALSE(should_send_server_name(""));
}

// Connects to the test server with a pinned context the way the session does: SNI for
// names only, a full handshake, then "ping" answered by "pong".
Result<void> connect_pinned(unsigned short port, std::string_view pin, std::string_view host) {
    auto config = pinned_tls_config(pin);
    if (!config) {
        return fail(config.error());
    }
    asio::io_context io;
    // The first star opens the result, the second reaches the context it points to.
    asio::ssl::stream<tcp::socket> stream(io, **config);
    boost::system::error_code error;
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) {
        return fail("connect: " + error.message());
    }
    // This must come before the handshake, because the name travels in the client's first message.
    if (should_send_server_name(host)) {
        SSL_set_tlsext_host_name(stream.native_handle(), std::string(host).c_str());
    }
    stream.handshake(asio::ssl::stream_base::client, error);
    if (error) {
        // A pin mismatch arrives here as a failed handshake, and its text is returned without a
        // prefix. Failures before and after carry "connect: " or "exchange: ", so callers can tell
        // the stages apart.
        return fail(tls_handshake_error(stream.native_handle(), error.message()));
    }
    asio::write(stream, asio::buffer(std::string_view("ping")), error);
    // The read ends when the buffer is full, so its size of 4 must match the length of "pong".
    std::string answer(4, '\0');
    asio::read(stream, asio::buffer(answer), error);
    if (error || answer != "pong") {
        return fail("exchange: " + error.message());
    }
    return {};
}

TEST(PinnedCertTls, connects_when_the_pin_matches_whatever_the_names_and_dates) {
    struct Case {
        const char* what;
        CertificateShape shape;
        MaxVersion version;
    };
    // The rows vary key type, TLS version, host name and validity while the pin stays right. The
    // two numbers are the validity bounds in seconds: -86400 * 30 to -86400 is a certificate that
    // ended a day ago.
    const Case cases[] = {
        {"EC P-256, TLS 1.3", {KeyKind::ec_p256, "localhost", -3600, 3600}, MaxVersion::tls13},
        {"EC P-384, TLS 1.2", {KeyKind::ec_p384, "localhost", -3600, 3600}, MaxVersion::tls12},
        {"RSA, TLS 1.3 (PSS)", {KeyKind::rsa, "localhost", -3600, 3600}, MaxVersion::tls13},
        {"RSA, TLS 1.2", {KeyKind::rsa, "localhost", -3600, 3600}, MaxVersion::tls12},
        {"Ed25519, TLS 1.3", {KeyKind::ed25519, "localhost", -3600, 3600}, MaxVersion::tls13},
        {"expired and named for another host",
         {KeyKind::ec_p256, "elsewhere.invalid", -86400 * 30, -86400},
         MaxVersion::tls13},
        {"not yet valid", {KeyKind::ec_p256, "localhost", 86400, 86400 * 2}, MaxVersion::tls12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Certificate certificate = testing::make_self_signed_certificate(c.shape);
        TlsTestServer server(certificate, c.version);
        const auto connected = connect_pinned(server.port(), certificate.sha256_hex, "localhost");
        // The message is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(connected.has_value()) << connected.error().message();
        const auto record = server.finish();
        EXPECT_TRUE(record.handshake_done);
        EXPECT_EQ(record.received, "ping");
    }
}

// Both certificates have the same default shape, so names and dates cannot tell them apart; only
// the fingerprint can.
TEST(PinnedCertTls, refuses_another_certificate_before_any_application_byte) {
    const Certificate served = testing::make_self_signed_certificate({});
    const Certificate other = testing::make_self_signed_certificate({});
    for (const MaxVersion version : {MaxVersion::tls13, MaxVersion::tls12}) {
        TlsTestServer server(served, version);
        // An upper-case pin must still parse: the expected error is the mismatch, not invalid hex.
        std::string upper_pin = other.sha256_hex;
        for (char& c : upper_pin) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const auto connected = connect_pinned(server.port(), upper_pin, "127.0.0.1");
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().message(), "server certificate fingerprint does not match pin");
        const auto record = server.finish();
        // Empty means that "ping" was never delivered, so the client gave up during the handshake.
        EXPECT_EQ(record.received, "");
    }
}

TEST(PinnedCertTls, offers_the_nine_signature_schemes_in_order) {
    const Certificate certificate = testing::make_self_signed_certificate({});
    TlsTestServer server(certificate, MaxVersion::tls13);
    ASSERT_TRUE(connect_pinned(server.port(), certificate.sha256_hex, "localhost").has_value());
    const auto record = server.finish();
    // The record holds what the server saw in the client's offer. Vector equality also checks the
    // length and the order, which expresses the client's preference.
    const std::vector<std::uint16_t> expected(PinnedCert::signature_schemes.begin(),
                                              PinnedCert::signature_schemes.end());
    EXPECT_EQ(record.client_sigalgs, expected);
}

TEST(PinnedCertTls, a_key_whose_scheme_is_not_offered_fails_the_handshake) {
    // TLS 1.3 ties ECDSA schemes to their curve, and P-521 with SHA-512 is not offered.
    const Certificate certificate = testing::make_self_signed_certificate({KeyKind::ec_p521});
    TlsTestServer server(certificate, MaxVersion::tls13);
    const auto connected = connect_pinned(server.port(), certificate.sha256_hex, "localhost");
    ASSERT_FALSE(connected.has_value());
    // The pin is the right one here, so a mismatch message would mean that the failure came from
    // the wrong check.
    EXPECT_NE(connected.error().message(), "server certificate fingerprint does not match pin");
    EXPECT_FALSE(server.finish().handshake_done);
}

} // namespace
} // namespace qv::session
