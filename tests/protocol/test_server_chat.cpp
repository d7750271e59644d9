/*
 * Checks how server messages about usage, chat and the user's stored states are read from JSON
 * text. Each payload goes through the message reader, which picks the message type by its tag, and
 * comes out as one string, the printable form or the error, for comparison with a table. Two tests
 * look at the message itself instead: one for repeated keys inside a free-form state, one for a
 * list long enough to span many blocks of nodes.
 */
#include "protocol/server_msg.hpp"

#include "protocol/value_ref.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qv::protocol {

namespace {

// Both outcomes share one string, so a table can mix good and bad payloads, and a read that
// wrongly succeeds shows what it produced.
std::string printed_or_error(std::string_view payload) {
    auto message = server_msg_from_json(payload);
    return message ? server_msg_printable(*message) : "error: " + message.error().text();
}

struct Case {
    std::string payload;
    std::string result;  // the printable form, or "error: " and the reader's text
};

// Uses EXPECT and prints the payload, so one failing case names itself and the others still run.
void expect_cases(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(printed_or_error(c.payload), c.result) << c.payload;
}

const std::string zero_summary =
    "UsageSummary { requests: 0, input: 0, cache_write: 0, cache_read: 0, output: 0, compactions: 0, cost_usd: 0.0 }";
// The three required summaries in array form, seven numbers each; once read, each prints as the
// zero summary above.
const std::string summaries = R"("today":[0,0,0,0,0,0,0],"week":[0,0,0,0,0,0,0],"month":[0,0,0,0,0,0,0])";

// The extra fields are pasted right after the summaries, so they must be empty or begin with a
// comma.
std::string usage(std::string_view more) { return R"({"t":"usage",)" + summaries + std::string(more) + "}"; }

} // namespace

TEST(ServerChat, reads_usage_with_its_defaults_and_bounds) {
    // The defaults of the nine fields that may be left out: five are None, and the others are an
    // empty list, false, 0 and an empty string.
    const std::string bare = "Usage { today: " + zero_summary + ", week: " + zero_summary + ", month: " +
                             zero_summary +
                             ", budget_usd: None, locked: None, quota: [], quota_at: None, expires_at: None, "
                             "label: None, cloud: false, move_min: 0, me: \"\" }";
    // Null counts as absent only for the optional fields; for cloud, quota and me it is an error.
    // The move_min value 4294967295 is the largest u32, and one more is an invalid value. In the
    // array form the tag comes first and is not counted, so a tag with two summaries has length 2
    // out of 12. An error inside a summary or a quota window is passed on without saying where it
    // was.
    const Case cases[] = {
        {usage(""), bare},
        {R"(["usage",[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]])", bare},
        {usage(R"(,"label":null,"budget_usd":null,"locked":null,"quota_at":null,"expires_at":null,"other":{"x":1})"), bare},
        {usage(R"(,"budget_usd":3,"locked":"unpaid","quota":[["five_hour",41,1700000000]],"quota_at":-1,)"
               R"("expires_at":9223372036854775807,"label":"No. 7","cloud":true,"move_min":4294967295,"me":"u1")"),
         "Usage { today: " + zero_summary + ", week: " + zero_summary + ", month: " + zero_summary +
             R"(, budget_usd: Some(3.0), locked: Some("unpaid"), quota: [QuotaWindow { name: "five_hour", )"
             R"(utilization: 41.0, resets_at: 1700000000 }], quota_at: Some(-1), expires_at: )"
             R"(Some(9223372036854775807), label: Some("No. 7"), cloud: true, move_min: 4294967295, me: "u1" })"},
        {R"({"t":"usage","today":[0,0,0,0,0,0,0],"week":[0,0,0,0,0,0,0]})", "error: missing field `month`"},
        {R"({"t":"usage","week":[0,0,0,0,0,0,0]})", "error: missing field `today`"},
        {usage(R"(,"cloud":null)"), "error: invalid type: null, expected a boolean"},
        {usage(R"(,"quota":null)"), "error: invalid type: null, expected a sequence"},
        {usage(R"(,"quota":{})"), "error: invalid type: map, expected a sequence"},
        {usage(R"(,"me":null)"), "error: invalid type: null, expected a string"},
        {usage(R"(,"move_min":-1)"), "error: invalid value: integer `-1`, expected u32"},
        {usage(R"(,"move_min":4294967296)"), "error: invalid value: integer `4294967296`, expected u32"},
        {usage(R"(,"quota_at":1.5)"), "error: invalid type: floating point `1.5`, expected i64"},
        {usage(R"(,"quota":[["a",1,1],["b",1,1],["c",1]])"),
         "error: invalid length 2, expected struct QuotaWindow with 3 elements"},
        {R"({"t":"usage","today":[0,0,0,0,0,0,0],"week":[0,0,0,0,0,0,0],"month":{"requests":1}})",
         "error: missing field `input`"},
        {R"(["usage",[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]])",
         "error: invalid length 2, expected struct variant ServerMsg::Usage with 12 elements"},
    };
    expect_cases(cases);
}

