#include "desktop/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

namespace qv::desktop {

namespace {

std::mutex authority_mutex;
std::filesystem::path test_authority;

std::filesystem::path authority_for_tests() {
    std::lock_guard lock(authority_mutex);
    return test_authority;
}

// libcurl wants its global set-up once, before any thread uses it; doing it while the program
// loads also keeps OpenSSL's one-time set-up on the main thread.
const CURLcode global_setup = curl_global_init(CURL_GLOBAL_DEFAULT);

struct Transfer {
    const BodySink* sink = nullptr;
    std::optional<std::uint64_t> max_body;
    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.max_body && transfer.received + bytes > *transfer.max_body) {
        transfer.too_large = true;
        return 0; // anything other than `bytes` stops the transfer
    }
    transfer.received += bytes;
    if (!(*transfer.sink)(std::string_view(data, bytes))) {
        transfer.sink_stopped = true;
        return 0;
    }
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

} // namespace

void set_https_authority_for_tests(std::filesystem::path ca_file) {
    std::lock_guard lock(authority_mutex);
    test_authority = std::move(ca_file);
}

Result<HttpsResponse> https_get(std::string_view url, const HttpsGetOptions& options,
                                const BodySink& sink) {
    if (global_setup != CURLE_OK) return fail("cannot set up the HTTP client");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("cannot set up the HTTP client");
    CURL* handle = easy.get();

    const std::string address(url);
    const auto authority = authority_for_tests();
    Transfer transfer{.sink = &sink, .max_body = options.max_body};
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    // https and nothing else, before and after every redirect.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (!authority.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, authority.c_str());

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.too_large) {
        return fail("the response is larger than " + std::to_string(*options.max_body) + " bytes");
    }
    if (transfer.sink_stopped) return fail("the download could not be stored");
    if (code != CURLE_OK) {
        return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
    }
    HttpsResponse response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body_bytes = transfer.received;
    return response;
}

Result<HttpsText> https_get_text(std::string_view url, const HttpsGetOptions& options) {
    HttpsText text;
    auto response = https_get(url, options, [&text](std::string_view piece) {
        text.body.append(piece);
        return true;
    });
    if (!response) return fail(response.error());
    text.status = response->status;
    return text;
}

} // namespace qv::desktop
