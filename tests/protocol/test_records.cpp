/*
 * Checks that the protocol's records are read from JSON, printed and written back with exact
 * texts, errors included. Most inputs are parsed to a value first and handed to a record's reader;
 * its result or error becomes one string to compare. A second path reads a usage summary from the
 * text of a whole server message, where repeated keys can still be seen. The writers are checked
 * the other way, from record to value to text, and the last test joins both directions.
 */
#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qv::protocol {

namespace {

// Malformed text makes the parse throw, so the inputs here must be well-formed JSON; only the
// shape and types of a record are under test.
nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

// The value writer's text: keys in byte order, compact.
std::string text_of(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

// Reads one record from a parsed value and gives its printable form or its error text.
template <typename Reader>
std::string outcome(Reader reader, std::string_view text) {
    auto record = reader(parsed(text));
    // The printable form keeps the field's type visible: a utilization given as the integer 41 is
    // printed as 41.0, and quotes inside strings are escaped.
    return record ? printable_form(*record) : "error: " + record.error().text();
}

// The same record read inside a server message, from the message's text: the path of the
// device session and the chat translator.
std::string usage_with_today(std::string_view summary) {
    // The summary is pasted in as it is, so it must be JSON itself. The week and month beside it
    // are valid, which leaves today as the only part that can fail.
    const std::string payload = R"({"t":"usage","week":[0,0,0,0,0,0,0],"month":[0,0,0,0,0,0,0],"today":)" +
                                std::string(summary) + "}";
    auto message = server_msg_from_json(payload);
    if (!message) return "error: " + message.error().text();
    // The get throws if the message holds another type; the fixed "usage" tag in the payload is
    // what makes it hold a Usage.
    return record_printable(std::get<server::Usage>(*message).today);
}

} // namespace

TEST(Records, read_from_values_by_the_table_with_the_exact_texts) {
    struct Case {
        std::string input;
        std::string result;
    };
    // A record may come as an object or as an array in field order, and an unknown key is skipped.
    // Integers outside the i64 range are an invalid value, as 9223372036854775808 is one past the
    // largest, while 1.5 is an invalid type. An array that is too short and one that is too long
    // have different texts: the first names the struct, the second only the number of elements.
    const Case quota[] = {
        {R"({"name":"five_hour","utilization":0.5,"resets_at":100})",
         R"(QuotaWindow { name: "five_hour", utilization: 0.5, resets_at: 100 })"},
        {R"(["five_hour",0.5,100])", R"(QuotaWindow { name: "five_hour", utilization: 0.5, resets_at: 100 })"},
        {R"({"name":"seven_day","utilization":41,"resets_at":0,"other":{"a":[1]}})",
         R"(QuotaWindow { name: "seven_day", utilization: 41.0, resets_at: 0 })"},
        {R"({"name":"n","utilization":1,"resets_at":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"n","utilization":1,"resets_at":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"name":"n","utilization":1,"resets_at":18446744073709551615})",
         "error: invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"name":"n","utilization":"1","resets_at":0})", R"(error: invalid type: string "1", expected f64)"},
        {R"(["n",0.5])", "error: invalid length 2, expected struct QuotaWindow with 3 elements"},
        {R"(["n",0.5,1,2])", "error: invalid length 4, expected 3 elements in sequence"},
        {"null", "error: invalid type: null, expected struct QuotaWindow"},
        {R"("x")", R"(error: invalid type: string "x", expected struct QuotaWindow)"},
    };
    for (const Case& c : quota) EXPECT_EQ(outcome(quota_window_from_value, c.input), c.result) << c.input;

    // The time is signed, so -3 is accepted, and a missing key is reported by its name.
    const Case hits[] = {
        {R"({"session":"s","snippet":"a \"b\"","at":-3})", R"(ChatHit { session: "s", snippet: "a \"b\"", at: -3 })"},
        {R"({"session":"s","snippet":"x"})", "error: missing field `at`"},
        // A parsed value holds one value per key (the later one); duplicates show only in text.
        {R"({"session":"s","snippet":"x","at":1,"at":2})", R"(ChatHit { session: "s", snippet: "x", at: 2 })"},
        {"true", "error: invalid type: boolean `true`, expected struct ChatHit"},
    };
    for (const Case& c : hits) EXPECT_EQ(outcome(chat_hit_from_value, c.input), c.result) << c.input;

