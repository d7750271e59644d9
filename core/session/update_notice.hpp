// Signed update notices: the service announces a new release with a manifest (JSON text) and a
// detached Ed25519 signature over exactly that text. The notice is checked with the release
// public key this build was made with (CMake's QV_RELEASE_PUBKEY, base64; a build without one
// ignores every notice) before a byte of the manifest is read; a verified manifest newer than
// the running program is kept for the shell's update commands and reported as an "update:"
// line.
#pragma once

#include "base/error.hpp"
#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::session {

// The version of this program, which notices are compared against.
inline constexpr std::string_view running_version = "0.1.38";

// One build of a release.
struct Artifact {
    std::string platform;  // compared with platform_key()
    std::string url;
    std::string sha256;    // hexadecimal

    friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
    std::string version;
    std::uint16_t protocol = 0;  // read and kept; nothing checks it
    std::optional<std::string> notes;
    std::vector<Artifact> artifacts;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

} // namespace qv::session

namespace qv::protocol {

template <>
struct Schema<session::Artifact> {
    using T = session::Artifact;
    static constexpr std::string_view name = "Artifact";
    static constexpr auto fields = std::tuple{
        field("platform", &T::platform, Write::always, Read::required),
        field("url", &T::url, Write::always, Read::required),
        field("sha256", &T::sha256, Write::always, Read::required),
    };
};

template <>
struct Schema<session::Manifest> {
    using T = session::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::tuple{
        field("version", &T::version, Write::always, Read::required),
        field("protocol", &T::protocol, Write::always, Read::required),
        field("notes", &T::notes, Write::unless_absent, Read::absent_or_null),
        field("artifacts", &T::artifacts, Write::always, Read::required),
    };
};

} // namespace qv::protocol

namespace qv::session {

// The release public key this build was made with; empty when it has none.
[[nodiscard]] std::string_view built_in_release_key();

inline constexpr std::string_view no_release_key = "this build has no release key; notice ignored";
inline constexpr std::string_view bad_release_signature = "release signature does not verify";

// One JSON value and nothing after it but white space, read as a Manifest.
[[nodiscard]] Result<Manifest> manifest_from_json(std::string_view text);

// Checks a notice with `release_key` (base64): the signature (its surrounding white space
// trimmed) over exactly the manifest text, then the manifest. Nothing when the release is not
// newer than the running program; the manifest, also kept, when it is.
[[nodiscard]] Result<std::optional<Manifest>> verify_update_notice(std::string_view release_key,
                                                                   std::string_view manifest_text,
                                                                   std::string_view signature_text);
// The same with the built-in key.
[[nodiscard]] Result<std::optional<Manifest>> verify_update_notice(std::string_view manifest_text,
                                                                   std::string_view signature_text);

// Whether `candidate` names a newer version than `current`: leading "v"s dropped, split at
// ".", each part a decimal number (anything else counts as 0), compared from the left.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

// "linux-x86_64".
[[nodiscard]] std::string platform_key();

// The first artifact for this platform, or none.
[[nodiscard]] std::optional<Artifact> pick_artifact(const Manifest& manifest);

// {"platform", "sha256", "url"}.
[[nodiscard]] nlohmann::json update_artifact_writer(const Artifact& artifact);

// The last verified manifest that was newer than the running program, if any.
[[nodiscard]] std::optional<Manifest> kept_manifest();

// The "update:" line of a verified newer manifest.
[[nodiscard]] std::string update_notice_line(const Manifest& manifest);

} // namespace qv::session