TEST(ServerChat, reads_chat_messages_and_their_records) {
    // Records inside a message follow the same rules as records alone, in either form, but here a
    // repeated key in a nested record is an error because the text itself is read. A history may
    // leave out more and before, which become false and None; a null before is accepted, a null
    // more is not. In the list of three sessions the last has no running, and that fails the whole
    // message.
    const Case cases[] = {
        {R"({"t":"chat_event","session":"","kind":"status","text":"idle"})",
         R"(ChatEvent { session: "", kind: "status", text: "idle" })"},
        {R"({"t":"chat_event","session":"s","kind":"k","text":"a","text":"b"})", "error: duplicate field `text`"},
        {R"(["chat_event","s","k"])", "error: invalid length 2, expected struct variant ServerMsg::ChatEvent with 3 elements"},
        {R"({"t":"chat_sessions","sessions":[["a","t",1,2,true],{"id":"b","title":"","created_at":3,"updated_at":4,)"
         R"("running":false,"device":"pc","archived":true}]})",
         R"(ChatSessions { sessions: [ChatSessionInfo { id: "a", title: "t", created_at: 1, updated_at: 2, )"
         R"(running: true, device: None, project: None, project_id: None, folder: None, archived: false, )"
         R"(on_computer: false }, ChatSessionInfo { id: "b", title: "", created_at: 3, updated_at: 4, running: false, )"
         R"(device: Some("pc"), project: None, project_id: None, folder: None, archived: true, on_computer: false }] })"},
        {R"({"t":"chat_sessions","sessions":null})", "error: invalid type: null, expected a sequence"},
        {R"({"t":"chat_sessions","sessions":[["a","t",1,2,true],["b","t",1,2,true],{"id":"c","title":"t","created_at":1,"updated_at":2}]})",
         "error: missing field `running`"},
        {R"({"t":"chat_sessions","sessions":[{"id":"a","title":"t","created_at":1,"updated_at":2,"running":true,"running":true}]})",
         "error: duplicate field `running`"},
        {R"({"t":"chat_search_hits","q":"ab","hits":[]})", R"(ChatSearchHits { q: "ab", hits: [] })"},
        {R"({"t":"chat_search_hits","q":"ab","hits":[{"session":"s","snippet":"x\ny","at":1}]})",
         R"(ChatSearchHits { q: "ab", hits: [ChatHit { session: "s", snippet: "x\ny", at: 1 }] })"},
        {R"({"t":"chat_search_hits","q":"ab"})", "error: missing field `hits`"},
        {R"({"t":"chat_search_hits","q":"ab","hits":[{"session":"s","snippet":"x","at":1,"at":1}]})",
         "error: duplicate field `at`"},
        {R"({"t":"chat_history","session":"s","events":[]})",
         R"(ChatHistory { session: "s", events: [], more: false, before: None })"},
        {R"(["chat_history","s",[]])", R"(ChatHistory { session: "s", events: [], more: false, before: None })"},
        {R"({"t":"chat_history","session":"s","events":[{"at":1,"kind":"user","text":"hi"}],"more":true,"before":null})",
         R"(ChatHistory { session: "s", events: [ChatRecord { id: 0, at: 1, kind: "user", text: "hi" }], more: true, before: None })"},
        {R"({"t":"chat_history","session":"s","events":[],"before":-2})",
         R"(ChatHistory { session: "s", events: [], more: false, before: Some(-2) })"},
        {R"({"t":"chat_history","session":"s","events":[],"more":null})", "error: invalid type: null, expected a boolean"},
        {R"({"t":"chat_history","session":"s","events":[[1,2,"k"]]})",
         "error: invalid length 3, expected struct ChatRecord with 4 elements"},
        {R"({"t":"chat_transcript","session":"s","text":"{}\n","done":true})",
         R"(ChatTranscript { session: "s", text: "{}\n", done: true })"},
        {R"({"t":"chat_transcript","session":"s","text":""})", "error: missing field `done`"},
    };
    expect_cases(cases);
}

