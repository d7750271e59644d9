// The session's side of the owner's consent: which calls ask, what a refusal says, and that
// every way of not getting a yes (deny switch, no channel, no answer in time, a dropped slot)
// declines the call.
#include "core/session/consent_gate.hpp"
#include "tests/runtime/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using qv::session::ConsentMode;
using qv::session::ConsentPolicy;
using qv::session::ConsentRequest;

namespace {

// Spelled out by hand, not taken from consent_refusal_text(), so a change of wording there makes
// the tests that compare with it fail. The three escaped bytes are the UTF-8 form of U+2014.
const std::string exec_refusal =
    "the device owner declined this exec call; do not retry it \xE2\x80\x94 continue another way "
    "or say what you need and why";

enum class Owner { says_yes, says_no, never_answers, drops_the_slot };

// An owner on the other end of the consent channel: records each question and answers it.
struct OwnerDesk {
    Owner behaviour = Owner::says_yes;
    std::vector<std::pair<std::string, std::string>> questions;
    // Holds the reply senders of unanswered questions so that they stay alive. If they were
    // destroyed, the gate would see a dropped slot instead of running into its time limit.
    std::vector<qv::runtime::OneShotSender<bool>> unanswered;
};

// Runs as the owner's side until receive() yields nothing, which happens once the sender is gone.
// The receiver is taken by value so that the coroutine frame owns it; the desk is only pointed to
// and must outlive the loop that runs this task.
boost::asio::awaitable<void> answer_questions(qv::session::ConsentReceiver receiver, OwnerDesk* desk) {
    for (;;) {
        auto question = co_await receiver.receive();
        if (!question) co_return;
        desk->questions.emplace_back(question->tool, question->summary);
        switch (desk->behaviour) {
        case Owner::says_yes: (void)question->reply.send(true); break;
        case Owner::says_no: (void)question->reply.send(false); break;
        case Owner::never_answers: desk->unanswered.push_back(std::move(question->reply)); break;
        // Nothing is sent here: the question goes out of scope at the end of this round and takes
        // its reply sender with it, which is what the asking side notices.
        case Owner::drops_the_slot: break;
        }
    }
}

// Joins a policy to an owner's task on one event loop. Tests set the desk's behaviour or the deny
// switch first and then call ask(), which runs the loop.
struct GateFixture {
    boost::asio::io_context io;
    std::shared_ptr<ConsentPolicy> policy;
    OwnerDesk desk;

    // The default wait of 120000 ms is two minutes, far more than an owner on the same loop needs
    // to answer, so only tests that pass a shorter wait are meant to reach the limit.
    explicit GateFixture(ConsentMode mode, std::chrono::milliseconds wait = 120000ms)
        : policy(std::make_shared<ConsentPolicy>(mode, wait)) {
        auto [sender, receiver] = qv::runtime::make_unbounded_channel<ConsentRequest>();
        policy->replace_channel(std::move(sender));
        // Spawning only queues the task. It first runs when ask() drives the loop, so a test can
        // still change the desk's behaviour after construction.
        boost::asio::co_spawn(io, answer_questions(std::move(receiver), &desk), boost::asio::detached);
    }

    // One call per fixture: afterwards the channel is closed, which ends the owner's task so
    // that the test's loop runs dry.
    qv::Result<void> ask(std::string tool, std::string summary) {
        return qv::test::run_task(io, ask_then_close(policy, std::move(tool), std::move(summary)));
    }

    // Static, with its parameters by value, so the coroutine frame holds its own policy pointer
    // and strings and does not depend on the fixture object.
    static boost::asio::awaitable<qv::Result<void>> ask_then_close(
        std::shared_ptr<ConsentPolicy> policy, std::string tool, std::string summary) {
        auto result = co_await qv::session::consent_gate(policy, std::move(tool), std::move(summary));
        // Has to come after the gate has finished: dropping the sender earlier would leave the
        // call without a channel to ask through. Dropping it now lets receive() return empty and
        // the owner's task end.
        policy->replace_channel(std::nullopt);
        co_return result;
    }
};

TEST(ConsentGate, asks_exactly_as_the_mode_says_and_the_deny_switch_declines_without_asking) {
    struct Case {
        ConsentMode mode;
        const char* tool;
        bool asks;
    };
    // Besides the plain modes, the table fixes two edges: tool names are compared with case, so
    // "Exec" does not ask, and a mode value outside the enumeration, here 7, asks nothing.
    const Case cases[] = {
        {ConsentMode::nothing_asks, "exec", false},  {ConsentMode::nothing_asks, "fs_write", false},
        {ConsentMode::exec_asks, "exec", true},      {ConsentMode::exec_asks, "fs_write", false},
        {ConsentMode::exec_and_write_ask, "exec", true},
        {ConsentMode::exec_and_write_ask, "fs_write", true},
        {ConsentMode::exec_and_write_ask, "fs_read", false},
        {ConsentMode::exec_and_write_ask, "Exec", false},
        {static_cast<ConsentMode>(7), "exec", false},
    };
    for (const auto& each : cases) {
        for (bool deny : {false, true}) {
            SCOPED_TRACE(std::string(each.tool) + " mode " + std::to_string(int(each.mode)) +
                         (deny ? " deny" : ""));
            // A new fixture for each combination, since ask() removes the channel and a second
            // call on the same one would be declined for want of an owner.
            GateFixture fixture(each.mode);
            fixture.policy->set_deny(deny);
            auto result = fixture.ask(each.tool, "summary");
            // The deny switch only matters for calls that would have asked. In exec_asks mode with
            // deny set, exec is declined with no question recorded, while fs_write still goes
            // through.
            const bool declined = each.asks && deny;
            EXPECT_EQ(result.has_value(), !declined);
            if (declined) {
                EXPECT_EQ(result.error().text(), qv::tools::consent_refusal_text(each.tool));
            }
            EXPECT_EQ(fixture.desk.questions.size(), each.asks && !deny ? 1u : 0u);
        }
    }
}

TEST(ConsentGate, a_refusal_gives_the_text_with_its_em_dash) {
    GateFixture fixture(ConsentMode::exec_asks);
    fixture.desk.behaviour = Owner::says_no;
    auto result = fixture.ask("exec", "rm -rf build");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), exec_refusal);
    ASSERT_EQ(fixture.desk.questions.size(), 1u);
    EXPECT_EQ(fixture.desk.questions[0], (std::pair<std::string, std::string>{"exec", "rm -rf build"}));
}

