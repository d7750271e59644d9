/*
 * Performs one blocking HTTPS GET through a libcurl that is opened at run time and reached through
 * a table of function pointers. A request obtains that table, sets up a handle of its own, and
 * lets libcurl push the body through a callback that enforces the size bound before handing each
 * piece to the caller's sink. The callback and the request share a small transfer record, which
 * tells afterwards why a transfer was stopped. Requests share just the loaded library and the test
 * authority path, the latter behind a mutex.
 */
#include "desktop/https_get.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <utility>

namespace qv::desktop {

namespace {

std::mutex authority_mutex;
std::filesystem::path test_authority;

// Returns a copy, so the mutex is held for the copy alone and not for the length of a request. A
// change made during a request affects later ones only.
std::filesystem::path authority_for_tests() {
    std::lock_guard lock(authority_mutex);
    return test_authority;
}

// libcurl is loaded by the first request, not with the program: with the libraries it brings
// along (LDAP, SASL, SSH, RTMP, GnuTLS…) it cost every start of the window about 17 ms before
// its page could load, and a few MiB for as long as it runs, for an update download or a seats
// lookup that most runs never make.
struct Curl {
    // The pointer types come from curl's header through decltype, which does not evaluate its
    // operand, so no link-time reference to the library arises.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    // The cast is unchecked: the name must be that of the function whose type the pointer has, or
    // calls through it are undefined.
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// The library with its global set-up done, or null when either failed; it stays loaded.
const Curl* loaded_curl() {
    // The initialiser of a local static runs once even when several threads arrive together; the
    // others wait for it. A null result is kept as well, so a failed load is not tried again while
    // the program runs.
    static const Curl* const curl = []() -> const Curl* {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        // Static because the returned pointer must outlive this lambda.
        static Curl found;
        const bool complete = resolve(library, "curl_global_init", found.global_init) &&
                              resolve(library, "curl_easy_init", found.easy_init) &&
                              resolve(library, "curl_easy_setopt", found.easy_setopt) &&
                              resolve(library, "curl_easy_perform", found.easy_perform) &&
                              resolve(library, "curl_easy_getinfo", found.easy_getinfo) &&
                              resolve(library, "curl_easy_cleanup", found.easy_cleanup) &&
                              resolve(library, "curl_easy_strerror", found.easy_strerror);
        // The global set-up is reached only with a complete table, since its own pointer could
        // otherwise be null.
        if (!complete || found.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &found;
    }();
    return curl;
}

struct Transfer {
    const BodySink* sink = nullptr;
    std::optional<std::uint64_t> max_body;
    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_stopped = false;
};

// Called by libcurl for each piece of the body. With a bound of 10 and 8 bytes received, a piece
// of 4 makes 12 and is refused whole, before the sink sees it; a piece of 2 makes exactly 10 and
// passes.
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

// Carries the table because the cleanup function is known only through it. unique_ptr does not
// call the deleter for a null handle.
struct EasyDeleter {
    const Curl* curl;
    void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};

} // namespace

void load_https_client() { static_cast<void>(loaded_curl()); }

void set_https_authority_for_tests(std::filesystem::path ca_file) {
    std::lock_guard lock(authority_mutex);
    test_authority = std::move(ca_file);
}

Result<HttpsResponse> https_get(std::string_view url, const HttpsGetOptions& options,
                                const BodySink& sink) {
    const Curl* curl = loaded_curl();
    if (!curl) return fail("cannot set up the HTTP client (libcurl.so.4)");
    std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
    if (!easy) return fail("cannot set up the HTTP client");
    CURL* handle = easy.get();

    // A string_view need not end in a null character, which libcurl expects of the address.
    const std::string address(url);
    const auto authority = authority_for_tests();
    Transfer transfer{.sink = &sink, .max_body = options.max_body};
    char error_text[CURL_ERROR_SIZE] = {};

    curl->easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl->easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    // https and nothing else, before and after every redirect.
    curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl->easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl->easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // The option call is variadic and reads a long here, hence the cast and the L suffixes around
    // it. To libcurl a limit of 0 means no time limit.
    curl->easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
    // Keeps libcurl from using signals for its timeouts, which would affect the whole
    // multi-threaded process.
    curl->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host that was asked for.
    curl->easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl->easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (!authority.empty()) curl->easy_setopt(handle, CURLOPT_CAINFO, authority.c_str());

    const CURLcode code = curl->easy_perform(handle);
    // The flags are looked at before the code, because a stop by the callback also surfaces as a
    // general write error that would hide the reason. The bound can be dereferenced, as the flag
    // is set only when there is one.
    if (transfer.too_large) {
        return fail("the response is larger than " + std::to_string(*options.max_body) + " bytes");
    }
    if (transfer.sink_stopped) return fail("the download could not be stored");
    if (code != CURLE_OK) {
        // The buffer starts zeroed, so an empty one means libcurl wrote no detail and its general
        // text for the code is used.
        return fail(error_text[0] != '\0' ? std::string(error_text) : curl->easy_strerror(code));
    }
    HttpsResponse response;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body_bytes = transfer.received;
    return response;
}

Result<HttpsText> https_get_text(std::string_view url, const HttpsGetOptions& options) {
    HttpsText text;
    // This sink accepts every piece, so only the bound in the options limits how much memory the
    // body takes.
    auto response = https_get(url, options, [&text](std::string_view piece) {
        text.body.append(piece);
        return true;
    });
    if (!response) return fail(response.error());
    text.status = response->status;
    return text;
}

} // namespace qv::desktop