TEST(ServerChat, reads_the_states_the_server_keeps_for_the_user) {
    // The values and state fields take any JSON, be it null, a number or an array, but the key
    // must be there: a null is kept, a missing one is an error. The instructions text, in
    // contrast, must be a string. Objects print with sorted keys, so b, a comes out as a, b. The
    // "cloud" tag prints under the name Rozaz, so a tag cannot be worked out from the printed
    // name.
    const Case cases[] = {
        {R"({"t":"settings","values":{"a":1}})", R"(Settings { values: Object {"a": Number(1)} })"},
        {R"({"t":"settings","values":{}})", "Settings { values: Object {} }"},
        {R"({"t":"settings","values":null})", "Settings { values: Null }"},
        {R"({"t":"settings"})", "error: missing field `values`"},
        {R"({"t":"instructions","text":""})", R"(Instructions { text: "" })"},
        {R"({"t":"instructions","text":null})", "error: invalid type: null, expected a string"},
        {R"({"t":"account","state":{"b":[true,1.5],"a":"x"},"other":1})",
         R"(Account { state: Object {"a": String("x"), "b": Array [Bool(true), Number(1.5)]} })"},
        {R"({"t":"account","state":1,"state":1})", "error: duplicate field `state`"},
        {R"(["cloud",{"running":true,"files":{"used":1}}])",
         R"(Rozaz { state: Object {"files": Object {"used": Number(1)}, "running": Bool(true)} })"},
        {R"({"t":"cloud","state":[]})", "Rozaz { state: Array [] }"},
        {R"(["plugins"])", "error: invalid length 0, expected struct variant ServerMsg::Plugins with 1 element"},
        {R"(["plugins",1,2])", "error: invalid length 2, expected 1 element in sequence"},
        {R"({"t":"plugins","state":7})", "Plugins { state: Number(7) }"},
    };
    expect_cases(cases);
}

TEST(ServerChat, keeps_the_later_value_of_a_repeated_key_inside_a_state) {
    // Repeating the state field itself is an error, as the table above shows, but inside the state
    // the value is free-form and the later entry wins.
    auto message = server_msg_from_json(R"({"t":"account","state":{"k":1,"k":2}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<server::Account>(*message).state, nlohmann::json::parse(R"({"k":2})"));
}

// A message's nodes are freed block by block as its records are read. A list that spans many
// blocks of nodes, both record forms mixed, with a field and the tag after it, must read to the
// same records as the same list read from an in-memory value, and a bad record far down the list
// must still fail (under the sanitizers a node read after it was freed fails the test).
TEST(ServerChat, reads_lists_of_many_node_blocks_into_the_same_records) {
    // Builds a list of 3000 sessions. The one at index bad_at lacks running; with -1 no index
    // matches and the whole list is good.
    auto sessions_text = [](int bad_at) {
        std::string out = "[";
        for (int i = 0; i < 3000; ++i) {
            const std::string n = std::to_string(i);
            out += i ? "," : "";
            if (i == bad_at) out += R"({"id":"bad","title":"t","created_at":1,"updated_at":2})";
            else if (i % 3 == 0) out += R"(["a)" + n + R"(","t\u00e9 )" + n + R"(",)" + n + ",2,true]";
            else out += R"({"id":"s)" + n + R"(","title":"x","created_at":1,"updated_at":)" + n +
                        R"(,"running":false,"device":"pc","folder":null,"archived":true})";
        }
        return out + "]";
    };
    const std::string sessions = sessions_text(-1);
    // The tag comes last, after the list and an unknown key, so the message type is known only
    // once the whole list has gone by.
    auto message = server_msg_from_json(R"({"sessions":)" + sessions + R"(,"extra":[1,[2]],"t":"chat_sessions"})");
    ASSERT_TRUE(message) << message.error().text();
    const auto* read = std::get_if<server::ChatSessions>(&*message);
    // Must stop the test on a wrong message type, because the pointer is used below.
    ASSERT_NE(read, nullptr);
    const nlohmann::json value = nlohmann::json::parse(sessions);
    // The expected list comes from the same text by way of a parsed value, so only the source of
    // the nodes differs between the two reads.
    auto expected = Codec<std::vector<ChatSessionInfo>>::read(ValueRef(value));
    ASSERT_TRUE(expected);
    EXPECT_EQ(read->sessions, *expected);

    // The bad session comes after 2900 good ones, and its error must have the same text as in a
    // short list.
    EXPECT_EQ(printed_or_error(R"({"t":"chat_sessions","sessions":)" + sessions_text(2900) + "}"),
              "error: missing field `running`");
}

} // namespace qv::protocol
