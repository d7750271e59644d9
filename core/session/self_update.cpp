/*
 * Hashes a downloaded build, compares the digest with the one in the kept release manifest, and
 * starts a shell that puts the build in the AppImage's place. check_downloaded_update goes through
 * verify_update_file to file_sha256 and changes nothing on disk. self_update_appimage does no
 * check of its own, so a caller has to run check_downloaded_update on the same path first. The
 * swap itself happens later, in the shell line built by self_update_command, once this program has
 * had time to end.
 */
#include "core/session/self_update.hpp"

#include "base/utf8.hpp"
#include "base/os_error.hpp"
#include "runtime/process.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace qv::session {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Folds only the ASCII letters, whatever the locale: 'A' (65) becomes 'a' (97), so "AB12" equals
// "ab12". Texts of different length are unequal at once, which also keeps b[i] in range.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

} // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
    const std::string context = "reading " + base::to_valid_utf8(path.native());
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail(Error(context, base::os_error_text(errno)));
    // Closes the descriptor on each way out of the function, the failing ones included.
    std::unique_ptr<int, void (*)(int*)> closer(new int(descriptor), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return fail(Error(context, "cannot compute SHA-256"));
    }
    // Read piece by piece: the digest is the same as over the whole content at once, and a
    // large build does not have to fit in memory.
    std::array<unsigned char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal cut the read short before it gave data; nothing was lost, so the read is
            // simply tried again.
            if (errno == EINTR) continue;
            return fail(Error(context, base::os_error_text(errno)));
        }
        if (got == 0) break;
        EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // Room for the longest digest OpenSSL has; length then says how much is used, 32 bytes for
    // SHA-256.
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum;
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF gives 10, 'a', then 15, 'f'.
        text.push_back(hex[sum[i] >> 4]);
        text.push_back(hex[sum[i] & 15]);
    }
    return text;
}

Result<void> verify_update_file(const std::filesystem::path& path, const Manifest& manifest) {
    // Looked up before the file is read, so a release without a build for this platform fails
    // without hashing anything.
    auto artifact = pick_artifact(manifest);
    if (!artifact) {
        return fail("release " + manifest.version + " has no build for " + platform_key());
    }
    auto digest = file_sha256(path);
    if (!digest) return fail(digest.error());
    // file_sha256 writes lower case, so the folding matters only for how the manifest spells its
    // digest.
    if (!equal_ignoring_case(*digest, base::trim_white_space(artifact->sha256))) {
        return fail("SHA-256 mismatch: file is " + *digest + ", the signed manifest says " +
                    artifact->sha256);
    }
    return {};
}

Result<Manifest> check_downloaded_update(const std::filesystem::path& path) {
    // The file is checked against this one manifest and the same one is returned, so the caller
    // gets the release that the file matched.
    auto manifest = kept_manifest();
    if (!manifest) return fail("no verified update notice yet");
    if (auto checked = verify_update_file(path, *manifest); !checked) return fail(checked.error());
    return *manifest;
}

std::string single_quote_path(const std::filesystem::path& path) {
    const std::string text = base::to_valid_utf8(path.native());
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // written and a new quote opened: a'b becomes 'a'\''b'.
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

std::string self_update_command(const std::filesystem::path& build,
                                const std::filesystem::path& appimage) {
    const std::string from = single_quote_path(build);
    const std::string to = single_quote_path(appimage);
    // The ".new" stands outside the quotes but joins the same shell word. Copying to a name in the
    // same folder makes the mv a rename, so the AppImage's own name never refers to a half-written
    // file. A step that fails stops the ones after it.
    return "sleep 2; cp " + from + " " + to + ".new && chmod +x " + to + ".new && mv " + to +
           ".new " + to + " && setsid " + to + " >/dev/null 2>&1 &";
}

Result<void> self_update_appimage(const std::filesystem::path& build,
                                  const std::optional<std::string>& appimage) {
    if (!appimage) return fail(std::string(not_an_appimage));
    // The program ends once this succeeds, so it must not succeed when the copy cannot land:
    // the AppImage's folder has to take the new file.
    const std::filesystem::path target(*appimage);
    // A bare file name has an empty parent path, which access would reject, so the current folder
    // stands in for it.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (::access(folder.c_str(), W_OK) != 0) {
        return fail(Error("cannot replace " + base::to_valid_utf8(target.native()),
                          base::os_error_text(errno)));
    }
    runtime::SpawnOptions options;
    options.argv = {"sh", "-c", self_update_command(build, *appimage)};
    options.environment = runtime::environment_without_secrets();
    options.path_search = runtime::PathSearch::on;
    options.stdout_mode = runtime::Stdio::null_device;
    options.stderr_mode = runtime::Stdio::null_device;
    // Success means only that the shell was started; the copy comes after its two-second sleep and
    // reports nothing back here.
    if (auto started = runtime::start_detached(options); !started) return fail(started.error());
    return {};
}

Result<void> self_update_appimage(const std::filesystem::path& build) {
    const char* appimage = std::getenv("APPIMAGE");
    return self_update_appimage(build, appimage ? std::optional<std::string>(appimage) : std::nullopt);
}

} // namespace qv::session
