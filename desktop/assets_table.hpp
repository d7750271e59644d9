// The embedded front end as the build generated it (tools/gen_assets.cpp): each file of ui/ as
// one Brotli stream under "/" + its name, and the sorted "'sha256-…'" hashes of its scripts.
#pragma once

#include <span>
#include <string_view>

namespace qv::desktop {

struct AssetEntry {
    std::string_view path;
    std::span<const unsigned char> stored;
};

// In the generated file's order; lookups match the whole path exactly.
std::span<const AssetEntry> asset_table();

// One "'sha256-<base64>'" text per script, in byte order of the text.
std::span<const std::string_view> script_hashes();

} // namespace qv::desktop