TEST(ConsentGate, no_answer_in_time_and_a_dropped_slot_both_decline) {
    for (Owner behaviour : {Owner::never_answers, Owner::drops_the_slot}) {
        // The short wait of 50 ms is for the owner who never answers; with the fixture's default
        // that round would take two minutes.
        GateFixture fixture(ConsentMode::exec_and_write_ask, 50ms);
        fixture.desk.behaviour = behaviour;
        auto result = fixture.ask("fs_write", "write notes.txt (5 bytes)");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), qv::tools::consent_refusal_text("fs_write"));
        // An answer after the wait ended lands nowhere.
        for (auto& late : fixture.desk.unanswered) EXPECT_FALSE(late.send(true));
    }
}

// No owner's task runs in this test, so each refusal has to come from the gate itself: first with
// no channel set, then with a closed receiver behind an installed sender, last with no policy at
// all.
TEST(ConsentGate, declines_when_no_channel_is_installed_or_its_receiver_is_gone) {
    boost::asio::io_context io;
    auto policy = std::make_shared<ConsentPolicy>(ConsentMode::exec_asks);
    auto none = qv::test::run_task(io, qv::session::consent_gate(policy, "exec", "ls"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), exec_refusal);

    auto [sender, receiver] = qv::runtime::make_unbounded_channel<ConsentRequest>();
    policy->replace_channel(std::move(sender));
    receiver.close();
    auto closed = qv::test::run_task(io, qv::session::consent_gate(policy, "exec", "ls"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), exec_refusal);

    auto nobody = qv::test::run_task(io, qv::session::consent_gate(nullptr, "exec", "ls"));
    EXPECT_FALSE(nobody);
}

TEST(ConsentGate, the_owner_sees_control_and_direction_characters_escaped) {
    GateFixture fixture(ConsentMode::exec_asks);
    // Bytes E2 80 AE are U+202E, which makes the text after it display right to left, so "gpj.txt"
    // would look like "txt.jpg". The Chinese character at the end is ordinary text and must come
    // through unchanged.
    auto result = fixture.ask("exec", "echo ok\nrm -rf ~ \xE2\x80\xAE" "gpj.txt\x1b[2J\t\xE4\xB8\xAD");
    ASSERT_TRUE(result);
    ASSERT_EQ(fixture.desk.questions.size(), 1u);
    EXPECT_EQ(fixture.desk.questions[0].second,
              "echo ok\\nrm -rf ~ \\u{202E}gpj.txt\\u{001B}[2J\\t\xE4\xB8\xAD");
}

TEST(ConsentGate, summary_escaping_table) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, accents \xC3\xA9 and a\\b stay", "plain text, accents \xC3\xA9 and a\\b stay"},
        {"a\rb", "a\\rb"},
        {std::string("nul\0here", 8), "nul\\u{0000}here"},
        {"del\x7F", "del\\u{007F}"},
        {"c1 \xC2\x85", "c1 \\u{0085}"},
        {"\xE2\x80\x8F\xE2\x81\xA6\xE2\x80\xA8", "\\u{200F}\\u{2066}\\u{2028}"},
        {"bad \xFF byte", "bad \\x{FF} byte"},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(qv::session::escape_summary_for_owner(given), shown) << given;
    }
}

TEST(ConsentMode, mode_words_are_trimmed_and_read_without_case) {
    // An empty or blank word is a valid choice and means nothing asks, whereas an unknown word
    // gives no mode at all. Callers can therefore tell an unset value from a misspelled one, such
    // as "ask exec" without its hyphen.
    const std::pair<std::string, std::optional<ConsentMode>> cases[] = {
        {"", ConsentMode::nothing_asks},       {"   ", ConsentMode::nothing_asks},
        {"off", ConsentMode::nothing_asks},    {"SKIP", ConsentMode::nothing_asks},
        {" Ask-Exec ", ConsentMode::exec_asks}, {"exec", ConsentMode::exec_asks},
        {"all", ConsentMode::exec_and_write_ask}, {"ask-all\n", ConsentMode::exec_and_write_ask},
        {" always", std::nullopt},             {"ask exec", std::nullopt},
    };
    for (const auto& [word, mode] : cases) {
        EXPECT_EQ(qv::session::parse_consent_mode(word), mode) << "[" << word << "]";
    }
}

} // namespace