    // What a session looks like when only its five required fields are given: the four optional
    // strings are None and both flags are false.
    const std::string bare_session = R"(ChatSessionInfo { id: "a", title: "", created_at: 1, updated_at: 2, )"
                                     R"(running: false, device: None, project: None, project_id: None, )"
                                     R"(folder: None, archived: false, on_computer: false })";
    // The first three inputs must all give the bare session: trailing fields may be left out of an
    // object or an array, and null stands for an absent optional string. The flags are stricter,
    // as a null archived is an error. When both title and running are missing, title is named,
    // being first in field order. Keys are case-sensitive, so "ID" counts as unknown and id as
    // missing.
    const Case sessions[] = {
        {R"({"id":"a","title":"","created_at":1,"updated_at":2,"running":false})", bare_session},
        {R"(["a","",1,2,false])", bare_session},
        {R"({"id":"a","title":"","created_at":1,"updated_at":2,"running":false,"device":null,"project":null,)"
         R"("project_id":null,"folder":null})",
         bare_session},
        {R"(["a","t",1,2,true,"pc","p","pid","/f",true,true])",
         R"(ChatSessionInfo { id: "a", title: "t", created_at: 1, updated_at: 2, running: true, )"
         R"(device: Some("pc"), project: Some("p"), project_id: Some("pid"), folder: Some("/f"), )"
         R"(archived: true, on_computer: true })"},
        {R"(["a","",1,2])", "error: invalid length 4, expected struct ChatSessionInfo with 11 elements"},
        {R"(["a","",1,2,false,null,null,null,null,false,false,0])",
         "error: invalid length 12, expected 11 elements in sequence"},
        {R"({"id":"a","title":"","created_at":1,"updated_at":2})", "error: missing field `running`"},
        {R"({"id":"a","created_at":1,"updated_at":2})", "error: missing field `title`"},
        {R"({"id":"a","title":"","created_at":1,"updated_at":2,"running":false,"archived":null})",
         "error: invalid type: null, expected a boolean"},
        {R"({"id":"a","title":"","created_at":1,"updated_at":2,"running":false,"device":7})",
         "error: invalid type: integer `7`, expected a string"},
        {R"({"ID":"a","title":"","created_at":1,"updated_at":2,"running":false})", "error: missing field `id`"},
    };
    for (const Case& c : sessions) EXPECT_EQ(outcome(chat_session_info_from_value, c.input), c.result) << c.input;

    // A missing id in an object becomes 0, but a null id is an error. The default also explains
    // the text for the empty array: the id at index 0 is filled in, the read then fails on at,
    // index 1, and so the length is given as 1.
    const Case records[] = {
        {R"({"at":5,"kind":"user","text":"hi","extra":{"x":[1,{"y":2}]}})",
         R"(ChatRecord { id: 0, at: 5, kind: "user", text: "hi" })"},
        {R"([3,5,"user","hi"])", R"(ChatRecord { id: 3, at: 5, kind: "user", text: "hi" })"},
        {R"({"id":1,"kind":"user","text":"hi"})", "error: missing field `at`"},
        {R"({"id":null,"at":5,"kind":"user","text":"hi"})", "error: invalid type: null, expected i64"},
        // An array cannot leave out the id at its front: the at takes its place.
        {R"([5,"user","hi"])", R"(error: invalid type: string "user", expected i64)"},
        {"[]", "error: invalid length 1, expected struct ChatRecord with 4 elements"},
        {"{}", "error: missing field `at`"},
    };
    for (const Case& c : records) EXPECT_EQ(outcome(chat_record_from_value, c.input), c.result) << c.input;

