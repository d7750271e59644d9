/*
 * Checks a signed release manifest, remembers it when it is newer than the running program, and
 * formats the line that reports it. The order is fixed: signature over the raw text, then parsing,
 * then the version comparison, and only a manifest that passes all three reaches the shared slot.
 * That slot is the one piece of mutable state here and is reached under its mutex. Building the
 * line does not touch the slot; it works from the manifest it is given.
 */
#include "core/session/update_notice.hpp"

#include "base/utf8.hpp"
#include "protocol/identity.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#ifndef QV_RELEASE_PUBKEY
#define QV_RELEASE_PUBKEY ""
#endif

namespace qv::session {

namespace {

struct KeptManifest {
    std::mutex mutex;
    std::optional<Manifest> manifest;
};

// Allocated once on first use and never deleted, so the slot stays usable even while other static
// objects are being destroyed at exit.
KeptManifest& kept() {
    static KeptManifest* instance = new KeptManifest();
    return *instance;
}

// Gives at least one part: an empty text yields a single 0. For example "v0.1.38" becomes 0, 1,
// 38.
std::vector<std::uint64_t> version_parts(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // std::from_chars accepts no plus sign, so one is dropped here: "+5" reads as 5, while
        // "++5" still counts as 0.
        if (part.starts_with('+')) part.remove_prefix(1);
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The number must fill the whole part and fit 64 bits, or the part counts as 0: "1.2-rc.3"
        // becomes 1, 0, 3.
        if (part.empty() || error != std::errc{} || end != part.data() + part.size()) value = 0;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

} // namespace

std::string_view built_in_release_key() { return QV_RELEASE_PUBKEY; }

Result<Manifest> manifest_from_json(std::string_view text) {
    auto document = protocol::json::parse_value(text);
    if (!document) {
        return fail(protocol::json::with_position(document.error().text, text, document.error().offset));
    }
    auto manifest = protocol::Codec<Manifest>::read(protocol::ValueRef(*document, 0));
    if (!manifest) return fail(std::move(manifest.error().text));
    // Checked last because the end of the value is known only from the parsed document; a second
    // value after the manifest makes the whole text fail.
    if (auto trailing = protocol::json::check_trailing(text, document->value_end()); !trailing) {
        return fail(protocol::json::with_position(trailing.error().text, text, trailing.error().offset));
    }
    return std::move(*manifest);
}

Result<std::optional<Manifest>> verify_update_notice(std::string_view release_key,
                                                     std::string_view manifest_text,
                                                     std::string_view signature_text) {
    // Nothing of the manifest is read before its signature holds: an unsigned manifest is
    // outside input the program has no reason to parse.
    if (release_key.empty()) return fail(std::string(no_release_key));
    // Only the signature text is trimmed. The manifest text goes in untouched, since changing even
    // its white space would break the signature.
    if (!protocol::verify_base64(release_key, manifest_text, base::trim_white_space(signature_text))) {
        return fail(std::string(bad_release_signature));
    }
    auto manifest = manifest_from_json(manifest_text);
    if (!manifest) return fail(manifest.error().with_context("parsing release manifest"));
    // A release that is equal or older is a success without a value, and whatever was kept before
    // stays in the slot.
    if (!is_newer_version(manifest->version, running_version)) return std::optional<Manifest>{};
    {
        auto& slot = kept();
        std::lock_guard lock(slot.mutex);
        // A copy, because the manifest itself is moved into the result below. It replaces the
        // earlier one without comparing the two versions.
        slot.manifest = *manifest;
    }
    return std::optional<Manifest>(std::move(*manifest));
}

Result<std::optional<Manifest>> verify_update_notice(std::string_view manifest_text,
                                                     std::string_view signature_text) {
    return verify_update_notice(built_in_release_key(), manifest_text, signature_text);
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto left = version_parts(candidate);
    const auto right = version_parts(current);
    for (std::size_t at = 0; at < std::max(left.size(), right.size()); ++at) {
        // A missing part counts as 0, so "1.2" and "1.2.0" are equal and neither is newer. The
        // first difference decides: 0.2.0 beats 0.1.38 at the second part.
        const std::uint64_t a = at < left.size() ? left[at] : 0;
        const std::uint64_t b = at < right.size() ? right[at] : 0;
        if (a != b) return a > b;
    }
    return false;
}

std::string platform_key() { return "linux-x86_64"; }

std::optional<Artifact> pick_artifact(const Manifest& manifest) {
    const std::string key = platform_key();
    for (const auto& artifact : manifest.artifacts) {
        if (artifact.platform == key) return artifact;
    }
    return std::nullopt;
}

nlohmann::json update_artifact_writer(const Artifact& artifact) {
    return nlohmann::json{{"platform", artifact.platform},
                          {"sha256", artifact.sha256},
                          {"url", artifact.url}};
}

std::optional<Manifest> kept_manifest() {
    auto& slot = kept();
    std::lock_guard lock(slot.mutex);
    // The copy is made before the lock is released, so the caller's manifest is unaffected by a
    // later notice.
    return slot.manifest;
}

std::string update_notice_line(const Manifest& manifest) {
    nlohmann::json notice = nlohmann::json::object();
    auto artifact = pick_artifact(manifest);
    // Without a build for this platform the key stays, with null as its value; absent notes are
    // written the same way.
    notice["artifact"] = artifact ? update_artifact_writer(*artifact) : nlohmann::json(nullptr);
    notice["current"] = std::string(running_version);
    notice["notes"] = manifest.notes ? nlohmann::json(*manifest.notes) : nlohmann::json(nullptr);
    notice["platform"] = platform_key();
    notice["version"] = manifest.version;
    std::string line = "update:";
    protocol::json::write_value(line, notice);
    return line;
}

} // namespace qv::session
