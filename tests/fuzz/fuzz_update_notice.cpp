// Update notices: the manifest text and its signature as the service sends them, checked with
// a release key (the signature never verifies here, so the path up to the refusal is what is
// exercised), and the manifest reader on its own. The input's first byte picks which; for a
// notice the signature follows the manifest after the first line break.
#include "core/session/update_notice.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace session = qv::session;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        if (auto manifest = session::manifest_from_json(text)) {
            (void)session::pick_artifact(*manifest);
            (void)session::is_newer_version(manifest->version, "0.1.38");
        }
        return 0;
    }
    const auto line_break = text.find('\n');
    const auto manifest = text.substr(0, line_break);
    const auto signature = line_break == std::string_view::npos ? std::string_view() : text.substr(line_break + 1);
    // An Ed25519 public key (32 bytes, base64).
    constexpr std::string_view release_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    (void)session::verify_update_notice(release_key, manifest, signature);
    return 0;
}