    // A summary has no defaults. Leaving out any one of the fields tried here fails, and an array
    // of six values stops at the missing cost.
    const Case summaries[] = {
        {"[1,2,3,4,5,6,0.25]",
         "UsageSummary { requests: 1, input: 2, cache_write: 3, cache_read: 4, output: 5, compactions: 6, "
         "cost_usd: 0.25 }"},
        {R"({"requests":1,"input":2,"cache_write":3,"cache_read":4,"output":5,"cost_usd":7})",
         "error: missing field `compactions`"},
        {R"({"input":2,"cache_write":3,"cache_read":4,"output":5,"cost_usd":7})", "error: missing field `requests`"},
        {"[1,2,3,4,5,6]", "error: invalid length 6, expected struct UsageSummary with 7 elements"},
    };
    for (const Case& c : summaries) EXPECT_EQ(outcome(usage_summary_from_value, c.input), c.result) << c.input;

    EXPECT_EQ(outcome(attachment_from_value, R"({"media_type":"image/png"})"), "error: missing field `data`");
}

TEST(Records, duplicates_are_seen_only_in_message_text) {
    // A parsed value keeps one value per key, so the duplicate shows only when the record
    // is read from the message's own text.
    EXPECT_EQ(usage_with_today(R"({"requests":1,"input":2,"input":2,"cache_write":3,"cache_read":4,"output":5,)"
                               R"("compactions":6,"cost_usd":7})"),
              "error: duplicate field `input`");
    // The keys come in the reverse of field order and still land in the right fields.
    EXPECT_EQ(usage_with_today(R"({"cost_usd":7,"compactions":6,"output":5,"cache_read":4,"cache_write":3,)"
                               R"("input":2,"requests":1})"),
              "UsageSummary { requests: 1, input: 2, cache_write: 3, cache_read: 4, output: 5, compactions: 6, "
              "cost_usd: 7.0 }");
    // The array form also works inside a message, and a small cost is printed with an exponent.
    EXPECT_EQ(usage_with_today("[1,2,3,4,5,6,1.5e-5]"),
              "UsageSummary { requests: 1, input: 2, cache_write: 3, cache_read: 4, output: 5, compactions: 6, "
              "cost_usd: 1.5e-5 }");
}

TEST(Records, lists_read_in_order_and_fail_on_the_first_bad_element) {
    // An empty array is a successful read of no records, not an error.
    auto empty = record_list_from_value(parsed("[]"), chat_hit_from_value);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Each element picks its own form, so arrays and objects may be mixed in one list.
    auto windows = record_list_from_value(parsed(R"([["a",1,1],{"name":"b","utilization":2,"resets_at":2}])"),
                                          quota_window_from_value);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 2U);
    EXPECT_EQ((*windows)[0].name, "a");
    EXPECT_EQ((*windows)[1].utilization, 2.0);

    struct Case {
        std::string input;
        std::string error;
    };
    // An element's error is passed on unchanged, with no index: the third window, ["c",1], gives
    // the same text as it would alone. A value that is not an array fails before any element is
    // read.
    const Case cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"({"name":"a"})", "invalid type: map, expected a sequence"},
        {R"([["a",1,1],["b",1,1],["c",1]])", "invalid length 2, expected struct QuotaWindow with 3 elements"},
        {R"([["a",1,1],5])", "invalid type: integer `5`, expected struct QuotaWindow"},
    };
    for (const Case& c : cases) {
        auto list = record_list_from_value(parsed(c.input), quota_window_from_value);
        // Stops the test here if the list was read after all, since the next line asks for its
        // error.
        ASSERT_FALSE(list) << c.input;
        EXPECT_EQ(list.error().text(), c.error) << c.input;
    }

    // The first record is good and the second has no text: the whole read fails, and the good
    // record is not handed out.
    auto events = record_list_from_value(parsed(R"([[1,1,"user","a"],{"id":2,"at":2,"kind":"text"}])"),
                                         chat_record_from_value);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().text(), "missing field `text`");
}

