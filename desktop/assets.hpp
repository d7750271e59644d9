// Serving the embedded front end: the bytes of a path, the answer to a request of the page
// (path rules and fallbacks to the page), content types and the page's content security policy.
#pragma once

#include "desktop/assets_table.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

// The unpacked bytes of the entry at exactly `path`; none when the table has no such entry or
// its stream does not unpack cleanly. Unpacked anew on every call; nothing is cached.
[[nodiscard]] std::optional<std::string> asset_bytes(std::string_view path,
                                                     std::span<const AssetEntry> table);
[[nodiscard]] std::optional<std::string> asset_bytes(std::string_view path);

// The unpacked bytes of one Brotli stream, none when it is damaged or incomplete.
[[nodiscard]] std::optional<std::string> unpack_brotli(std::span<const unsigned char> stored);

// "%41" becomes "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The table key a request path names: one trailing "/" dropped, escapes decoded, the page when
// nothing is left, and a leading "/".
std::string asset_key(std::string_view request_path);

struct AssetAnswer {
    std::string key;  // the entry that answered
    std::string bytes;
    std::string content_type;
};

// The answer to a request of the page: the key, then key + ".html", key + "/index.html", and
// last the page itself. Empty only when the page itself is missing or damaged.
[[nodiscard]] std::optional<AssetAnswer> answer_request(std::string_view request_path,
                                                        std::span<const AssetEntry> table);
[[nodiscard]] std::optional<AssetAnswer> answer_request(std::string_view request_path);

// By the name's extension; the page as HTML, the scripts as scripts, the styles as CSS.
std::string_view content_type_for(std::string_view path);

// The policy sent with every answer: scripts only from our own scheme and only with one of the
// generated hashes (no inline script, no eval), nothing loaded from elsewhere, no frames.
std::string content_security_policy(std::span<const std::string_view> hashes);
std::string content_security_policy();

} // namespace qv::desktop
