/*
 * Checks the chat requests: what each accepted JSON text is normalised to, and the exact error for
 * each refused one. Both tests give expect_cases a table of input and expected text, where a
 * refusal is written as "error: " and the message. The cases cover the object form, with members
 * in any order, and the array form, where the tag comes first and the fields follow by position.
 * Together they fix which fields may be absent, which may be null, and which are left out when
 * written.
 */
#include "tests/protocol/client_msg_cases.hpp"

namespace qv::protocol {

using testing::ClientCase;
using testing::expect_cases;

// Optional fields treat null and absent alike and are left out when written. A false plan is kept,
// because for an optional boolean false is a given value and differs from no value.
TEST(ClientChat, writes_each_request_in_its_normal_form) {
    // In the array form null holds the place of a skipped optional: chat_send, null, "hi" has no
    // session and the text hi. An image may be an object or an array of media type and data; both
    // are written as objects, without the unknown w. The answer of chat_answer is any JSON value,
    // so its null is kept, and 1.0 stays 1.0 instead of becoming 1. An empty images list is
    // dropped like an absent one.
    const ClientCase cases[] = {
        {R"({"t":"chat_send","text":"hi"})", R"({"t":"chat_send","text":"hi"})"},
        {R"({"ask":null,"place":null,"plan":false,"images":[],"folder":null,"effort":null,"model":null,)"
         R"("session":null,"text":"hi","t":"chat_send"})",
         R"({"t":"chat_send","text":"hi","plan":false})"},
        {R"({"t":"chat_send","session":"s","text":"x","model":"opus","effort":"high","folder":"/p","plan":true,)"
         R"("place":"cloud","ask":false,"images":[{"data":"AAAA","media_type":"image/png","w":1},["image/gif","R0"]]})",
         R"({"t":"chat_send","session":"s","text":"x","model":"opus","effort":"high","images":[{"media_type":)"
         R"("image/png","data":"AAAA"},{"media_type":"image/gif","data":"R0"}],"folder":"/p","plan":true,)"
         R"("place":"cloud","ask":false})"},
        {R"(["chat_send",null,"hi"])", R"({"t":"chat_send","text":"hi"})"},
        {R"(["chat_send","s","hi","m","e",[],"/f",false,"computer",true])",
         R"({"t":"chat_send","session":"s","text":"hi","model":"m","effort":"e","folder":"/f","plan":false,)"
         R"("place":"computer","ask":true})"},
        {R"({"plan":true,"images":[],"effort":"low","text":"again","at":"m7","model":"opus","session":"s","t":"chat_rewind"})",
         R"({"t":"chat_rewind","session":"s","at":"m7","text":"again","model":"opus","effort":"low","plan":true})"},
        {R"({"t":"chat_rewind","session":"s","at":null,"text":"x"})", R"({"t":"chat_rewind","session":"s","text":"x"})"},
        {R"({"t":"chat_answer","session":"s","id":"q","answer":null})",
         R"({"t":"chat_answer","session":"s","id":"q","answer":null})"},
        {R"({"t":"chat_answer","session":"s","id":"q","answer":{"approve":false,"feedback":"no","a":[1.0]}})",
         R"({"t":"chat_answer","session":"s","id":"q","answer":{"a":[1.0],"approve":false,"feedback":"no"}})"},
        {R"({"session":"a","t":"chat_stop"})", R"({"t":"chat_stop","session":"a"})"},
        {R"({"t":"chat_refine","session":null,"text":"d"})", R"({"t":"chat_refine","text":"d"})"},
        {R"({"t":"chat_archive","session":"s","archived":false})", R"({"t":"chat_archive","session":"s","archived":false})"},
        {R"(["chat_rename","s","T"])", R"({"t":"chat_rename","session":"s","title":"T"})"},
        {R"({"t":"chat_delete","session":"s","force":true})", R"({"t":"chat_delete","session":"s"})"},
        {R"({"t":"chat_search","q":"ab"})", R"({"t":"chat_search","q":"ab"})"},
        {R"({"t":"chat_delete_all","all":true})", R"({"t":"chat_delete_all"})"},
        {R"({"t":"chat_history","session":"s","before":null})", R"({"t":"chat_history","session":"s"})"},
        {R"({"t":"chat_history","session":"s","before":-5})", R"({"t":"chat_history","session":"s","before":-5})"},
        {R"(["chat_history","s"])", R"({"t":"chat_history","session":"s"})"},
        {R"(["chat_history","s",-9223372036854775808])",
         R"({"t":"chat_history","session":"s","before":-9223372036854775808})"},
        {R"({"t":"chat_export","session":"s"})", R"({"t":"chat_export","session":"s"})"},
        {R"({"t":"chat_transcript","session":"s"})", R"({"t":"chat_transcript","session":"s"})"},
    };
    expect_cases(cases);
}

// The first required field missing in declaration order is the one named: chat_rewind with only a
// model lacks both session and text, and the error names session.
TEST(ClientChat, refuses_bad_requests_with_the_exact_text) {
    // For a short array the length in the error is the position of the first missing required
    // field, not the number of elements given. Both chat_send alone and chat_send with "s" report
    // 1, because session at position 0 is optional and text at position 1 is not. Too many
    // elements give the other wording, with the real count. Null is refused for images, which is a
    // list with a default and not an optional. A missing answer is an error although a null answer
    // is accepted.
    const ClientCase cases[] = {
        {R"({"t":"chat_send","images":null,"text":"x"})", "error: invalid type: null, expected a sequence"},
        {R"({"t":"chat_send","text":null})", "error: invalid type: null, expected a string"},
        {R"({"t":"chat_send","session":"s"})", "error: missing field `text`"},
        {R"({"t":"chat_send","text":"x","images":[{"media_type":"image/png"}]})", "error: missing field `data`"},
        {R"({"t":"chat_send","text":"x","images":[5]})", "error: invalid type: integer `5`, expected struct Attachment"},
        {R"({"t":"chat_send","text":"x","plan":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
        {R"(["chat_send","s"])", "error: invalid length 1, expected struct variant ClientMsg::ChatSend with 9 elements"},
        {R"(["chat_send"])", "error: invalid length 1, expected struct variant ClientMsg::ChatSend with 9 elements"},
        {R"({"t":"chat_rewind","model":"m"})", "error: missing field `session`"},
        {R"({"t":"chat_archive","session":"s"})", "error: missing field `archived`"},
        {R"({"t":"chat_answer","session":"s","id":"q"})", "error: missing field `answer`"},
        {R"({"t":"chat_history","session":"s","before":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
        {R"({"t":"chat_history","session":"s","before":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"t":"chat_history","session":"s","before":"1"})", R"(error: invalid type: string "1", expected i64)"},
        {R"(["chat_history","s",1,2])", "error: invalid length 3, expected 2 elements in sequence"},
        {R"(["chat_stop"])", "error: invalid length 0, expected struct variant ClientMsg::ChatStop with 1 element"},
        {R"(["chat_delete_all",1])", "error: invalid length 1, expected 0 elements in sequence"},
        {R"({"t":"chat_search","q":5})", "error: invalid type: integer `5`, expected a string"},
    };
    expect_cases(cases);
}

} // namespace qv::protocol
