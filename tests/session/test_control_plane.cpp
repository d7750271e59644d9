// Control-plane frames as the serving loop turns them into lines: usage, the chat
// translator's kinds, search hits, server errors, endpoints and policies; and what gives no
// line at all.
#include "core/session/chat_translator.hpp"
#include "core/session/control_plane.hpp"
#include "core/tools/network_switch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> line_of(const std::string& payload) {
    return qv::session::control_frame_line(payload, "");
}

// The keys are deliberately out of alphabetical order here, while summary_value holds the same
// numbers sorted. Comparing the two shows that the line is written anew and not copied from the
// frame.
const std::string summary = R"({"requests":1,"input":2,"cache_write":3,"cache_read":4,"output":5,"compactions":6,"cost_usd":0.5})";
const std::string summary_value =
    R"({"cache_read":4,"cache_write":3,"compactions":6,"cost_usd":0.5,"input":2,"output":5,"requests":1})";

TEST(ControlPlane, a_usage_message_becomes_the_usage_line_with_sorted_keys_and_nulls) {
    auto line = line_of(R"({"t":"usage","today":)" + summary + R"(,"week":)" + summary +
                        R"(,"month":)" + summary + "}");
    ASSERT_TRUE(line);
    // Fields missing from the frame still appear in the line, and not all of them as null: cloud
    // becomes false, move_min 0, me an empty string and quota an empty list.
    EXPECT_EQ(*line, R"(usage:{"auto_renew":null,"budget_usd":null,"cloud":false,"expires_at":null,)"
                     R"("label":null,"locked":null,"me":"","month":)" + summary_value +
                         R"(,"move_min":0,"points":null,"quota":[],"quota_at":null,"today":)" +
                         summary_value + R"(,"week":)" + summary_value + "}");

    auto full = line_of(R"({"t":"usage","today":)" + summary + R"(,"week":)" + summary +
                        R"(,"month":)" + summary +
                        R"(,"budget_usd":20,"locked":"over budget","quota":[{"name":"five_hour","utilization":41,"resets_at":1700}],)"
                        R"("quota_at":1699,"expires_at":1800,"label":"A-7","cloud":true,"move_min":30,"me":"u1"})");
    ASSERT_TRUE(full);
    // budget_usd and utilization are written as floating-point numbers, so 20 comes out as 20.0
    // and 41 as 41.0, while times such as resets_at stay whole. auto_renew and points are still
    // null because this frame does not carry them either. Keys inside a quota entry are sorted
    // too.
    EXPECT_EQ(*full, R"(usage:{"auto_renew":null,"budget_usd":20.0,"cloud":true,"expires_at":1800,)"
                     R"("label":"A-7","locked":"over budget","me":"u1","month":)" + summary_value +
                         R"(,"move_min":30,"points":null,"quota":[{"name":"five_hour","resets_at":1700,"utilization":41.0}],)"
                         R"("quota_at":1699,"today":)" + summary_value + R"(,"week":)" + summary_value + "}");
}

