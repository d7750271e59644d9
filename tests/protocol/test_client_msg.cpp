/*
 * Checks the client message as a whole: picking the variant by its tag, reading its fields,
 * writing it back and wording the errors. The helpers turn input text into a value and then a
 * message, and reduce the outcome to one string, either the normal form or the error, so that the
 * tests can be tables. Other tests build messages in C++ and look at the variant itself. The
 * round-trip test ties both directions together and demands a sample for every alternative, so a
 * new message type has to be added there too.
 */
#include "protocol/client_msg.hpp"
#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

namespace qv::protocol {

namespace {

// Reads JSON text into a value, then the message from the value, as the shell does.
Result<ClientMsg> read(std::string_view text) {
    auto value = json::read_text(text);
    // A syntax slip in a test input gets its own prefix, so it is not mistaken for a refusal by
    // the message reader.
    if (!value) return fail("test input does not parse: " + value.error().text());
    return client_msg_from_json(*value);
}

// An accepted message yields "no error" instead of an empty string, so a case that should have
// been refused fails with a readable difference.
std::string error_of(std::string_view text) {
    auto message = read(text);
    return message ? "no error" : message.error().text();
}

// Failures are returned as text rather than asserted here, so the calling loop can report the
// input and go on with the next case.
std::string normal_form(std::string_view text) {
    auto message = read(text);
    if (!message) return "error: " + message.error().text();
    std::string out;
    client_msg_to_json(*message, out);
    return out;
}

// Builds the list that ends the unknown variant error: each tag in backticks, in the order of
// client_msg_tags, as in `hello`, `proof`. Since it reads the same table as the tags come from, it
// cannot notice a lost tag; the test that counts the backticks does that.
std::string all_tags_text() {
    std::string out;
    for (const std::string_view tag : client_msg_tags) {
        // The separator goes in front of every tag but the first, so the list has no trailing
        // comma.
        if (!out.empty()) out += ", ";
        out += "`" + std::string(tag) + "`";
    }
    return out;
}

} // namespace

// Covers both input forms, the dropping of unknown members and the rules for leaving a field out.
// Messages without fields accept any extra members in the object form and write only the tag.
TEST(ClientMsg, writes_the_normal_form) {
    struct Case {
        std::string input;
        std::string output;
    };
    // In hello a false takeover or zip is not written and a true one is, and null optionals
    // vanish. Its array form fills proto, device_id, public_key, invite, name, takeover,
    // member_name and zip in turn, so the final true is zip. The echo case fixes the escaping:
    // quote, backslash, line break and control characters are escaped, while the slash and the two
    // UTF-8 bytes of é pass through unchanged. The stats value keeps 2.0 and 1e20 as floats, and
    // its null is written because it is a value.
    const Case cases[] = {
        {R"({"t":"chat_list","extra":1})", R"({"t":"chat_list"})"},
        {R"(["chat_list"])", R"({"t":"chat_list"})"},
        {R"({"zip":true,"public_key":"k","proto":2,"device_id":"d","name":"host","x":[1],"t":"hello","takeover":false})",
         R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","name":"host","zip":true})"},
        {R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","invite":null,"takeover":true,"member_name":"m","zip":false})",
         R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","takeover":true,"member_name":"m"})"},
        {R"(["hello",2,"d","k",null,"n",false,null,true])",
         R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","name":"n","zip":true})"},
        {R"(["hello",2,"d","k"])", R"({"t":"hello","proto":2,"device_id":"d","public_key":"k"})"},
        {R"({"signature":"c2ln","t":"proof"})", R"({"t":"proof","signature":"c2ln"})"},
        {R"(["echo","a\"b\\c\nd\u001fé/"])", "{\"t\":\"echo\",\"text\":\"a\\\"b\\\\c\\nd\\u001f\xc3\xa9/\"}"},
        {R"({"command":"ls -l","id":"s1","t":"shell_run"})", R"({"t":"shell_run","id":"s1","command":"ls -l"})"},
        {R"({"t":"node_hello","version":"1.2"})", R"({"t":"node_hello","version":"1.2"})"},
        {R"({"t":"node_hello","secret":null,"node_id":"n","join_token":"j","version":"1"})",
         R"({"t":"node_hello","node_id":"n","join_token":"j","version":"1"})"},
        {R"(["node_response",18446744073709551615,65535,"b"])",
         R"({"t":"node_response","id":18446744073709551615,"status":65535,"body":"b"})"},
        {R"({"t":"node_stats","stats":null})", R"({"t":"node_stats","stats":null})"},
        {R"({"t":"node_stats","stats":{"b":1,"a":2.0,"c":[1e20,-0.5]}})",
         R"({"t":"node_stats","stats":{"a":2.0,"b":1,"c":[1e20,-0.5]}})"},
        {R"({"t":"account_ask","anything":{"goes":null}})", R"({"t":"account_ask"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(normal_form(c.input), c.output) << c.input;
}

// The checks run from the outside in: the kind of the whole value, then the presence, type and
// spelling of the tag, and last the fields.
TEST(ClientMsg, refuses_bad_messages_with_the_exact_text) {
    // The members own their text because two expected errors are joined at run time; a string view
    // would point into a temporary that is gone once the table is built.
    struct Case {
        std::string input;
        std::string error;
    };
    // Tags are case-sensitive, so Hello is unknown. The only required field of node_hello is
    // version at position 3, which is why arrays with zero, one and three elements after the tag
    // all report length 3. With too many elements the real count is given: nine for the eight
    // fields of hello. For proto, 65536 is the first integer refused as out of range, while 2.0 is
    // refused for its type.
    const Case cases[] = {
        {"null", "invalid type: null, expected internally tagged enum ClientMsg"},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum ClientMsg"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ClientMsg"},
        {"{}", "missing field `t`"},
        {"[]", "missing field `t`"},
        {R"({"t":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"([null])", "invalid type: null, expected variant identifier"},
        {R"({"t":"nope"})", "unknown variant `nope`, expected one of " + all_tags_text()},
        {R"(["Hello"])", "unknown variant `Hello`, expected one of " + all_tags_text()},
        {R"(["chat_list",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["proof"])", "invalid length 0, expected struct variant ClientMsg::Proof with 1 element"},
        {R"(["proof","x","y"])", "invalid length 2, expected 1 element in sequence"},
        {R"({"t":"proof"})", "missing field `signature`"},
        {R"({"t":"proof","signature":5})", "invalid type: integer `5`, expected a string"},
        {R"({"t":"proof","signature":null})", "invalid type: null, expected a string"},
        {R"({"t":"echo"})", "missing field `text`"},
        {R"({"t":"hello","proto":2,"device_id":"d"})", "missing field `public_key`"},
        {R"({"t":"hello","public_key":"k"})", "missing field `proto`"},
        {R"({"t":"hello","proto":70000,"device_id":"d","public_key":"k"})", "invalid value: integer `70000`, expected u16"},
        {R"({"t":"hello","proto":65536,"device_id":"d","public_key":"k"})", "invalid value: integer `65536`, expected u16"},
        {R"({"t":"hello","proto":-1,"device_id":"d","public_key":"k"})", "invalid value: integer `-1`, expected u16"},
        {R"({"t":"hello","proto":2.0,"device_id":"d","public_key":"k"})", "invalid type: floating point `2.0`, expected u16"},
        {R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","takeover":null})", "invalid type: null, expected a boolean"},
        {R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","zip":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"(["hello",2,"d"])", "invalid length 2, expected struct variant ClientMsg::Hello with 8 elements"},
        {R"(["hello",2,"d","k",null,null,false,null,false,1])", "invalid length 9, expected 8 elements in sequence"},
        {R"({"t":"shell_run","id":"s"})", "missing field `command`"},
        {R"({"t":"shell_run"})", "missing field `id`"},
        {R"({"t":"node_hello"})", "missing field `version`"},
        {R"(["node_hello"])", "invalid length 3, expected struct variant ClientMsg::NodeHello with 4 elements"},
        {R"(["node_hello","id"])", "invalid length 3, expected struct variant ClientMsg::NodeHello with 4 elements"},
        {R"(["node_hello","id",null,"j"])", "invalid length 3, expected struct variant ClientMsg::NodeHello with 4 elements"},
        {R"({"t":"node_stats"})", "missing field `stats`"},
        {R"({"t":"node_response","id":1,"status":70000,"body":""})", "invalid value: integer `70000`, expected u16"},
        {R"({"t":"node_response","id":-1,"status":200,"body":""})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"node_response","status":200,"body":""})", "missing field `id`"},
        {R"({"t":"node_response","id":1,"body":""})", "missing field `status`"},
    };
    // The input is added to the failure message because an error text alone does not tell which
    // row failed.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

// Pins the tag list independently of the table: the first four and last four names, and the total.
// Adding, removing or moving a message at either end needs a change here.
TEST(ClientMsg, lists_all_65_tags_in_the_unknown_variant_text) {
    const std::string error = error_of(R"({"t":"nope"})");
    EXPECT_TRUE(error.starts_with("unknown variant `nope`, expected one of `hello`, `proof`, `echo`, `chat_send`"));
    EXPECT_TRUE(error.ends_with("`account_ask`, `node_hello`, `node_response`, `node_stats`"));
    // Each name has two backticks: 2 for the refused `nope` and 130 for the 65 tags make 132.
    EXPECT_EQ(std::count(error.begin(), error.end(), '`'), 2 + 2 * 65);
}

// The tag decides which fields are valid, yet it may come after them, so the reader cannot depend
// on seeing it first.
TEST(ClientMsg, reads_members_in_any_order) {
    auto tag_last = read(R"({"id":"a","command":"c","t":"shell_run"})");
    auto tag_first = read(R"({"t":"shell_run","id":"a","command":"c"})");
    // These stop the test on a refused message, because the lines below dereference both results.
    ASSERT_TRUE(tag_last);
    ASSERT_TRUE(tag_first);
    EXPECT_EQ(*tag_last, *tag_first);
    // The extra parentheses keep the preprocessor from taking the comma inside the braces for a
    // macro argument separator.
    EXPECT_EQ(std::get<client::ShellRun>(*tag_last), (client::ShellRun{"a", "c"}));
}

// Looks at the variant itself, since the written text cannot tell an absent field from one left
// out by a write rule.
TEST(ClientMsg, reads_defaults_and_absent_optionals) {
    // The null invite and the missing name, takeover, member_name and zip must all be accepted;
    // only the first three fields of hello are required.
    auto message = read(R"({"t":"hello","proto":2,"device_id":"d","public_key":"k","invite":null})");
    ASSERT_TRUE(message);
    const auto& hello = std::get<client::Hello>(*message);
    EXPECT_FALSE(hello.invite.has_value());
    EXPECT_FALSE(hello.takeover);
    EXPECT_FALSE(hello.zip);
    auto node = read(R"({"t":"node_hello","version":"v","secret":null})");
    ASSERT_TRUE(node);
    // Here secret is null while node_id and join_token are absent, and all three must end up as
    // nullopt.
    EXPECT_EQ(std::get<client::NodeHello>(*node), (client::NodeHello{std::nullopt, std::nullopt, std::nullopt, "v"}));
    // The stats field is required but may hold any JSON value, so this null is data and must not
    // be treated as a missing member.
    auto stats = read(R"({"t":"node_stats","stats":null})");
    ASSERT_TRUE(stats);
    EXPECT_TRUE(std::get<client::NodeStats>(*stats).stats.is_null());
}

// Starts from C++ values instead of text, so it checks the writer without help from the reader.
TEST(ClientMsg, writes_the_device_sessions_hello_keys_in_order) {
    // The two nullopt values are invite and member_name. Their keys must be missing from the
    // output, while takeover stands between name and zip.
    client::Hello first{2, "ab", "cd", std::nullopt, "host", true, std::nullopt, true};
    std::string out;
    client_msg_to_json(first, out);
    EXPECT_EQ(out, R"({"t":"hello","proto":2,"device_id":"ab","public_key":"cd","name":"host","takeover":true,"zip":true})");
    client::Hello reconnect = first;
    // Only this flag changes, so the second text must equal the first with the takeover key
    // removed.
    reconnect.takeover = false;
    // Emptied before reuse so that the comparison sees the second message alone.
    out.clear();
    client_msg_to_json(reconnect, out);
    EXPECT_EQ(out, R"({"t":"hello","proto":2,"device_id":"ab","public_key":"cd","name":"host","zip":true})");
}

// Writes each sample, reads it back, compares the values and writes again. Every alternative of
// the variant needs at least one sample here, or the coverage check fails.
TEST(ClientMsg, round_trips_every_variant_to_the_same_text) {
    // Mixes a fraction, a whole and a negative number, a nested object and a null, since each
    // takes its own path through reading and writing.
    nlohmann::json stats = nlohmann::json::parse(R"({"cpu":[0.5,1,-2],"z":{"y":null,"x":"s"}})");
    // Variants with optional or defaulted fields appear both bare and filled, so that each
    // omission rule is met in both states. Several numbers sit at the limit of their type. The
    // lowest i64 is written as a subtraction because the digits 9223372036854775808 do not fit a
    // signed literal.
    const ClientMsg samples[] = {
        client::Hello{2, "d", "k", std::nullopt, std::nullopt, false, std::nullopt, false},
        client::Hello{65535, "d", "k", "inv", "na\"me", true, "mem", true},
        client::Proof{"sig=="},
        client::Echo{"line\nbreak \x01 \xc3\xa9"},
        client::ChatList{},
        client::MobilePair{},
        client::TransferStart{},
        client::ShopGet{},
        client::LocalBackup{},
        client::ChatDeleteAll{},
        client::SettingsGet{},
        client::InstructionsGet{},
        client::AccountGet{},
        client::AccountLogin{},
        client::AccountLogout{},
        client::AccountTokenLogin{},
        client::CloudGet{},
        client::SubGet{},
        client::TicketList{},
        client::ShellRun{"s1", "echo hi"},
        client::AccountAsk{},
        client::NodeHello{std::nullopt, std::nullopt, std::nullopt, "1"},
        client::NodeHello{"n", "s", "j", "1"},
        client::NodeResponse{18446744073709551615ULL, 404, "not found"},
        client::NodeStats{stats},
        client::NodeStats{nullptr},
        client::ChatSend{std::nullopt, "hi", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt},
        client::ChatSend{"s", "t\u00e9", "opus", "max", {{"image/png", "AAAA"}, {"image/gif", "R0lG"}}, "/home/u/p",
                         false, "cloud", true},
        client::ChatRewind{"s", "m1", "again", "haiku", "low", {{"image/webp", "UklG"}}, true},
        client::ChatRewind{"s", std::nullopt, "again", std::nullopt, std::nullopt, {}, std::nullopt},
        client::ChatAnswer{"s", "q1", nlohmann::json::parse(R"({"answers":{"Which?":"A, mine"}})")},
        client::ChatAnswer{"s", "q1", nullptr},
        client::ChatStop{"s"},
        client::ChatRefine{std::nullopt, "draft"},
        client::ChatArchive{"s", false},
        client::ChatRename{"s", "New title"},
        client::ChatDelete{"s"},
        client::ChatSearch{"needle"},
        client::ChatHistory{"s", -9223372036854775807LL - 1},
        client::ChatHistory{"s", std::nullopt},
        client::ChatExport{"s"},
        client::ChatTranscript{"s"},
        client::SettingsSet{nlohmann::json::parse(R"({"language":"fr","fallbackModel":["a","b"],"x":null})")},
        client::InstructionsSet{""},
        client::AccountCode{"abc#def"},
        client::AccountToken{"tok-123"},
        client::PluginsGet{""},
        client::PluginsGet{"git"},
        client::PluginInstall{"p@dir"},
        client::PluginRemove{"p@dir"},
        client::LimitResets{false},
        client::LimitResetUse{"g1"},
        client::ShopOrder{"plan1", ""},
        client::SubRenew{"", false},
        client::SubRenew{"zh", true},
        client::InvoiceOpen{"INV-1"},
        client::TicketGet{9223372036854775807LL},
        client::TicketNew{"subject", "text"},
        client::TicketReply{-1, "text"},
        client::TicketClose{7},
        client::Report{"it broke", "", "", ""},
        client::Report{"it broke", "line1\nline2", "1.2.3", "Mozilla/5.0"},
        client::LocalBackupDone{"qv-backup-1.zip", 18446744073709551615ULL},
        client::LocalRestoreChunk{"r1", 4294967295U, "AAAA", true},
        client::FilePut{"f1", 0, "AAAA", "ab12", true, "a.txt", 3},
        client::FilePut{"f1", 1, "AAAA", "ab12", false, "", 0},
        client::FileCancel{"f1"},
        client::ConvMove{"s"},
        client::ConvGet{"s", 524288},
        client::ConvStored{"s", "d1"},
        client::ConvCancel{"s"},
        client::ConvPut{"s", 0, "AAAA", "ab12", true},
        client::FileList{"l1", ""},
        client::FileGet{"d1", "dir/a.txt", 18446744073709551615ULL},
        client::FileRemove{"r1", "dir"},
        client::CloudUndo{"u1", "s", "step-9"},
    };
    // Every alternative of the variant is covered.
    std::set<std::size_t> covered;
    // A set, because some variants have two samples; repeated indexes count once.
    for (const ClientMsg& sample : samples) covered.insert(sample.index());
    // Every index is below the size of the variant, so equal counts mean that none is left out.
    EXPECT_EQ(covered.size(), std::variant_size_v<ClientMsg>);

    for (const ClientMsg& sample : samples) {
        std::string first;
        client_msg_to_json(sample, first);
        // The tag has to be the first key, and it has to be the one client_msg_tag gives for the
        // same alternative.
        EXPECT_TRUE(first.starts_with("{\"t\":\"" + std::string(client_msg_tag(sample)) + "\"")) << first;
        auto back = read(first);
        // The error is only evaluated when reading failed, so it is not touched on a good result.
        // A failure here ends the whole test, and the remaining samples are not tried.
        ASSERT_TRUE(back) << first << ": " << back.error().text();
        // Catches a value lost in writing, which the text comparison below would miss: a field
        // never written gives the same text both times.
        EXPECT_EQ(*back, sample) << first;
        std::string second;
        client_msg_to_json(*back, second);
        EXPECT_EQ(second, first);
    }
}

} // namespace qv::protocol
