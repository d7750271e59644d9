/*
 * Rebuilds the page's assets from the ui/ folder and compares the asset table, its script hashes
 * and the request lookup with them. The expected bytes come from source_assets() and the expected
 * hashes from OpenSSL, so neither is taken from the code under test. Later tests follow a request
 * from path to key to bytes, with the page as the answer when a path or a packed stream is no
 * good.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qv::desktop {
namespace {

std::string read_source_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the quoted form a content security policy takes. The 32 digest bytes become 44 base64
// characters; with the 8 before them and the closing quote that makes 53, the length checked
// below.
std::string sha256_source(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), size) + "'";
}

struct SourceAsset {
    std::string name;  // the served name
    std::string bytes; // what it must serve
};

// The page's assets as its sources say: a file at the top of ui/ is served as it is, a folder
// ui/<name>/ as "<name>.js", its files joined in the order of its order.txt.
std::vector<SourceAsset> source_assets() {
    std::vector<SourceAsset> assets;
    for (const auto& entry : std::filesystem::directory_iterator(QV_SOURCE_DIR "/ui")) {
        if (entry.is_regular_file()) {
            assets.push_back({entry.path().filename().string(), read_source_file(entry.path())});
        } else if (entry.is_directory()) {
            SourceAsset joined{entry.path().filename().string() + ".js", ""};
            std::istringstream order(read_source_file(entry.path() / "order.txt"));
            // Files are joined with nothing between them; blank lines and lines starting with #
            // name no file.
            for (std::string line; std::getline(order, line);)
                if (!line.empty() && line.front() != '#') joined.bytes += read_source_file(entry.path() / line);
            assets.push_back(std::move(joined));
        }
    }
    return assets;
}

TEST(Assets, every_asset_unpacks_to_its_sources_joined) {
    auto assets = source_assets();
    // A file or folder added to ui/ changes this number, and a script also the 11 below.
    EXPECT_EQ(assets.size(), 13u);
    EXPECT_EQ(asset_table().size(), assets.size());
    for (const auto& asset : assets) {
        auto bytes = asset_bytes("/" + asset.name);
        ASSERT_TRUE(bytes) << asset.name;
        EXPECT_GT(bytes->size(), 0u) << asset.name;
        EXPECT_EQ(*bytes, asset.bytes) << asset.name;
    }
}

TEST(Assets, script_hashes_are_sorted_and_match_the_served_scripts) {
    std::vector<std::string> expected;
    for (const auto& asset : source_assets())
        if (asset.name.ends_with(".js")) expected.push_back(sha256_source(asset.bytes));
    // The folder walk has no fixed order, so the expected list is sorted. The actual one is left
    // as it came, so equality proves its order too.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual(script_hashes().begin(), script_hashes().end());
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.size(), 11u);
    for (const auto& hash : actual) EXPECT_EQ(hash.size(), 53u);
    // The hash is that of the text the window serves, joined as it is.
    std::vector<std::string> served;
    for (const auto& entry : asset_table())
        if (entry.path.ends_with(".js")) served.push_back(sha256_source(*asset_bytes(entry.path)));
    std::sort(served.begin(), served.end());
    EXPECT_EQ(actual, served);
}

TEST(Assets, requests_follow_the_path_rules_and_fall_back_to_the_page) {
    struct Case {
        std::string request;
        std::string key;
    };
    // %61 is the letter a, so "/%61pp.js" finds "/app.js". The ".." path does not lead to
    // "/app.js" and a broken escape matches no key, so both get the page, while "/index" finds
    // "/index.html" without its ending.
    const Case cases[] = {
        {"/", "/index.html"},           {"", "/index.html"},
        {"index.html", "/index.html"},  {"/style.css", "/style.css"},
        {"/style.css/", "/style.css"},  {"/%61pp.js", "/app.js"},
        {"/index", "/index.html"},      {"/missing.js", "/index.html"},
        {"/../app.js", "/index.html"},  {"/app.js%", "/index.html"},
    };
    for (const auto& c : cases) {
        auto answer = answer_request(c.request);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->key, c.key) << c.request;
        EXPECT_EQ(answer->bytes, *asset_bytes(c.key)) << c.request;
    }
}

TEST(Assets, content_types_say_page_script_and_style) {
    EXPECT_EQ(answer_request("/")->content_type, "text/html");
    EXPECT_EQ(answer_request("/app.js")->content_type, "text/javascript");
    EXPECT_EQ(answer_request("/style.css")->content_type, "text/css");
    EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

TEST(Assets, a_damaged_or_cut_stream_counts_as_missing_and_the_page_answers) {
    auto page = asset_table()[0];
    for (const auto& entry : asset_table())
        if (entry.path == "/index.html") page = entry;
    auto script = asset_table()[0];
    for (const auto& entry : asset_table())
        if (entry.path == "/bridge.js") script = entry;

    // Three ways to spoil the stream: its last three bytes gone, the same length of 0xFF, and one
    // byte too many. The last shows that unpacking must use up the whole input.
    std::vector<unsigned char> cut(script.stored.begin(), script.stored.end() - 3);
    std::vector<unsigned char> garbage(script.stored.size(), 0xFF);
    std::vector<unsigned char> extra(script.stored.begin(), script.stored.end());
    extra.push_back(0);
    for (const auto* damaged : {&cut, &garbage, &extra}) {
        EXPECT_FALSE(unpack_brotli(*damaged));
        const AssetEntry table[] = {{"/bridge.js", *damaged}, page};
        auto answer = answer_request("/bridge.js", table);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->key, "/index.html");
    }
    // With the page itself damaged there is nothing to fall back to, so no answer comes.
    const AssetEntry no_page[] = {{"/index.html", garbage}};
    EXPECT_FALSE(answer_request("/", no_page));
}

TEST(Assets, percent_decoding_keeps_bad_escapes_as_they_are) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    // "zz" are not hex digits and "%4" is one digit short, so both stay as written.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%"), "%");
}

TEST(Assets, the_policy_allows_only_our_scripts_with_their_hashes) {
    auto policy = content_security_policy();
    EXPECT_NE(policy.find("script-src 'self' qavo: 'sha256-"), std::string::npos);
    for (auto hash : script_hashes()) EXPECT_NE(policy.find(hash), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
}

} // namespace
} // namespace qv::desktop
