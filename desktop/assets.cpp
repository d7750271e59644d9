/*
 * Turns a request path into the unpacked bytes of one embedded entry with its content type, and
 * builds the page's security policy. The path becomes a table key, the key is tried with a few
 * fallbacks, and the first entry that unpacks becomes the answer. A missing entry and a damaged
 * one look the same to callers: an empty optional. The overloads without a table or hash list pass
 * in the generated ones, and no state is kept between calls.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace qv::desktop {

namespace {

// Brotli is fed and drained in steps of this size, so a large entry never needs one big call.
constexpr std::size_t unpack_step = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Scans from the front, so the first of two equal paths wins. The pointer refers into the table's
// own storage and is valid only as long as that is.
const AssetEntry* find_entry(std::string_view path, std::span<const AssetEntry> table) {
    auto found = std::find_if(table.begin(), table.end(),
                              [&](const AssetEntry& entry) { return entry.path == path; });
    return found == table.end() ? nullptr : &*found;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::optional<std::string> unpack_brotli(std::span<const unsigned char> stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    std::array<uint8_t, unpack_step> buffer;
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const uint8_t* next_in = nullptr;
    for (;;) {
        // Refill only once the decoder has used up the last piece, since it moves next_in and
        // available_in itself. A 10000-byte entry goes in as 4096, 4096 and 1808 bytes.
        if (available_in == 0 && offset < stored.size()) {
            available_in = std::min(unpack_step, stored.size() - offset);
            next_in = stored.data() + offset;
            offset += available_in;
        }
        std::size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Append before looking at the result: the step that reports success can also deliver the
        // last bytes.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what the build stored.
            if (available_in != 0 || offset != stored.size()) return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // An empty entry ends here too, as the decoder asks for input that does not exist.
            if (offset >= stored.size() && available_in == 0) return std::nullopt;  // cut short
            continue;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

std::optional<std::string> asset_bytes(std::string_view path, std::span<const AssetEntry> table) {
    const AssetEntry* entry = find_entry(path, table);
    if (!entry) return std::nullopt;
    return unpack_brotli(entry->stored);
}

std::optional<std::string> asset_bytes(std::string_view path) {
    return asset_bytes(path, asset_table());
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3 and gives 4 * 16 + 1 =
        // 65, "A", while a final "%4" is copied as it stands. Output is not decoded again, so
        // "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string asset_key(std::string_view request_path) {
    // The slash goes before decoding, so only a literal one is dropped: "/a/" gives "/a", but
    // "/a%2F" gives "/a/".
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string key = percent_decode(request_path);
    // Must come before front(), which is undefined on an empty string. "/" becomes empty, then
    // "index.html", then "/index.html".
    if (key.empty()) key = "index.html";
    if (key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::optional<AssetAnswer> answer_request(std::string_view request_path,
                                          std::span<const AssetEntry> table) {
    std::string key = asset_key(request_path);
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        // The type follows the candidate that answered, not the request: "/about" served from
        // "/about.html" is sent as text/html.
        if (auto bytes = asset_bytes(candidate, table)) {
            return AssetAnswer{candidate, std::move(*bytes),
                               std::string(content_type_for(candidate))};
        }
    }
    return std::nullopt;
}

std::optional<AssetAnswer> answer_request(std::string_view request_path) {
    return answer_request(request_path, asset_table());
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
    };
    for (const auto& kind : kinds) {
        // The comparison is case-sensitive, so ".PNG" falls through to the generic type.
        if (path.ends_with(kind.extension)) return kind.type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> hashes) {
    std::string scripts = "script-src 'self' qavo:";
    for (auto hash : hashes) {
        // Hashes are joined as given, so each must already carry its single quotes. An empty one
        // would add only a stray space.
        if (hash.empty()) continue;
        scripts += ' ';
        scripts += hash;
    }
    // Fetch kinds not named here fall back to default-src 'none'. base-uri and form-action have no
    // such fallback and must be listed themselves.
    return "default-src 'none'; " + scripts +
           "; style-src 'self' qavo: 'unsafe-inline'; img-src 'self' qavo: data: blob:;"
           " font-src 'self' qavo: data:;"
           " connect-src 'none'; media-src 'self' qavo: data: blob:; frame-src 'none'; worker-src 'none';"
           " object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string content_security_policy() { return content_security_policy(script_hashes()); }

} // namespace qv::desktop
