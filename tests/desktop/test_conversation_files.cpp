/*
 * Drives the conversation commands against a temporary data folder and looks at both the answers
 * and the files left on disk. A conversation is staged in a ".part" file by conv_begin, grown by
 * conv_write, and turned into the kept ".qvconv" file or thrown away by conv_end; digest, read,
 * events and list then work on kept files. Parts travel as base64, and the errors of that decoding
 * are checked at the end through download_write. The expected messages are compared word for word,
 * so a change of wording in the program has to be made here too.
 */
#include "base/base64.hpp"
#include "tests/desktop/file_command_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nlohmann::json;
using qv::base::encode_base64;
using namespace qv::test;

namespace {

const std::string missing_file = "No such file or directory (os error 2)";
// The length of 36 and the small hex letters both matter: other lengths are refused, and the test
// on upper and lower case needs letters to change.
const std::string id_a = "0123abcd-0000-4000-8000-00000000000a";
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ConversationFiles : public ::testing::Test {
protected:
    // Must stay above data_home: members are initialised in the order they are declared, and
    // data_home reads this folder's path.
    TempDir data;
    ScopedEnv data_home{"XDG_DATA_HOME", data.path().native()};
    qv::desktop::CommandContext context;

    // Repeats the layout the program uses below XDG_DATA_HOME. The permission and existence checks
    // go through it, so it has to change together with that layout.
    std::filesystem::path folder(const std::string& account = "acct") const {
        return data / "com.qvrozaz.Rozaz" / "conversations" / account;
    }
    json ok(const std::string& command, json arguments) { return ok_value(context, command, arguments); }
    std::string fail(const std::string& command, json arguments) { return refusal(context, command, arguments); }
    json conv(const std::string& id = id_a) { return {{"account", "acct"}, {"id", id}}; }
    // The base is taken by value, so the additions go into a copy; a key present in both gets the
    // value from `more`.
    json with(json base, const json& more) {
        base.update(more);
        return base;
    }
    // Keeps `bytes` as the conversation `id` through begin, one write and end.
    json keep(const std::string& bytes, const std::string& id = id_a) {
        ok("conv_begin", conv(id));
        ok("conv_write", with(conv(id), {{"data", encode_base64(bytes)}}));
        // With ok set to true the staged bytes become the kept file, replacing an earlier one of
        // the same id, and the answer carries its digest and size.
        return ok("conv_end", with(conv(id), {{"ok", true}}));
    }
};

TEST_F(ConversationFiles, accounts_and_ids_are_held_to_their_alphabets_before_any_path_is_made) {
    const std::string no_account = "no account to keep conversations for";
    // The longest allowed account has 64 characters, so 65 is the first length refused. The string
    // with a NUL inside needs its explicit length of 3, or it would end after the "a".
    for (const std::string account : {std::string(), std::string(65, 'a'), std::string("."),
                                      std::string(".."), std::string("a/b"), std::string("a.b"),
                                      std::string("a\0b", 3), std::string("é")}) {
        EXPECT_EQ(fail("conv_begin", {{"account", account}, {"id", id_a}}), no_account) << account;
        // Listing does not refuse a bad account as conv_begin does; it answers with an empty list.
        EXPECT_EQ(ok("conv_list", {{"account", account}}), json::array()) << account;
    }
    // The accepted edges: an account of exactly 64 characters, one with a dash, an underscore and
    // a digit, and an id made of 36 dashes.
    ok("conv_begin", {{"account", std::string(64, 'Z')}, {"id", id_a}});
    ok("conv_begin", {{"account", "a-b_9"}, {"id", std::string(36, '-')}});
    // Lengths 35 and 37 enclose the only accepted one, and 36 times "g" has the right length but
    // is not a hex digit.
    for (const std::string id : {std::string(35, 'a'), std::string(37, 'a'), std::string(36, 'g'),
                                 std::string(""), std::string(".."), std::string("../../../../../../../../etc/x.qvconv")}) {
        EXPECT_EQ(fail("conv_begin", conv(id)), "not a conversation") << id;
        EXPECT_EQ(fail("conv_read", with(conv(id), {{"offset", 0}, {"len", 1}})), "not a conversation");
    }
    // Nothing was made outside the account folders.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path()), {}), 1);
    // The same id in the other case is another file.
    std::string upper = id_a;
    // toupper is only defined for values of an unsigned char, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    keep("lower", id_a);
    EXPECT_EQ(fail("conv_digest", conv(upper)), missing_file);
    // conv_write checks the part before the account.
    EXPECT_EQ(fail("conv_write", {{"account", ""}, {"id", id_a}, {"data", "!"}}), "Invalid symbol 33, offset 0.");
}

TEST_F(ConversationFiles, parts_up_to_one_mebibyte_are_appended_and_the_kept_file_is_digested) {
    // Writing does not create the staging file; without conv_begin there is nothing to append to.
    EXPECT_EQ(fail("conv_write", with(conv(), {{"data", "AAAA"}})), missing_file);
    ok("conv_begin", conv());
    struct stat status {};
    ASSERT_EQ(::stat(folder().c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: the
    // folder is open to its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder() / (id_a + ".part")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string mebibyte(1'048'576, 'x');
    // The answer is the total staged so far, not the size of this part. An empty part therefore
    // repeats 1,048,576, and "QUI=", which decodes to two bytes, gives 1,048,578. The refused
    // parts in between add nothing, or that last total would be larger.
    EXPECT_EQ(ok("conv_write", with(conv(), {{"data", encode_base64(mebibyte)}})), 1'048'576);
    EXPECT_EQ(fail("conv_write", with(conv(), {{"data", encode_base64(mebibyte + "y")}})), "a part is at most 1 MB");
    EXPECT_EQ(ok("conv_write", with(conv(), {{"data", ""}})), 1'048'576);
    EXPECT_EQ(fail("conv_write", with(conv(), {{"data", "QUI"}})), "Invalid padding");
    EXPECT_EQ(ok("conv_write", with(conv(), {{"data", "QUI="}})), 1'048'578);
    auto kept = ok("conv_end", with(conv(), {{"ok", true}}));
    EXPECT_EQ(kept["size"], 1'048'578);
    EXPECT_EQ(kept["digest"].get<std::string>().size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(folder() / (id_a + ".part")));
    ASSERT_EQ(::stat((folder() / (id_a + ".qvconv")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Digesting the kept file again must give the same digest and size that conv_end reported.
    EXPECT_EQ(ok("conv_digest", conv()), kept);

    // Replacing the kept file; then an empty one digests as no bytes.
    EXPECT_EQ(keep(""), (json{{"digest", empty_sha256}, {"size", 0}}));
    EXPECT_EQ(read_file(folder() / (id_a + ".qvconv")), "");
}

TEST_F(ConversationFiles, end_and_remove_without_files) {
    const std::string other = std::string(36, 'b');
    // Keeping needs a staged file, while discarding does not: the two calls with ok false below
    // both succeed, although the second finds nothing left.
    EXPECT_EQ(fail("conv_end", with(conv(other), {{"ok", true}})), missing_file);
    ok("conv_begin", conv(other));
    EXPECT_EQ(ok("conv_end", with(conv(other), {{"ok", false}})), nullptr);
    EXPECT_EQ(ok("conv_end", with(conv(other), {{"ok", false}})), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder() / (other + ".part")));
    EXPECT_EQ(fail("conv_digest", conv(other)), missing_file);
    keep("abc", other);
    EXPECT_EQ(ok("conv_remove", conv(other)), nullptr);
    // Removing twice is no error either, so a caller may repeat the command.
    EXPECT_EQ(ok("conv_remove", conv(other)), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder() / (other + ".qvconv")));
}

TEST_F(ConversationFiles, reads_back_at_most_one_mebibyte_and_nothing_at_or_past_the_end) {
    std::string bytes(1'048'576 + 10, '\0');
    // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. As 7 is odd,
    // all 256 byte values appear before the pattern repeats, and a read that starts at a wrong
    // offset shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    ok("conv_begin", conv());
    // The content is ten bytes longer than one part may be, so it has to go in two writes.
    ok("conv_write", with(conv(), {{"data", encode_base64(bytes.substr(0, 1'048'576))}}));
    ok("conv_write", with(conv(), {{"data", encode_base64(bytes.substr(1'048'576))}}));
    ok("conv_end", with(conv(), {{"ok", true}}));
    struct Case {
        std::uint64_t offset, len;
        std::string want;
    };
    // A length of 5,000,000 is cut to one mebibyte, and 100 bytes asked at 1,048,576 give the ten
    // that are left. At offset UINT64_MAX, adding the length of 10 would wrap round to 9, so an
    // end computed that way would seem to lie inside the file.
    const std::vector<Case> cases = {
        {0, 5, bytes.substr(0, 5)},
        {0, 5'000'000, bytes.substr(0, 1'048'576)},
        {1'048'576, 100, bytes.substr(1'048'576)},
        {3, 0, ""},
        {bytes.size(), 10, ""},
        {bytes.size() + 1000, 10, ""},
        {UINT64_MAX, 10, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("conv_read", with(conv(), {{"offset", c.offset}, {"len", c.len}})), encode_base64(c.want))
            << c.offset << " " << c.len;
    }
}

TEST_F(ConversationFiles, the_marker_and_head_decide_what_is_a_conversation) {
    // The id has to be that of the kept file, because conv_list leaves out a file whose head names
    // another one.
    const std::string head = R"({"id":")" + id_a + R"(","events":2,"title":"t"})";
    const std::string events = "[1,\"user\",\"hi\"]\n[2,\"text\",\"yo\"]\n";
    struct Case {
        std::string bytes;
        bool conversation;
    };
    // Blanks after the marker are allowed, blanks before it are not, and a marker line of 67
    // characters is refused although only blanks were added. The head must be readable JSON; the
    // byte 0xff cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"QVCONV1\n" + head + "\n" + events, true},
        {"QVCONV1\r\n" + head + "\n" + events, true},
        {"QVCONV1 \t\n" + head + "\n" + events, true},
        {" QVCONV1\n" + head + "\n" + events, false},
        {"QVCONV1x\n" + head + "\n" + events, false},
        {"QVCONV2\n" + head + "\n" + events, false},
        {"QVCONV1" + std::string(60, ' ') + "\n" + head + "\n" + events, false},
        {"QVCONV1\n{broken\n" + events, false},
        {"QVCONV1\n\xff\n" + events, false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case replaces the file of the one before under the same id, so the list can hold
        // one entry at most.
        keep(c.bytes);
        auto answer = call_now(context, "conv_events", conv());
        ASSERT_TRUE(answer);
        if (c.conversation) {
            EXPECT_TRUE(answer->ok) << c.bytes;
            EXPECT_EQ(answer->value, json::parse("[[1,\"user\",\"hi\"],[2,\"text\",\"yo\"]]"));
            EXPECT_EQ(ok("conv_list", {{"account", "acct"}}).size(), 1u) << c.bytes;
        } else {
            EXPECT_EQ(answer->value, "this file is not a conversation") << c.bytes;
            EXPECT_EQ(ok("conv_list", {{"account", "acct"}}), json::array()) << c.bytes;
        }
    }
}

TEST_F(ConversationFiles, the_events_count_decides_how_many_lines_are_read) {
    struct Case {
        std::string head;
        std::string lines;
        json want; // an array, or the rejection text
    };
    // Only a non-negative whole number counts; 1.0, 1e0, -1 and "1" are treated as zero events,
    // and then the lines are not even parsed. Lines beyond the count are ignored, too few are an
    // error, and the last one may lack its line break. In "\xc3\x28" the first byte announces a
    // two-byte character that the second does not continue.
    const std::vector<Case> cases = {
        {R"({"events":0})", "not json at all\n", json::array()},
        {R"({})", "[1]\n", json::array()},
        {R"({"events":-1})", "[1]\n", json::array()},
        {R"({"events":1.0})", "[1]\n", json::array()},
        {R"({"events":1e0})", "[1]\n", json::array()},
        {R"({"events":"1"})", "[1]\n", json::array()},
        {R"([1,2])", "[1]\n", json::array()},
        {R"({"events":2})", "[1]\n[2]", json::parse("[[1],[2]]")},
        {R"({"events":1})", "[1]\n[2]\n", json::parse("[[1]]")},
        {R"({"events":3})", "[1]\n[2]\n", "this conversation's file is cut short"},
        {R"({"events":1})", "\xc3\x28\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        keep("QVCONV1\n" + c.head + "\n" + c.lines);
        auto answer = call_now(context, "conv_events", conv());
        ASSERT_TRUE(answer);
        // The type of the expected value decides the outcome: an array means success, a string
        // means a rejection.
        EXPECT_EQ(answer->ok, c.want.is_array()) << c.head;
        EXPECT_EQ(answer->value, c.want) << c.head;
    }
    // An empty event line is no JSON value: the reader's own message.
    keep("QVCONV1\n{\"events\":1}\n\n");
    // The exact text is left open; it must only be there and differ from the one for a file with
    // too few lines.
    const std::string text = fail("conv_events", conv());
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "this conversation's file is cut short");
}

TEST_F(ConversationFiles, the_list_shows_only_kept_files_whose_head_names_them) {
    // An account that has no folder yet is an empty list, not an error.
    EXPECT_EQ(ok("conv_list", {{"account", "nobody"}}), json::array());
    const std::string id_b = std::string(35, 'b') + "B";
    const std::string id_c = std::string(36, 'c');
    const std::string id_d = std::string(36, 'd');
    keep("QVCONV1\n{\"id\":\"" + id_a + "\",\"events\":0,\"title\":\"A\"}\n");
    keep("QVCONV1\n{\"id\":\"" + std::string(35, 'b') + "b\"}\n", id_b); // differs in case only
    keep("QVCONV1\n{\"id\":\"" + id_d + "\"}\n", id_c);                 // names another id
    // The head's id must be a string; a number does not name the file.
    keep("QVCONV1\n{\"id\":7}\n", id_d);
    ok("conv_begin", conv(std::string(36, 'e')));                         // staging only
    // Written directly, since no command would accept this id. Its head does match its name, so it
    // is the name's form that keeps it out of the list.
    write_file(folder() / "notes.qvconv", "QVCONV1\n{\"id\":\"notes\"}\n");
    // A directory with a fitting name must not be taken for a kept file.
    std::filesystem::create_directory(folder() / (std::string(36, 'f') + ".qvconv"));
    auto list = ok("conv_list", {{"account", "acct"}});
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], id_a);
    EXPECT_EQ(list[0]["head"]["title"], "A");
    EXPECT_EQ(list[0]["size"], std::filesystem::file_size(folder() / (id_a + ".qvconv")));
}

TEST(PartDecoder, names_what_is_wrong_with_a_part) {
    struct Case {
        std::string text;
        std::string want; // "" for accepted
    };
    // Offsets count from zero and a symbol is given by its byte value, so "!" is 33 and a line
    // break 10. A last symbol is refused when bits that belong to no byte are set: "I" stands for
    // 001000 and may end "QUI=", while "J" is 001001 and its lowest bit would be lost. A single
    // symbol holds six bits, too few for one byte.
    const std::vector<Case> cases = {
        {"", ""},
        {"QQ==", ""},
        {"QUI=", ""},
        {"QUJD", ""},
        {"QUJ!", "Invalid symbol 33, offset 3."},
        {"QU JD", "Invalid symbol 32, offset 2."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"Q===", "Invalid input length: 1"},
        {"Q", "Invalid input length: 1"},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ===", "Invalid padding"},
        {"QUJD=", "Invalid padding"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QUJD\n", "Invalid symbol 10, offset 4."},
    };
    qv::desktop::CommandContext context;
    for (const auto& c : cases) {
        // No download has this id, and the data is decoded before the id is looked up. Accepted
        // text therefore shows itself by getting as far as the message about the unknown download.
        auto answer = call_now(context, "download_write", {{"id", "none"}, {"data", c.text}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, c.want.empty() ? json("this download is not known here") : json(c.want))
            << c.text;
    }
}

} // namespace