// The comparison is on text, so key order, spacing and number form all count. The order is by the
// bytes of the key and not by field: cache_read comes before requests, though requests is the
// first field.
TEST(Records, value_writers_give_exactly_the_listed_keys_in_byte_order) {
    const UsageSummary summary{1, 2, 3, 4, 5, 6, 0.5};
    EXPECT_EQ(text_of(usage_summary_to_value(summary)),
              R"({"cache_read":4,"cache_write":3,"compactions":6,"cost_usd":0.5,"input":2,"output":5,"requests":1})");
    // The utilization is stored as a floating point number, so 41 is written as 41.0 and keeps its
    // type in the text.
    EXPECT_EQ(text_of(quota_window_to_value(QuotaWindow{"five_hour", 41, 1700000000})),
              R"({"name":"five_hour","resets_at":1700000000,"utilization":41.0})");
    // An id of 0 is written out, although the reader would fill it in if it were absent.
    EXPECT_EQ(text_of(chat_record_to_value(ChatRecord{0, 5, "user", "hi"})),
              R"({"at":5,"id":0,"kind":"user","text":"hi"})");

    // Absent optional strings and false archived and on_computer flags leave no key behind, while
    // a false running and an empty title are still written.
    ChatSessionInfo bare{"a", "", 1, 2, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
    EXPECT_EQ(text_of(chat_session_info_to_value(bare)),
              R"({"created_at":1,"id":"a","running":false,"title":"","updated_at":2})");
    // With everything set, all eleven keys appear; "project" sorts before "project_id" because it
    // is a prefix of it.
    ChatSessionInfo full{"a", "t", 1, 2, true, "pc", "p", "pid", "/f", true, true};
    EXPECT_EQ(text_of(chat_session_info_to_value(full)),
              R"({"archived":true,"created_at":1,"device":"pc","folder":"/f","id":"a","on_computer":true,)"
              R"("project":"p","project_id":"pid","running":true,"title":"t","updated_at":2})");

    // Only the keys inside a record are sorted; the records keep the order of the list.
    EXPECT_EQ(text_of(record_list_to_value(std::vector<ChatRecord>{{1, 1, "a", "b"}, {2, 2, "c", "d"}})),
              R"([{"at":1,"id":1,"kind":"a","text":"b"},{"at":2,"id":2,"kind":"c","text":"d"}])");

    // This writer appends to the text it is given, so the opening bracket must survive. It writes
    // media_type before data, which is not byte order, unlike the value writers above.
    std::string out = "[";
    attachment_to_json(Attachment{"image/png", "AAAA"}, out);
    EXPECT_EQ(out, R"([{"media_type":"image/png","data":"AAAA"})");
}

TEST(Records, read_back_what_the_writers_give) {
    // Covers both ends of the i64 range. The smallest is written as a subtraction because
    // 9223372036854775808 does not fit a signed literal. The strings cover empty text, a newline
    // and quotes.
    const ChatRecord records[] = {{0, 0, "", ""}, {-9223372036854775807LL - 1, 9223372036854775807LL, "k", "t\n\"x\""}};
    for (const ChatRecord& record : records) {
        auto back = chat_record_from_value(chat_record_to_value(record));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, record);
    }
    // The round trip goes through a value and never through text, so even 1e-7 must come back
    // exactly equal.
    const QuotaWindow window{"seven_day_opus", 1e-7, -1};
    EXPECT_EQ(quota_window_from_value(quota_window_to_value(window)).value(), window);
    const UsageSummary summary{9223372036854775807LL, 0, -1, 2, 3, 4, 1e300};
    EXPECT_EQ(usage_summary_from_value(usage_summary_to_value(summary)).value(), summary);
    // The second session alternates present and absent strings, so a value that slipped into a
    // neighbouring field would show as a difference.
    const ChatSessionInfo sessions[] = {
        {"a", "", 1, 2, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
        {"a", "t", 1, 2, true, "pc", std::nullopt, "pid", std::nullopt, false, true},
    };
    for (const ChatSessionInfo& session : sessions) {
        EXPECT_EQ(chat_session_info_from_value(chat_session_info_to_value(session)).value(), session);
    }
}

} // namespace qv::protocol
