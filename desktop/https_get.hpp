// One HTTPS GET with libcurl, for the shell's JSON fetches and the update download. Only
// https is spoken, redirects included (a redirect to http or any other scheme fails the
// request), statuses from 400 up fail, and the whole exchange has a total time limit. The body
// goes to a sink piece by piece, so a caller decides how much of it to hold.
//
//   auto body = https_get_text(url, {.total_limit = std::chrono::seconds(8), .max_body = 1 << 20});
//
// Blocking: call it on the blocking pool, never on the runtime or main thread.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

struct HttpsGetOptions {
    std::chrono::milliseconds total_limit{8000};
    // More body bytes than this fail the request; none means no bound.
    std::optional<std::uint64_t> max_body;
};

// Takes the next piece of the body; false stops the transfer (the sink's own error is then
// the caller's to report).
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpsResponse {
    long status = 0;
    std::uint64_t body_bytes = 0;
};

// Fails with libcurl's text for the failure ("The requested URL returned error: 404",
// "Timeout was reached", "Unsupported protocol" ...), or "the response is larger than {}
// bytes" when the body passes `max_body`.
[[nodiscard]] Result<HttpsResponse> https_get(std::string_view url, const HttpsGetOptions& options,
                                              const BodySink& sink);

// The same with the whole body kept as bytes.
struct HttpsText {
    long status = 0;
    std::string body;
};
[[nodiscard]] Result<HttpsText> https_get_text(std::string_view url, const HttpsGetOptions& options);

// Loads libcurl (a shared library the program does not link) and does its one-time set-up,
// OpenSSL's with it. The first request does it when nothing did before (the library's set-up is
// safe from any thread); the window leaves it to that request, since most of its runs never
// make one and the library with all it brings holds a few MiB, while qv-device calls it first
// thing.
void load_https_client();

// Tests only: the certificate authority file that peers are checked against (a loopback
// server's self-signed certificate), in place of the system's store. Empty restores it.
void set_https_authority_for_tests(std::filesystem::path ca_file);

} // namespace qv::desktop
