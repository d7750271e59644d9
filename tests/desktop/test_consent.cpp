/*
 * Runs the consent commands the way a page would and checks what comes out at both ends: the event
 * the window receives and the answer the waiting tool call receives. A question goes in through
 * the channel held by the state's consent object, the forwarder gives it a number and emits it,
 * and consent_reply sends the decision back by that number. Forwarding must be started before a
 * question is asked, because ask() expects a channel to be there. The remaining tests need neither
 * runtime nor forwarder: they send mode words, switches and project folders as commands and read
 * the stored values back.
 */
#include "runtime/runtime.hpp"
#include "core/tools/project_folders.hpp"
#include "desktop/app_state.hpp"
#include "desktop/consent_forwarder.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using qv::desktop::CommandContext;
using qv::test::call_now;

namespace {

using namespace std::chrono_literals;

// Asks the owner as a tool call would; the receiver is where the answer arrives.
qv::runtime::OneShotReceiver<bool> ask(qv::desktop::AppState& state, std::string tool,
                                       std::string summary) {
    // The reply half travels inside the request while the receiving half stays with the test, so
    // the test stands where the tool call would.
    auto [reply, answer] = qv::runtime::make_oneshot<bool>();
    auto channel = state.consent()->channel();
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. The if below therefore has to guard the dereference itself.
    EXPECT_TRUE(channel.has_value());
    if (channel) {
        EXPECT_TRUE(channel->send(qv::session::ConsentRequest{std::move(tool), std::move(summary),
                                                              std::move(reply)}));
    }
    // The move is needed: a structured binding is not a local variable the compiler moves from on
    // return by itself.
    return std::move(answer);
}

// Polls up to 3000 times with 10 ms between tries, about 30 seconds at least before giving up.
// Nullopt means that no decision came, which is different from false, a decision to refuse.
std::optional<bool> wait_for_answer(const qv::runtime::OneShotReceiver<bool>& answer) {
    for (int i = 0; i < 3000; ++i) {
        auto taken = answer.try_receive();
        if (taken) return *taken;
        // Only an empty slot is worth waiting on; with another error the loop ends at once instead
        // of running out the full time.
        if (taken.error() != qv::runtime::ChannelError::empty) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The summary comes before the tool here, the reverse of ask(): ask(state, "exec", "ls -la") is
// matched by consent_event(1, "ls -la", "exec").
nlohmann::json consent_event(std::uint64_t id, const char* summary, const char* tool) {
    return {{"id", id}, {"summary", summary}, {"tool", tool}};
}

} // namespace

TEST(Consent, questions_are_numbered_from_one_and_answers_reach_the_waiting_call) {
    // Declared first so that it is destroyed last, after the recorder, the state and the context.
    qv::runtime::Runtime runtime;
    qv::test::EventRecorder window;
    auto state = std::make_shared<qv::desktop::AppState>();
    CommandContext context{state, nullptr};
    qv::desktop::start_consent_forwarding(state);

    // Waiting for each event before asking again fixes the numbering: "ls -la" already has number
    // 1 when "notes.txt" is sent.
    auto first = ask(*state, "exec", "ls -la");
    ASSERT_TRUE(window.wait_for_event("qavo-consent", consent_event(1, "ls -la", "exec")));
    auto second = ask(*state, "fs_write", "notes.txt");
    ASSERT_TRUE(window.wait_for_event("qavo-consent", consent_event(2, "notes.txt", "fs_write")));
    EXPECT_EQ(state->pending_consents().size(), 2u);

    // Answered in reverse order and with different decisions, so a reply matched by arrival
    // instead of by number would give the wrong value to both receivers.
    EXPECT_TRUE(call_now(context, "consent_reply", {{"id", 2}, {"allow", false}})->ok);
    EXPECT_TRUE(call_now(context, "consent_reply", {{"id", 1}, {"allow", true}})->ok);
    EXPECT_EQ(wait_for_answer(first), true);
    EXPECT_EQ(wait_for_answer(second), false);
    EXPECT_EQ(state->pending_consents().size(), 0u);

    // A second answer, or one for a number never asked, does nothing.
    auto again = call_now(context, "consent_reply", {{"id", 1}, {"allow", false}});
    ASSERT_TRUE(again && again->ok);
    EXPECT_TRUE(again->value.is_null());
    EXPECT_TRUE(call_now(context, "consent_reply", {{"id", 99}, {"allow", true}})->ok);

    // The table is empty again, yet the next number is 3: numbers of answered questions are not
    // handed out a second time.
    auto third = ask(*state, "exec", "make");
    EXPECT_TRUE(window.wait_for_event("qavo-consent", consent_event(3, "make", "exec")));
    state->consent()->replace_channel(std::nullopt);
}

TEST(Consent, a_question_whose_wait_has_passed_leaves_the_table_and_a_late_answer_is_dropped) {
    qv::runtime::Runtime runtime;
    qv::test::EventRecorder window;
    // The policy is built here so that its wait can be 50 ms; the other tests take the state's
    // default one.
    auto policy = std::make_shared<qv::session::ConsentPolicy>(qv::session::ConsentMode::exec_asks, 50ms);
    auto state = std::make_shared<qv::desktop::AppState>(policy);
    CommandContext context{state, nullptr};
    qv::desktop::start_consent_forwarding(state);

    // Held in an optional so that the receiver can be destroyed at a chosen moment, in the middle
    // of the test.
    std::optional<qv::runtime::OneShotReceiver<bool>> answer(ask(*state, "exec", "sleep 1"));
    ASSERT_TRUE(window.wait_for_event("qavo-consent", consent_event(1, "sleep 1", "exec")));
    // The tool call gives up: its side of the slot goes away.
    answer.reset();
    // No call from the test removes the entry, so the table is polled until number 1 is gone, for
    // about 30 seconds at most.
    bool removed = false;
    for (int i = 0; i < 3000 && !removed; ++i) {
        removed = !state->pending_consents().contains(1);
        if (!removed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(removed);
    auto late = call_now(context, "consent_reply", {{"id", 1}, {"allow", true}});
    ASSERT_TRUE(late && late->ok);
    state->consent()->replace_channel(std::nullopt);
}

TEST(Consent, set_consent_reads_the_mode_words_and_refuses_others_as_sent) {
    auto state = std::make_shared<qv::desktop::AppState>();
    CommandContext context{state, nullptr};
    using Mode = qv::session::ConsentMode;
    // Case and surrounding blanks do not matter, and each mode has more than one word. From the
    // third row on, every row expects another mode than the row before it, so a word that is
    // accepted but not stored is noticed.
    const std::vector<std::pair<std::string, Mode>> words = {
        {" EXEC ", Mode::exec_asks},     {"ask-exec", Mode::exec_asks},
        {"All", Mode::exec_and_write_ask}, {"SKIP", Mode::nothing_asks},
        {"ask-all", Mode::exec_and_write_ask}, {"off", Mode::nothing_asks},
        {"exec", Mode::exec_asks},        {"", Mode::nothing_asks},
        {"exec", Mode::exec_asks},        {" \t", Mode::nothing_asks},
    };
    for (const auto& [word, mode] : words) {
        auto answer = call_now(context, "set_consent", {{"mode", word}});
        ASSERT_TRUE(answer && answer->ok) << word;
        EXPECT_EQ(state->consent()->mode(), mode) << word;
    }
    // The last row left nothing_asks behind. Starting from another mode shows that a refused word
    // changes nothing, instead of falling back to that one.
    state->consent()->set_mode(Mode::exec_asks);
    auto refused = call_now(context, "set_consent", {{"mode", " ask "}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    // The word is quoted untrimmed: the text's own space plus the one in " ask " make two after
    // "mode", and one stays at the end.
    EXPECT_EQ(refused->value, "unknown permission mode  ask ");
    EXPECT_EQ(state->consent()->mode(), Mode::exec_asks);
}

TEST(Consent, the_switch_commands_store_their_flags) {
    auto state = std::make_shared<qv::desktop::AppState>();
    CommandContext context{state, nullptr};
    EXPECT_FALSE(state->consent()->deny());
    ASSERT_TRUE(call_now(context, "set_consent_deny", {{"on", true}})->ok);
    EXPECT_TRUE(state->consent()->deny());
    ASSERT_TRUE(call_now(context, "set_keep_running", {{"on", true}})->ok);
    EXPECT_TRUE(state->keep_running());
    // Switched off again as well, which shows that the flag's value is stored and not merely the
    // fact that the command was called.
    ASSERT_TRUE(call_now(context, "set_keep_running", {{"on", false}})->ok);
    EXPECT_FALSE(state->keep_running());
}

TEST(Consent, set_folders_replaces_the_project_folders) {
    auto state = std::make_shared<qv::desktop::AppState>();
    CommandContext context{state, nullptr};
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qv-folders-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    // A folder that does not exist does not make the command fail; it is left out, so two paths
    // sent give one project folder.
    ASSERT_TRUE(call_now(context, "set_folders", {{"folders", {folder, folder + "/missing"}}})->ok);
    EXPECT_EQ(qv::tools::project_folders().size(), 1u);
    // The added "/." spells the same folder differently and must still match the listed one.
    auto checked = qv::tools::check_project_folder(folder + "/.");
    ASSERT_TRUE(checked) << checked.error().message();
    // The parent of a project folder is not covered by it.
    auto sub = qv::tools::check_project_folder("/tmp");
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message(),
              "the folder /tmp is not one of this computer's project folders (add it in the app)");
    // This path was sent too but not kept; the check reports that it does not exist, not that it
    // is unlisted.
    EXPECT_EQ(qv::tools::check_project_folder(folder + "/missing").error().message(),
              "the folder " + folder + "/missing does not exist on this computer");

    // An empty list permits no folder at all, not every folder. The list is read without any state
    // object, so clearing it also keeps this folder from reaching later tests.
    ASSERT_TRUE(call_now(context, "set_folders", {{"folders", nlohmann::json::array()}})->ok);
    EXPECT_TRUE(qv::tools::project_folders().empty());
    EXPECT_FALSE(qv::tools::check_project_folder(folder));
    std::filesystem::remove(folder);
}
