// Build-time generator of the embedded front end: every asset of ui/ is compressed as one Brotli
// stream and written into a C++ source as a byte array, together with the sorted list of
// "'sha256-…'" hashes of the scripts (for the page's content security policy).
//
//   qv_gen_assets <output.cpp> <served-dir> <ui-dir>
//
// An asset is either a file at the top of ui/ or a folder ui/<name>/ whose small source files
// are joined, in the order its "order.txt" lists them, into the script "<name>.js". The table is
// keyed by "/" + the asset's name; the page has no folders. The exact bytes of every asset are
// also written to <served-dir>, where the page tests load them, so the tests and the window
// read the same joined text.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

namespace fs = std::filesystem;

struct Asset {
    std::string name;    // the served name, without the leading "/"
    std::string content; // the exact bytes served
};

bool fail(const std::string& message) {
    std::fprintf(stderr, "gen_assets: %s\n", message.c_str());
    return false;
}

// The source files of a joined script, in the order its list names them: one file name a line;
// blank lines and lines starting with "#" are comments. Every .js file of the folder must be
// listed exactly once, so a new source file can never be left out of the page unnoticed.
bool join_folder(const fs::path& folder, std::string& out) {
    const fs::path list = folder / "order.txt";
    std::string text;
    if (!read_file(list.string(), text)) return fail("cannot read " + list.string());
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.find('/') != std::string::npos || !line.ends_with(".js"))
            return fail(list.string() + ": not a script of this folder: " + line);
        if (std::find(names.begin(), names.end(), line) != names.end())
            return fail(list.string() + ": listed twice: " + line);
        names.push_back(line);
    }
    if (names.empty()) return fail(list.string() + " lists no file");
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "order.txt") continue;
        if (std::find(names.begin(), names.end(), name) == names.end())
            return fail(entry.path().string() + " is not listed in " + list.string());
    }
    out.clear();
    for (const auto& name : names) {
        std::string part;
        const fs::path file = folder / name;
        if (!read_file(file.string(), part)) return fail("cannot read " + file.string());
        // Joined text never runs two lines together.
        if (part.empty() || part.back() != '\n') return fail(file.string() + " does not end with a line break");
        out += part;
    }
    return true;
}

bool collect_assets(const fs::path& ui, std::vector<Asset>& assets) {
    std::error_code error;
    fs::directory_iterator entries(ui, error);
    if (error) return fail("cannot list " + ui.string());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        Asset asset;
        if (entry.is_directory()) {
            asset.name = name + ".js";
            if (fs::exists(ui / asset.name)) return fail(asset.name + " is both a file and a folder of sources");
            if (!join_folder(entry.path(), asset.content)) return false;
        } else if (entry.is_regular_file()) {
            asset.name = name;
            if (!read_file(entry.path().string(), asset.content)) return fail("cannot read " + entry.path().string());
        } else {
            continue;
        }
        assets.push_back(std::move(asset));
    }
    // Sorting by name keeps the generated file the same whatever order the folder lists them in.
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.name < b.name; });
    return true;
}

// Written only when it changed, so that an unchanged front end rebuilds nothing.
bool write_if_changed(const fs::path& path, const std::string& text) {
    std::string old;
    if (read_file(path.string(), old) && old == text) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out ? true : fail("cannot write " + path.string());
}

bool compress(const std::string& input, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string sha256_source(const std::string& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), written) + "'";
}

std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <output.cpp> <served-dir> <ui-dir>\n", argv[0]);
        return 2;
    }
    std::vector<Asset> assets;
    if (!collect_assets(argv[3], assets)) return 1;

    const fs::path served = argv[2];
    std::error_code error;
    fs::create_directories(served, error);
    if (error) {
        std::fprintf(stderr, "gen_assets: cannot make %s\n", argv[2]);
        return 1;
    }
    // A served copy of an asset that no longer exists would be loaded by the tests alone.
    for (const auto& entry : fs::directory_iterator(served)) {
        const std::string name = entry.path().filename().string();
        if (std::none_of(assets.begin(), assets.end(), [&](const Asset& a) { return a.name == name; }))
            fs::remove_all(entry.path(), error);
    }

    std::ostringstream code;
    code << "// Generated by tools/gen_assets.cpp from ui/. Do not edit.\n"
            "#include \"desktop/assets_table.hpp\"\n\n"
            "namespace qv::desktop {\nnamespace {\n\n";
    std::vector<std::string> entries;
    std::vector<std::string> hashes;
    for (std::size_t index = 0; index < assets.size(); ++index) {
        const Asset& asset = assets[index];
        std::string packed;
        if (!compress(asset.content, packed)) {
            std::fprintf(stderr, "gen_assets: cannot compress %s\n", asset.name.c_str());
            return 1;
        }
        if (!write_if_changed(served / asset.name, asset.content)) return 1;
        // The hash is taken on the joined text, the bytes the window serves.
        if (asset.name.size() > 3 && asset.name.ends_with(".js")) hashes.push_back(sha256_source(asset.content));
        code << "// " << asset.name << ": " << asset.content.size() << " bytes unpacked\n";
        code << "constexpr unsigned char asset_" << index << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            if (i % 20 == 0) code << "\n   ";
            code << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
        }
        code << "\n};\n\n";
        entries.push_back("    {" + c_string("/" + asset.name) + ", {asset_" + std::to_string(index) +
                          ", sizeof asset_" + std::to_string(index) + "}},\n");
    }
    std::sort(hashes.begin(), hashes.end());

    code << "constexpr AssetEntry entries[] = {\n";
    for (const auto& entry : entries) code << entry;
    code << "};\n\nconstexpr std::string_view hashes[] = {\n";
    for (const auto& hash : hashes) code << "    " << c_string(hash) << ",\n";
    if (hashes.empty()) code << "    \"\",\n";
    code << "};\n\n} // namespace\n\n"
            "std::span<const AssetEntry> asset_table() { return entries; }\n\n"
            "std::span<const std::string_view> script_hashes() {\n"
         << "    return std::span<const std::string_view>(hashes, " << hashes.size() << ");\n"
         << "}\n\n} // namespace qv::desktop\n";

    return write_if_changed(argv[1], code.str()) ? 0 : 1;
}
