// bytes_get and bytes_put, called through the executor the way the session calls them. Sums
// are checked against OpenSSL's SHA-256 and parts against base64 written here independently.
#include "base/base64.hpp"
#include "core/tools/transfer.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

using nlohmann::json;
using qv::test::ConsentLog;
using qv::test::error_of;
using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::test::write_file;

namespace {

// The size limit of one part in both directions: bytes_get hands out no more than this at a time,
// and bytes_put refuses a part one byte longer.
constexpr std::size_t mib = 1'048'576;
// One answer for several situations: no transfer was started, it has already finished, or
// something other than a regular file sits under the staging name.
constexpr std::string_view staging_gone =
    "this file is not being written; send it again from the start";

// Gives the digest as lower-case hex, 64 characters for the 32 bytes of SHA-256. The case matters,
// since bytes_put refuses the same sum in capitals.
std::string sha256_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes. The digest bytes are unsigned,
    // so a value such as 0xff prints as "ff" and is not sign-extended.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string base64_of(std::string_view bytes) { return qv::base::encode_base64(bytes); }

// The standard fixes the output of mt19937, so the same seed yields the same bytes on every run
// and a failure can be repeated. Varied content also makes a part cut from the wrong offset show
// up, which a constant filling would hide.
std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Bad base64 comes back as a marker text, so the comparison in the test fails with something
// readable. Data that is not a JSON string makes get throw.
std::string decoded(const json& data) {
    auto bytes = qv::base::decode_base64(data.get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
}

// The arguments of one correct part of `file` at `offset`.
json part_of(const std::string& path, const std::string& file, std::size_t offset,
             std::size_t length, bool last) {
    // substr cuts the length at the end of the file and throws if the offset lies beyond it. The
    // sum is taken over these raw bytes, not over their base64 form.
    const std::string bytes = file.substr(offset, length);
    return {{"path", path}, {"offset", offset}, {"data", base64_of(bytes)}, {"sum", sha256_of(bytes)},
            {"last", last}};
}

// Uses lstat, so a link is described itself and not its target. A missing path gives 0. The result
// includes the file type bits, which callers must mask off before comparing permissions.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// ---------------------------------------------------------------- bytes_get

TEST(BytesGet, hands_out_a_3000000_byte_file_in_parts_by_offset) {
    TempFolder folder;
    const std::string file = random_bytes(3'000'000, 1);
    write_file(folder / "big.bin", file);
    struct stat status {};
    // Read after the file is written, because the "at" of each part is expected to be this
    // modification time in whole seconds.
    ASSERT_EQ(::stat((folder / "big.bin").c_str(), &status), 0);
    ToolRunner runner{.folder = folder.path()};

    struct Case {
        // Held as JSON so that rows can carry wrong types; null stands for leaving the argument
        // out.
        json offset;
        std::size_t from; // where the part must start
        std::size_t length;
        bool last;
    };
    // The third part is what remains after two full ones: 3,000,000 - 2 * 1,048,576 = 902,848
    // bytes. An offset equal to the size is still valid and gives an empty last part.
    const Case cases[] = {
        {0, 0, mib, false},
        {1'048'576, mib, mib, false},
        {2'097'152, 2 * mib, 902'848, true},
        {3'000'000, 3'000'000, 0, true},
        // Anything but a non-negative integer is offset 0.
        {nullptr, 0, mib, false},
        {-5, 0, mib, false},
        {1.5, 0, mib, false},
        {"1048576", 0, mib, false},
    };
    for (const auto& c : cases) {
        json arguments = {{"path", "big.bin"}};
        if (!c.offset.is_null()) arguments["offset"] = c.offset;
        auto part = runner.call("bytes_get", arguments);
        ASSERT_TRUE(part) << c.offset << ": " << error_of(part);
        const std::string bytes = file.substr(c.from, c.length);
        // The whole object is compared, so a missing or additional key fails too.
        EXPECT_EQ(*part, (json{{"at", status.st_mtim.tv_sec},
                               {"data", base64_of(bytes)},
                               {"last", c.last},
                               {"offset", c.from},
                               {"size", 3'000'000},
                               {"sum", sha256_of(bytes)}}))
            << "offset " << c.offset;
    }
    // One past the size is an error, unlike the offset equal to the size in the table above.
    EXPECT_EQ(error_of(runner.call("bytes_get", {{"path", "big.bin"}, {"offset", 3'000'001}})),
              "the file changed while it was being read");
}

TEST(BytesGet, an_empty_file_is_one_empty_last_part_and_only_regular_files_are_read) {
    TempFolder folder;
    write_file(folder / "empty", "");
    std::filesystem::create_directory(folder / "sub");
    // A FIFO without a writer: an open for reading that waited would hang the call.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // Full access lets the /dev paths get past the folder rule, so that the check of the file type
    // is what refuses them.
    ToolRunner runner{.folder = folder.path(), .options = {.access = qv::tools::access_full}};

    // A time before 1970 is told as 0.
    const struct timespec before_1970[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "empty").c_str(), before_1970, 0), 0);
    auto empty = runner.call("bytes_get", {{"path", "empty"}});
    ASSERT_TRUE(empty) << error_of(empty);
    EXPECT_EQ((*empty)["at"], 0);
    EXPECT_EQ((*empty)["data"], "");
    EXPECT_EQ((*empty)["last"], true);
    EXPECT_EQ((*empty)["size"], 0);
    EXPECT_EQ((*empty)["sum"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // A directory, a FIFO and two character devices. /dev/zero never ends, so reading it to its
    // end would not return.
    for (const char* path : {"sub", "pipe", "/dev/zero", "/dev/null"})
        EXPECT_EQ(error_of(runner.call("bytes_get", {{"path", path}})), "not a file") << path;
    EXPECT_EQ(error_of(runner.call("bytes_get", {{"path", "gone"}})),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_of(runner.call("bytes_get", json::object())), "missing arg: path");
}

TEST(BytesGet, paths_outside_the_folder_follow_the_access_level) {
    TempFolder folder;
    TempFolder outside;
    write_file(outside / "secret", "top secret");
    // The path "link/secret" looks as if it stays inside the folder; only resolving the link shows
    // that it leaves it.
    std::filesystem::create_directory_symlink(outside.path(), folder / "link");
    ToolRunner runner{.folder = folder.path()};
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(error_of(runner.call("bytes_get", {{"path", "link/secret"}})).rfind("path escapes", 0), 0u);
    // The same call on the same runner now succeeds, so the access level alone makes the
    // difference.
    runner.options.access = qv::tools::access_read;
    auto read = runner.call("bytes_get", {{"path", "link/secret"}});
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(decoded((*read)["data"]), "top secret");
}

// ---------------------------------------------------------------- bytes_put

TEST(BytesPut, refuses_a_bad_part_before_the_owner_is_asked) {
    TempFolder folder;
    // With full access, the errors below come from the checks of the part and not from the folder
    // rule.
    ToolRunner runner{.folder = folder.path(), .options = {.access = qv::tools::access_full}};
    const std::string ten = "0123456789";
    const std::string good_sum = sha256_of(ten);
    std::string upper_sum = good_sum;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper_sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One byte over the limit. Its row carries the correct sum, so the size is the only thing
    // wrong with it.
    const std::string too_big(mib + 1, 'x');

    struct Case {
        json arguments;
        std::string error;
    };
    // Each row spoils one thing in an otherwise good part. The three base64 rows lack the padding,
    // contain a line break, and use a character of the URL-safe alphabet. A sum that is absent
    // gets the same answer as one that does not match.
    const Case cases[] = {
        {{{"data", base64_of(ten)}, {"sum", good_sum}}, "missing arg: path"},
        {{{"path", "f"}, {"sum", good_sum}}, "missing arg: data"},
        {{{"path", "f"}, {"data", 5}, {"sum", good_sum}}, "missing arg: data"},
        {{{"path", "f"}, {"data", "MDEyMzQ1Njc4OQ"}, {"sum", good_sum}}, "a part is not base64"},
        {{{"path", "f"}, {"data", "MDEy\nMzQ1Njc4OQ=="}, {"sum", good_sum}}, "a part is not base64"},
        {{{"path", "f"}, {"data", "MDEy-zQ1Njc4OQ=="}, {"sum", good_sum}}, "a part is not base64"},
        {{{"path", "f"}, {"data", base64_of(too_big)}, {"sum", sha256_of(too_big)}},
         "a part is at most 1 MB"},
        {{{"path", "f"}, {"data", base64_of(ten)}, {"sum", upper_sum}},
         "a part arrived damaged; send it again"},
        {{{"path", "f"}, {"data", base64_of(ten)}}, "a part arrived damaged; send it again"},
        {{{"path", "f"}, {"data", base64_of(ten)}, {"sum", sha256_of("012345678")}},
         "a part arrived damaged; send it again"},
        {{{"path", "/"}, {"data", base64_of(ten)}, {"sum", good_sum}}, "name a file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(runner.call("bytes_put", c.arguments)), c.error) << c.arguments.dump().substr(0, 200);
    EXPECT_TRUE(runner.consent->questions.empty());
    // Neither the target nor its staging file may be left behind by a refused part.
    EXPECT_FALSE(std::filesystem::exists(folder / "f"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".f.qvpart"));
}

TEST(BytesPut, a_single_last_part_lands_whole_with_the_mode_of_a_new_file) {
    TempFolder folder;
    // The umask belongs to the whole process. It is fixed here so that the expected mode does not
    // depend on who runs the test (0666 without 022 is 0644), and put back before the first
    // ASSERT, which could leave the test early.
    const mode_t old_umask = ::umask(022);
    ToolRunner runner{.folder = folder.path()};
    const std::string ten = "0123456789";
    // The part is first and last at once, and the folders deep/new do not exist yet, so this one
    // call must create them, write the staging file and rename it.
    auto answer = runner.call("bytes_put", part_of("deep/new/ten.bin", ten, 0, 10, true));
    ::umask(old_umask);
    ASSERT_TRUE(answer) << error_of(answer);
    EXPECT_EQ(*answer, (json{{"path", "deep/new/ten.bin"}, {"written", 10}}));
    EXPECT_EQ(read_file(folder / "deep/new/ten.bin"), ten);
    EXPECT_FALSE(std::filesystem::exists(folder / "deep/new/.ten.bin.qvpart"));
    EXPECT_EQ(mode_of(folder / "deep/new/ten.bin") & 07777, 0644u);
}

TEST(BytesPut, parts_in_order_gaps_resends_and_missing_staging) {
    TempFolder folder;
    // Two full parts and a rest of 1000 bytes, 2,098,152 in all.
    const std::string file = random_bytes(2 * mib + 1000, 2);
    ToolRunner runner{.folder = folder.path()};
    const auto staging = folder / "out/.data.bin.qvpart";
    auto put = [&](json arguments) { return runner.call("bytes_put", std::move(arguments)); };

    // A later part with no transfer started.
    EXPECT_EQ(error_of(put(part_of("out/data.bin", file, mib, mib, false))), staging_gone);

    json first = part_of("out/data.bin", file, 0, mib, false);
    // Only this first part announces the total size, which the owner's question must then show.
    first["size"] = file.size();
    EXPECT_EQ(*put(first), (json{{"next", mib}}));
    EXPECT_EQ(std::filesystem::file_size(staging), mib);
    // A gap writes nothing and says where to go on.
    EXPECT_EQ(*put(part_of("out/data.bin", file, 2 * mib, 1000, true)), (json{{"next", mib}}));
    EXPECT_EQ(std::filesystem::file_size(staging), mib);
    EXPECT_FALSE(std::filesystem::exists(folder / "out/data.bin"));
    EXPECT_EQ(*put(part_of("out/data.bin", file, mib, mib, false)), (json{{"next", 2 * mib}}));
    // A part sent again below the end overwrites in place and never shortens the file.
    EXPECT_EQ(*put(part_of("out/data.bin", file, mib, 100, false)), (json{{"next", mib + 100}}));
    EXPECT_EQ(std::filesystem::file_size(staging), 2 * mib);
    // Accepted although the last answer named a lower offset: a part may start anywhere up to the
    // end of the staging file, and this one starts exactly there.
    EXPECT_EQ(*put(part_of("out/data.bin", file, 2 * mib, 1000, true)),
              (json{{"path", "out/data.bin"}, {"written", 2 * mib + 1000}}));
    // Compares all the bytes, so a resent part written to the wrong place would show here.
    EXPECT_EQ(read_file(folder / "out/data.bin"), file);
    EXPECT_FALSE(std::filesystem::exists(staging));
    // Already renamed: the transfer is over.
    EXPECT_EQ(error_of(put(part_of("out/data.bin", file, mib, mib, false))), staging_gone);

    // The owner was asked once, for the first part, with the size the cloud announced.
    ASSERT_EQ(runner.consent->questions.size(), 1u);
    // The question carries the name fs_write although bytes_put was called, so both kinds of write
    // look the same to the owner.
    EXPECT_EQ(runner.consent->questions[0],
              (std::pair<std::string, std::string>{
                  "fs_write", "write out/data.bin (" + std::to_string(file.size()) + " bytes, from the cloud)"}));
}

TEST(BytesPut, a_first_part_starts_afresh_and_a_declined_one_writes_nothing) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    // Leftovers longer than the new part. If the first part only overwrote the beginning, 4995 of
    // these characters would remain after "fresh".
    write_file(folder / ".doc.txt.qvpart", std::string(5000, 'z'));
    const std::string text = "fresh";
    // No "size": the owner sees the part's own length.
    EXPECT_EQ(*runner.call("bytes_put", part_of("doc.txt", text, 0, 5, false)), (json{{"next", 5}}));
    EXPECT_EQ(read_file(folder / ".doc.txt.qvpart"), "fresh");
    EXPECT_EQ(runner.consent->questions.at(0).second, "write doc.txt (5 bytes, from the cloud)");

    runner.consent->answer = ConsentLog::Answer::decline;
    // Offset 0 with "last" set would complete the file in one call, so the refusal has to come
    // before both the staging file and the target are made.
    EXPECT_EQ(error_of(runner.call("bytes_put", part_of("other.txt", text, 0, 5, true))),
              qv::tools::consent_refusal_text("fs_write"));
    EXPECT_FALSE(std::filesystem::exists(folder / "other.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".other.txt.qvpart"));
}

TEST(BytesPut, a_link_or_fifo_planted_under_the_staging_name_is_never_written_through) {
    TempFolder folder;
    TempFolder outside;
    // Lies outside the folder and is the target of both links, so any write that follows one
    // changes this text.
    write_file(outside / "victim", "keep me");
    ToolRunner runner{.folder = folder.path()};
    const std::string text = "0123456789";

    // Before the first part: the link is deleted, and the staging file is made anew.
    std::filesystem::create_symlink(outside / "victim", folder / ".a.bin.qvpart");
    // Following the link would put "01234" into the victim file.
    EXPECT_EQ(*runner.call("bytes_put", part_of("a.bin", text, 0, 5, false)), (json{{"next", 5}}));
    EXPECT_EQ(read_file(outside / "victim"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(folder / ".a.bin.qvpart"));

    // Between parts: a later part refuses to open a link or a FIFO in its place.
    std::filesystem::remove(folder / ".a.bin.qvpart");
    std::filesystem::create_symlink(outside / "victim", folder / ".a.bin.qvpart");
    // The victim has 7 bytes, so offset 5 would not count as a gap if the link were followed. The
    // refusal must come from the link itself.
    EXPECT_EQ(error_of(runner.call("bytes_put", part_of("a.bin", text, 5, 5, true))), staging_gone);
    std::filesystem::remove(folder / ".a.bin.qvpart");
    // Opening a FIFO for writing without a reader normally waits, so a careless open would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo((folder / ".a.bin.qvpart").c_str(), 0600), 0);
    EXPECT_EQ(error_of(runner.call("bytes_put", part_of("a.bin", text, 5, 5, true))), staging_gone);
    EXPECT_EQ(read_file(outside / "victim"), "keep me");
    // Both refused parts were marked as last, yet nothing may be renamed to the final name.
    EXPECT_FALSE(std::filesystem::exists(folder / "a.bin"));
}

TEST(StagingName, hides_the_file_name_and_mends_invalid_utf8) {
    EXPECT_EQ(qv::tools::staging_name("report.pdf"), ".report.pdf.qvpart");
    // The byte 0xFF cannot occur in valid UTF-8. It is replaced by U+FFFD, the three bytes EF BF
    // BD, so the staging name is valid text even when the file name is not.
    EXPECT_EQ(qv::tools::staging_name("a\xFF"), ".a\xEF\xBF\xBD.qvpart");
}

} // namespace