TEST(ControlPlane, endpoint_error_and_policy_lines) {
    // A missing pin is written as null, so the reader of the line finds the same two keys in both
    // cases.
    EXPECT_EQ(line_of(R"({"t":"endpoint","url":"wss://hub.example/d"})"),
              R"(endpoint:{"pin":null,"url":"wss://hub.example/d"})");
    EXPECT_EQ(line_of(R"({"t":"endpoint","url":"wss://h","pin":"ab12"})"),
              R"(endpoint:{"pin":"ab12","url":"wss://h"})");
    // Unlike its neighbours this line is plain text after the prefix, not JSON.
    EXPECT_EQ(line_of(R"({"t":"error","message":"quota used up"})"), "server: quota used up");

    // The network switch is shared by the whole process. The test needs it on at the start and
    // turns it on again with the second policy frame; ending with it off would carry over into
    // tests that run later in the same process.
    ASSERT_TRUE(qv::tools::network_allowed());
    EXPECT_EQ(line_of(R"({"t":"policy","network":false})"), R"(policy:{"network":false})");
    // The switch is in force by the time the line is out.
    EXPECT_FALSE(qv::tools::network_allowed());
    EXPECT_EQ(line_of(R"({"t":"policy","network":true})"), R"(policy:{"network":true})");
    EXPECT_TRUE(qv::tools::network_allowed());
}

TEST(ControlPlane, frames_nobody_handles_give_no_line) {
    // The rows cover different reasons for silence: text that is no JSON, messages that are well
    // formed but have no line of their own, text after the closing brace, a string where a boolean
    // is needed, an unknown kind and a value that is not an object.
    const std::string cases[] = {
        "not json",
        R"({"t":"echo","text":"hi"})",
        R"({"t":"challenge","nonce":"n"})",
        R"({"t":"welcome","proto":2,"server":"s","session_id":"x"})",
        R"({"t":"node_welcome"})",
        R"({"t":"chat_event","session":"s","kind":"k","text":"t"} trailing)",
        R"({"t":"policy","network":"yes"})",
        R"({"t":"no_such_kind"})",
        R"([1,2])",
    };
    for (const auto& payload : cases) EXPECT_EQ(line_of(payload), std::nullopt) << payload;
}

TEST(ChatTranslator, each_kind_becomes_a_chat_line_with_sorted_keys) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"t":"chat_event","session":"","kind":"","text":""})",
         R"(chat:{"kind":"","session":"","t":"event","text":""})"},
        {R"({"t":"chat_event","session":"s1","kind":"delta","text":"h\u00e9 \"x\"\n"})",
         "chat:{\"kind\":\"delta\",\"session\":\"s1\",\"t\":\"event\",\"text\":\"h\xC3\xA9 \\\"x\\\"\\n\"}"},
        {R"({"t":"chat_sessions","sessions":[]})", R"(chat:{"sessions":[],"t":"sessions"})"},
        {R"({"t":"chat_history","session":"s","events":[]})",
         R"(chat:{"before":null,"events":[],"more":false,"session":"s","t":"history"})"},
        {R"({"t":"chat_history","session":"s","events":[{"id":3,"at":9,"kind":"user","text":"hi"}],"more":true,"before":-5})",
         R"(chat:{"before":-5,"events":[{"at":9,"id":3,"kind":"user","text":"hi"}],"more":true,"session":"s","t":"history"})"},
        {R"({"t":"settings","values":{"z":1,"a":{"y":2,"b":3},"a":{"k":0}}})",
         R"(chat:{"t":"settings","values":{"a":{"k":0},"z":1}})"},
        {R"({"t":"instructions","text":"be brief"})", R"(chat:{"t":"instructions","text":"be brief"})"},
        {R"({"t":"account","state":{"b":1,"a":null}})", R"(chat:{"state":{"a":null,"b":1},"t":"account"})"},
        {R"({"t":"cloud","state":[1]})", R"(chat:{"state":[1],"t":"cloud"})"},
        {R"({"t":"plugins","state":null})", R"(chat:{"state":null,"t":"plugins"})"},
        {R"({"t":"chat_transcript","session":"s","text":"{}\n","done":true})",
         R"(chat:{"done":true,"session":"s","t":"transcript","text":"{}\n"})"},
        {R"({"t":"chat_search_hits","q":"deploy","hits":[{"session":"s2","snippet":"the deploy","at":5}]})",
         R"(chat:{"hits":[{"at":5,"session":"s2","snippet":"the deploy"}],"q":"deploy","t":"chat_search_hits"})"},
    };
    // Each row is checked twice, directly and through control_frame_line(), so a chat kind that
    // the translator knows but the dispatch leaves out would fail here.
    for (const auto& [payload, want] : cases) {
        EXPECT_EQ(qv::session::chat_event_json(payload), want) << payload;
        // The serving loop gives the translator's line unchanged.
        EXPECT_EQ(line_of(payload), want) << payload;
    }
}

// Usage and error frames do get a line from control_frame_line(), but the translator has to leave
// them alone so that their own handling applies. The last row has a known kind with an object
// where a list of events belongs, and gives nothing instead of a partial line.
TEST(ChatTranslator, takes_no_usage_release_or_unreadable_frame) {
    const std::string cases[] = {
        R"({"t":"usage","today":)" + summary + R"(,"week":)" + summary + R"(,"month":)" + summary + "}",
        R"({"t":"release","manifest":"{}","signature":"x"})",
        R"({"t":"error","message":"m"})",
        "{",
        R"({"t":"chat_history","session":"s","events":{}})",
    };
    for (const auto& payload : cases) EXPECT_EQ(qv::session::chat_event_json(payload), std::nullopt) << payload;
}

} // namespace
