/*
 * Runs the message commands through call_now and judges them by the answer they give and by the
 * JSON texts left on the session queue. Declaring an OutboundChannel is what gives the commands a
 * session to send to, so a test about the missing session has to run its commands before it
 * declares one. The member name test has no queue: the command stores the name outside the
 * context, and take_member_name reads it back and empties it.
 */
#include "core/session/login.hpp"
#include "core/session/outbound.hpp"
#include "desktop/app_state.hpp"
#include "protocol/client_msg.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

using qv::desktop::CommandContext;
using qv::test::call_now;

namespace {

// Takes off the queue whatever is there now and stops at the first try that yields nothing,
// without waiting. It is therefore called only after the commands under test have answered.
std::vector<std::string> drain(const qv::runtime::Receiver<qv::protocol::ClientMsg>& queue) {
    std::vector<std::string> texts;
    while (auto message = queue.try_receive()) {
        std::string text;
        qv::protocol::client_msg_to_json(*message, text);
        texts.push_back(std::move(text));
    }
    return texts;
}

class MessageCommands : public ::testing::Test {
protected:
    CommandContext context{std::make_shared<qv::desktop::AppState>(), nullptr};
};

} // namespace

TEST_F(MessageCommands, control_and_chat_list_put_the_same_message_on_the_session_queue) {
    qv::session::OutboundChannel channel;
    const auto& queue = channel.receiver();
    auto sent = call_now(context, "control", {{"msg", {{"t", "chat_list"}}}});
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->ok) << sent->value;
    EXPECT_TRUE(sent->value.is_null());
    EXPECT_TRUE(call_now(context, "chat_list", nlohmann::json::object())->ok);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{R"({"t":"chat_list"})", R"({"t":"chat_list"})"}));
}

TEST_F(MessageCommands, control_refuses_what_is_not_a_client_message) {
    qv::session::OutboundChannel channel;
    const auto& queue = channel.receiver();
    // In order: a number, null, an object without "t", and an object whose "t" names no known
    // kind. Each one has to fail before anything is queued.
    for (auto msg : {nlohmann::json(5), nlohmann::json(nullptr), nlohmann::json{{"x", 1}},
                     nlohmann::json{{"t", "no_such_kind"}}}) {
        auto answer = call_now(context, "control", {{"msg", msg}});
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->value.get<std::string>().starts_with("bad request: ")) << answer->value;
    }
    EXPECT_TRUE(drain(queue).empty());
}

TEST_F(MessageCommands, sending_without_a_session_fails_and_drops_the_message) {
    // No channel exists yet, so even well-formed messages have nowhere to go.
    for (auto [command, arguments] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"control", {{"msg", {{"t", "chat_list"}}}}},
             {"chat_list", nullptr},
             {"chat_send", {{"text", "hello"}}},
             {"chat_stop", {{"session", "s1"}}},
             {"chat_history", {{"session", "s1"}}}}) {
        auto answer = call_now(context, command, arguments);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, "not connected to the server") << command;
    }
    // A session whose queue has closed counts as no session.
    qv::session::OutboundChannel channel;
    const auto& queue = channel.receiver();
    // The channel object is still alive here; closing the receiving end alone is enough to make
    // the command fail.
    queue.close();
    EXPECT_EQ(call_now(context, "chat_list", nullptr)->value, "not connected to the server");
}

TEST_F(MessageCommands, set_member_name_trims_keeps_forty_characters_and_clears_on_blank) {
    // 45 + 5 makes 50 characters. The two leading spaces must go before the cut, or they would
    // take two of the 40 places and leave only 38 letters.
    const std::string fifty = std::string(45, 'a') + "ééééé";
    ASSERT_TRUE(call_now(context, "set_member_name", {{"name", "  " + fifty + " "}})->ok);
    EXPECT_EQ(qv::session::take_member_name(), std::string(40, 'a'));
    EXPECT_EQ(qv::session::take_member_name(), std::nullopt) << "taken once";

    ASSERT_TRUE(call_now(context, "set_member_name", {{"name", "ééé Ana"}})->ok);
    // This replaces the name set just before it. The 39 letters and "é" are 40 characters but 41
    // bytes, so a limit counted in bytes would cut "é" in half; only the "x" is dropped.
    ASSERT_TRUE(call_now(context, "set_member_name", {{"name", std::string(39, 'b') + "éx"}})->ok);
    EXPECT_EQ(qv::session::take_member_name(), std::string(39, 'b') + "é");

    ASSERT_TRUE(call_now(context, "set_member_name", {{"name", "Ana"}})->ok);
    // A blank name removes the waiting "Ana" instead of leaving it in place.
    ASSERT_TRUE(call_now(context, "set_member_name", {{"name", " \t "}})->ok);
    EXPECT_EQ(qv::session::take_member_name(), std::nullopt);
}
