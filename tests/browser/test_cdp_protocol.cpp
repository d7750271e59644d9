/*
 * Checks the parts of the browser control that only turn one value into another, with no browser,
 * socket or runtime. The first tests follow a command: its JSON text, the recognition of a reply
 * by its id, and the reply's outcome as a value or an error. PendingReplies sits between these
 * steps: expect() registers an id and gives a receiver, deliver() hands a reply to it, and
 * forget() or close_all() end the wait without one. The remaining tests cover the text assembled
 * from a page reading and the scripts run in the page.
 */
#include "core/browser/cdp_protocol.hpp"
#include "core/browser/page_operations.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace qv::browser;

namespace {

TEST(CdpProtocol, commands_carry_the_session_only_for_the_page) {
    // Whole strings can be compared because nlohmann::json keeps object keys sorted, so id,
    // method, params and sessionId come out in this order. Without a session the key is left out,
    // not written as null.
    EXPECT_EQ(command_text(1, "Target.getTargets", json::object(), std::nullopt),
              R"({"id":1,"method":"Target.getTargets","params":{}})");
    EXPECT_EQ(command_text(7, "Runtime.evaluate", json{{"expression", "1"}}, std::string("S")),
              R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S"})");
}

TEST(CdpProtocol, only_non_negative_integer_ids_make_replies) {
    struct Case { std::string text; std::optional<std::uint64_t> id; };
    // The ids run from 0 to the largest 64-bit unsigned value. An id alone is enough for a reply,
    // even with no result beside it.
    const std::vector<Case> cases = {
        {R"({"id":3,"result":{}})", 3},
        {R"({"id":0})", 0},
        {R"({"id":18446744073709551615,"result":1})", 18446744073709551615ull},
        {R"({"id":-1,"result":{}})", std::nullopt},
        {R"({"id":2.5,"result":{}})", std::nullopt},
        {R"({"id":"2","result":{}})", std::nullopt},
        {R"({"method":"Page.loadEventFired","sessionId":"S","params":{}})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test : cases) {
        auto reply = reply_in(test.text);
        EXPECT_EQ(reply ? std::optional(reply->id) : std::nullopt, test.id) << test.text;
    }
}

TEST(CdpProtocol, a_reply_with_error_fails_whatever_else_it_has) {
    EXPECT_EQ(reply_outcome(json{{"error", {{"message", "boom"}}}, {"result", 1}}).error().message(), "boom");
    // The presence of the error key decides, even when it is null. A message that is missing or is
    // not text gives way to the general wording.
    EXPECT_EQ(reply_outcome(json{{"error", nullptr}}).error().message(), "browser error");
    EXPECT_EQ(reply_outcome(json{{"error", {{"message", 5}}}}).error().message(), "browser error");
    EXPECT_EQ(reply_outcome(json{{"id", 1}}), qv::Result<json>(json()));
    EXPECT_EQ(reply_outcome(json{{"result", {{"a", 1}}}}), qv::Result<json>(json{{"a", 1}}));
}

TEST(PendingReplies, delivers_once_drops_late_replies_and_closes_everything_at_the_end) {
    PendingReplies pending;
    auto first = pending.expect(1);
    auto second = pending.expect(2);
    EXPECT_TRUE(pending.deliver(R"({"id":1,"result":"a"})"));
    // The first delivery used up the entry for id 1, so a second reply with the same id finds no
    // one waiting and is refused.
    EXPECT_FALSE(pending.deliver(R"({"id":1,"result":"again"})"));
    EXPECT_EQ(first.try_receive().value(), (json{{"id", 1}, {"result", "a"}}));
    pending.forget(2); // timed out
    EXPECT_FALSE(pending.deliver(R"({"id":2,"result":"late"})"));
    // Forgetting an id drops the sending end, and the receiver sees that as dropped instead of
    // waiting on.
    EXPECT_EQ(second.try_receive().error(), qv::runtime::ChannelError::dropped);
    auto third = pending.expect(3);
    pending.close_all();
    EXPECT_EQ(third.try_receive().error(), qv::runtime::ChannelError::dropped);
    // An id registered after the close is dropped at once and not counted as waiting; otherwise a
    // command sent after the end would wait for a reply that cannot come.
    auto after = pending.expect(4);
    EXPECT_EQ(after.try_receive().error(), qv::runtime::ChannelError::dropped);
    EXPECT_EQ(pending.waiting(), 0u);
}

TEST(PageText, a_blank_page_gives_only_the_hint) {
    // The title, the text and a height of more than five screens are given to show that none of
    // them reaches the result for a blank page.
    const json reading = json::parse(R"({"url":"about:blank","title":"x","text":"y","scrollH":5000,"innerH":900})");
    EXPECT_EQ(assemble_page_text(reading.dump()),
              (json{{"text", "(the browser shows a blank page: it was just started or reopened; use browser_open "
                             "with the address you want)"},
                    {"title", ""},
                    {"url", "about:blank"}}));
}

TEST(PageText, header_page_size_line_and_cut_marker) {
    struct Case { json reading; std::string text; };
    // In the first case 3000 / 900 gives 3.3 screens, and 1050 of the 2100 pixels that can be
    // scrolled give 50%. In the second 1080 / 900 is 1.2 screens, which gets no size line. In the
    // third the missing innerH counts as 1, hence 1000.0 screens, and the title that is not text
    // leaves its line empty.
    const std::vector<Case> cases = {
        {{{"title", "T"}, {"url", "U"}, {"scrollY", 1050}, {"scrollH", 3000}, {"innerH", 900}, {"text", "body"}, {"more", false}},
         "T\nU\n(page is 3.3 screens tall; at 50%)\n\nbody"},
        {{{"title", "T"}, {"url", "U"}, {"scrollY", 0}, {"scrollH", 1080}, {"innerH", 900}, {"text", "body"}, {"more", true}},
         "T\nU\n\nbody\n(… more text was cut; scroll or search within the page)"},
        {{{"title", 5}, {"scrollH", 1000}, {"text", "x"}}, "\n\n(page is 1000.0 screens tall; at 0%)\n\nx"},
        {json::object(), "\n\n\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(assemble_page_text(test.reading.dump())["text"], test.text) << test.reading;
    }
    // A value that is no JSON text reads as an empty reading; missing title and url are null.
    EXPECT_EQ(assemble_page_text(json(7)), (json{{"text", "\n\n\n"}, {"title", nullptr}, {"url", nullptr}}));
    EXPECT_EQ(assemble_page_text(json("{broken")), (json{{"text", "\n\n\n"}, {"title", nullptr}, {"url", nullptr}}));
}

TEST(PageText, only_four_scroll_words_are_known) {
    EXPECT_EQ(scroll_script("down").value(), "window.scrollBy(0, innerHeight * 0.85)");
    EXPECT_EQ(scroll_script("bottom").value(), "window.scrollTo(0, document.documentElement.scrollHeight)");
    // The words are case-sensitive, and the refusal repeats the word as it was given.
    EXPECT_EQ(scroll_script("Down").error().message(), "scroll must be down, up, top or bottom, not Down");
}

TEST(PageScripts, the_wanted_option_text_is_written_as_a_json_literal) {
    const auto script = pick_option_script(5, "say \"hi\"\n</script>");
    EXPECT_NE(script.find(R"([data-qvref="5"])"), std::string::npos);
    // Quotes and the line break must arrive escaped, or the option text would end the string
    // literal early and break the script.
    EXPECT_NE(script.find(R"(const wanted = "say \"hi\"\n</script>";)"), std::string::npos) << script;
    EXPECT_EQ(script.find("__"), std::string::npos);
    EXPECT_TRUE(read_page_expression(12000).ends_with(")(12000)"));
}

} // namespace
