/*
 * Checks the parser and the printer for server messages by comparing whole strings. Each payload
 * goes through server_msg_from_json, and two helpers turn the outcome into one string: the printed
 * message or the error text. The first two tests loop over tables of payload and expected string;
 * the last two look at the parsed structs and at how a secret is printed. The expected error texts
 * pin down the wording, the order of the checks and the reported line and column, so a change to
 * one of these in the parser shows up here.
 */
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::protocol {

namespace {

// Gives "no error" when the payload parses, so a payload accepted by mistake shows up as a string
// mismatch instead of a read of an error that is not there.
std::string error_of(std::string_view payload) {
    auto message = server_msg_from_json(payload);
    return message ? "no error" : message.error().text();
}

// A refused payload becomes "error: " plus the parser's reason, which fails the comparison with
// the printable form and says why.
std::string printed(std::string_view payload) {
    auto message = server_msg_from_json(payload);
    return message ? server_msg_printable(*message) : "error: " + message.error().text();
}

// Lists server_msg_tags in their own order, each in backquotes, with a comma and a space between
// them. The unknown variant cases build on this, so they follow the list when a tag is added.
std::string all_tags_text() {
    std::string out;
    for (const std::string_view tag : server_msg_tags) {
        if (!out.empty()) out += ", ";
        out += "`" + std::string(tag) + "`";
    }
    return out;
}

// A message whose skipped member nests so that the message counts `levels` in all.
std::string nested_message(int levels) {
    // The object is the first level, so levels - 1 arrays are opened: 127 levels give 126
    // brackets. levels must be at least 1, since a negative count would turn into a huge string
    // length.
    return R"({"t":"echo","text":"a","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

} // namespace

// Covers what is accepted beyond the plain form: an unknown member is skipped, the tag may follow
// the fields, whitespace may trail, and an array may replace the object with the tag first and the
// fields in order. An absent zip prints as false, and an empty member is Some(""), not None. proto
// and id are also tried at the top of their ranges, 65535 and 18446744073709551615.
TEST(ServerMsg, reads_each_variant_and_prints_it_on_one_line) {
    struct Case {
        std::string payload;
        std::string printable;
    };
    const Case cases[] = {
        {R"({"t":"challenge","nonce":"abc","extra":1})", R"(Challenge { nonce: "abc" })"},
        {R"({"t":"welcome","proto":2,"server":"s","session_id":"x"})",
         R"(Welcome { proto: 2, server: "s", session_id: "x", member: None, zip: false })"},
        {R"({"t":"welcome","proto":65535,"server":"s","session_id":"x","member":null,"zip":true})",
         R"(Welcome { proto: 65535, server: "s", session_id: "x", member: None, zip: true })"},
        {R"({"t":"welcome","proto":2,"server":"s","session_id":"x","member":""})",
         R"(Welcome { proto: 2, server: "s", session_id: "x", member: Some(""), zip: false })"},
        {"{\"t\":\"echo\",\"text\":\"a\"}\n  \t", R"(Echo { text: "a" })"},
        {R"({"text":"a","t":"echo"})", R"(Echo { text: "a" })"},
        {R"(["echo","a"])", R"(Echo { text: "a" })"},
        {R"({"t":"error","message":"line\n\"quoted\""})", R"(Error { message: "line\n\"quoted\"" })"},
        {R"({"t":"release","manifest":"{\"v\":1}","signature":"c2ln"})",
         R"(Release { manifest: "{\"v\":1}", signature: "c2ln" })"},
        {R"({"t":"policy","network":false})", R"(Policy { network: false })"},
        {R"({"t":"endpoint","url":"wss://h/ws"})", R"(Endpoint { url: "wss://h/ws", pin: None })"},
        {R"({"t":"endpoint","url":"wss://h/ws","pin":null})", R"(Endpoint { url: "wss://h/ws", pin: None })"},
        {R"({"t":"endpoint","url":"u","pin":"ab"})", R"(Endpoint { url: "u", pin: Some("ab") })"},
        {R"({"t":"node_welcome","node_id":"n"})",
         R"(NodeWelcome { node_id: "n", secret: None, public_url: None, no: None })"},
        {R"({"t":"node_welcome","node_id":"n","secret":"s3cr3t","public_url":"https://p","no":-3})",
         R"(NodeWelcome { node_id: "n", secret: Some(<hidden>), public_url: Some("https://p"), no: Some(-3) })"},
        {R"(["node_welcome","n",null,null,null])",
         R"(NodeWelcome { node_id: "n", secret: None, public_url: None, no: None })"},
        {R"({"t":"node_request","id":18446744073709551615,"method":"GET","path":"/","body":""})",
         R"(NodeRequest { id: 18446744073709551615, method: "GET", path: "/", body: "" })"},
        {nested_message(127), R"(Echo { text: "a" })"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the payload is printed to tell which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(printed(c.payload), c.printable) << c.payload;
}

// Columns count from 1 and name the character where reading stopped. In {"t":"nope"} the closing
// quote of the value is character 11; with a second "t" key after "echo", that key ends at
// character 15. Errors about a variant's fields come without a position.
TEST(ServerMsg, refuses_bad_messages_with_positions_only_for_text_and_envelope) {
    struct Case {
        std::string payload;
        std::string error;
    };
    // nested_message(128) opens 127 arrays after a prefix of 27 characters, so the bracket that
    // exceeds the limit is at column 27 + 127 = 154. The integers 65536 and 9223372036854775808
    // are one above the u16 and i64 maximum and count as invalid values, while 1.0 is an invalid
    // type although it is whole. Null is refused for zip, which may be left out. Array lengths
    // leave out the tag, so ["welcome",2,"s"] has length 2.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"t":"echo","text":"a"}x)", "trailing characters at line 1 column 24"},
        {"{\"t\":\"echo\",\"text\":\"a\"}\n  x", "trailing characters at line 2 column 3"},
        {R"({"t":"echo"})", "missing field `text`"},
        {R"({"t":"nope"})", "unknown variant `nope`, expected one of " + all_tags_text() + " at line 1 column 11"},
        {R"({"t":"echo","text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"t":"echo","t":"echo","text":"a"})", "duplicate field `t` at line 1 column 15"},
        {R"({"text":"a"})", "missing field `t` at line 1 column 12"},
        {"[]", "missing field `t` at line 1 column 2"},
        {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ServerMsg at line 1 column 1"},
        {" \"x\" ", "invalid type: string \"x\", expected internally tagged enum ServerMsg at line 1 column 4"},
        {nested_message(128), "recursion limit exceeded at line 1 column 154"},
        // Syntax first, then the envelope, then the fields, then what follows.
        {R"({"t":"nope","x":})", "expected value at line 1 column 17"},
        {R"({"t":"echo"} x)", "missing field `text`"},
        {R"({"t":"nope"} x)", "unknown variant `nope`, expected one of " + all_tags_text() + " at line 1 column 11"},
        {R"({"t":"welcome"})", "missing field `proto`"},
        {R"({"t":"welcome","proto":2,"session_id":"x"})", "missing field `server`"},
        {R"({"t":"welcome","proto":2,"server":"s","session_id":"x","zip":null})", "invalid type: null, expected a boolean"},
        {R"({"t":"welcome","proto":65536,"server":"s","session_id":"x"})", "invalid value: integer `65536`, expected u16"},
        {R"({"t":"welcome","proto":-1,"server":"s","session_id":"x"})", "invalid value: integer `-1`, expected u16"},
        {R"({"t":"welcome","proto":2.5,"server":"s","session_id":"x"})", "invalid type: floating point `2.5`, expected u16"},
        {R"(["welcome",2,"s"])", "invalid length 2, expected struct variant ServerMsg::Welcome with 5 elements"},
        {R"({"t":"release","manifest":"m"})", "missing field `signature`"},
        {R"({"t":"release","manifest":{},"signature":"s"})", "invalid type: map, expected a string"},
        {R"({"t":"policy","network":0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"t":"policy","network":"false"})", "invalid type: string \"false\", expected a boolean"},
        {R"({"t":"policy"})", "missing field `network`"},
        {R"({"t":"challenge"})", "missing field `nonce`"},
        {R"({"t":"node_welcome","node_id":"n","no":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"t":"node_welcome","node_id":"n","no":"3"})", "invalid type: string \"3\", expected i64"},
        {R"({"t":"node_welcome","node_id":"n","no":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"t":"node_welcome"})", "missing field `node_id`"},
        {R"({"t":"node_request","id":-1,"method":"m","path":"p","body":"b"})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"node_request","id":1.0,"method":"m","path":"p","body":"b"})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"t":"node_request","id":1,"method":"m","path":"p"})", "missing field `body`"},
        {R"(["node_request",1,"m","p"])", "invalid length 3, expected struct variant ServerMsg::NodeRequest with 4 elements"},
        {R"(["echo","a","b"])", "invalid length 2, expected 1 element in sequence"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.payload), c.error) << c.payload;
}

// Compares the parsed structs themselves: a null member or no gives the same empty optional as
// leaving out secret and public_url.
TEST(ServerMsg, reads_absent_and_null_optionals_as_absent) {
    auto welcome = server_msg_from_json(R"({"t":"welcome","proto":2,"server":"s","session_id":"x","member":null})");
    // Going on after a failed parse would dereference a result that holds no message, so this has
    // to end the test.
    ASSERT_TRUE(welcome);
    EXPECT_EQ(std::get<server::Welcome>(*welcome), (server::Welcome{2, "s", "x", std::nullopt, false}));
    auto node = server_msg_from_json(R"({"t":"node_welcome","node_id":"n","no":null})");
    ASSERT_TRUE(node);
    EXPECT_EQ(std::get<server::NodeWelcome>(*node), (server::NodeWelcome{"n", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ServerMsg, never_prints_a_node_secret) {
    auto message = server_msg_from_json(R"({"t":"node_welcome","node_id":"n","secret":"topsecret-42"})");
    ASSERT_TRUE(message);
    const std::string text = server_msg_printable(*message);
    // Searching for part of the secret also catches a print that drops its last characters. The
    // next check is needed because printing None, or no secret field, would pass this one too.
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    EXPECT_NE(text.find("secret: Some("), std::string::npos);
}

} // namespace qv::protocol
