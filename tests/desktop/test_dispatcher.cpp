/*
 * Checks the layer between a page's call and a command's body: finding the command by name,
 * reading its arguments, running it and answering. Refusals are compared with their full text
 * wherever that text is fixed, since it is what the page receives. Most tests go through call_now
 * with a new state; one builds its own asynchronous row and holds the runtime back to see when
 * answers arrive, and one goes through dispatch and the installed context. The Reply object is
 * tested by itself as well, because it is what turns several answers, or none, into exactly one.
 */
#include "runtime/runtime.hpp"
#include "desktop/app_state.hpp"
#include "desktop/command_table.hpp"
#include "desktop/dispatcher.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

using qv::desktop::CommandContext;
using qv::test::call_now;

namespace {

// Each call makes a new state, so switches set in one test do not reach another that uses this
// helper.
CommandContext fresh_context() {
    return CommandContext{std::make_shared<qv::desktop::AppState>(), nullptr};
}

// Turns every outcome into one string, so a failed comparison shows what happened instead. The
// forms in angle brackets keep a resolved value from passing for a rejection text. A rejection
// must hold a string, or get throws.
std::string rejection(const std::optional<qv::desktop::Answer>& answer) {
    if (!answer) return "<no answer>";
    if (answer->ok) return "<resolved " + answer->value.dump() + ">";
    return answer->value.get<std::string>();
}

} // namespace

TEST(Dispatcher, refuses_arguments_with_the_exact_texts) {
    const auto context = fresh_context();
    struct Case {
        std::string command;
        nlohmann::json arguments;
        std::string text;
    };
    // The text names the argument, the command, what was found and what was expected. A float is
    // refused even when it is whole, and 1e3 is shown as 1000.0. A negative number has the right
    // type but a wrong value, and is worded that way. Arguments sent as an array count as a
    // missing key, and a bad element inside a list is reported under the name of the list.
    const std::vector<Case> cases = {
        {"set_hooks", {{"on", 1}},
         "invalid args `on` for command `set_hooks`: invalid type: integer `1`, expected a boolean"},
        {"set_hooks", {{"on", "true"}},
         "invalid args `on` for command `set_hooks`: invalid type: string \"true\", expected a boolean"},
        {"set_hooks", nlohmann::json::object(),
         "invalid args `on` for command `set_hooks`: command set_hooks missing required key on"},
        {"set_hooks", nlohmann::json::array({true}),
         "invalid args `on` for command `set_hooks`: command set_hooks missing required key on"},
        {"set_hooks", {{"on", nullptr}},
         "invalid args `on` for command `set_hooks`: invalid type: null, expected a boolean"},
        {"consent_reply", {{"id", 1.0}, {"allow", true}},
         "invalid args `id` for command `consent_reply`: invalid type: floating point `1.0`, expected u64"},
        {"consent_reply", {{"id", 1e3}, {"allow", true}},
         "invalid args `id` for command `consent_reply`: invalid type: floating point `1000.0`, expected u64"},
        {"consent_reply", {{"id", -1}, {"allow", true}},
         "invalid args `id` for command `consent_reply`: invalid value: integer `-1`, expected u64"},
        {"chat_send", {{"text", nullptr}},
         "invalid args `text` for command `chat_send`: invalid type: null, expected a string"},
        {"set_folders", {{"folders", {"a", 1}}},
         "invalid args `folders` for command `set_folders`: invalid type: integer `1`, expected a string"},
        {"start", {{"url", "ws://127.0.0.1:1"}, {"root", ""}, {"pin", ""}},
         "invalid args `invite` for command `start`: command start missing required key invite"},
        {"control", nlohmann::json::object(),
         "invalid args `msg` for command `control`: command control missing required key msg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection(call_now(context, c.command, c.arguments)), c.text) << c.arguments.dump();
    }
}

TEST(Dispatcher, a_count_of_two_to_the_64_is_refused_and_the_largest_count_accepted) {
    const auto context = fresh_context();
    // 2 to the 64 does not fit an unsigned 64-bit integer, so the JSON parser stores it as a
    // floating point number, and the refusal speaks of that type.
    auto too_large = nlohmann::json::parse(R"({"id": 18446744073709551616, "allow": true})");
    const std::string text = rejection(call_now(context, "consent_reply", too_large));
    // Only the beginning and the end are compared, which leaves open how the large number itself
    // is printed.
    EXPECT_TRUE(text.starts_with("invalid args `id` for command `consent_reply`: invalid type: floating point"))
        << text;
    EXPECT_TRUE(text.ends_with(", expected u64")) << text;

    // One less is the largest value that fits. No question has that number, so the reply does
    // nothing and answers null.
    auto largest = nlohmann::json::parse(R"({"id": 18446744073709551615, "allow": true})");
    auto answer = call_now(context, "consent_reply", largest);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_TRUE(answer->value.is_null());
}

TEST(Dispatcher, only_the_first_refusal_is_reported_and_the_body_does_not_run) {
    const auto context = fresh_context();
    // Both arguments are wrong, and only the text for the id comes back.
    EXPECT_EQ(rejection(call_now(context, "consent_reply", {{"id", "x"}, {"allow", "y"}})),
              "invalid args `id` for command `consent_reply`: invalid type: string \"x\", expected u64");
    // A refused flag leaves the switch as it was.
    ASSERT_TRUE(call_now(context, "set_keep_running", {{"on", true}})->ok);
    // The switch was turned on first because a 0 read as false would turn it off, and the next
    // check would see that.
    EXPECT_FALSE(call_now(context, "set_keep_running", {{"on", 0}})->ok);
    EXPECT_TRUE(context.state->keep_running());
}

TEST(Dispatcher, names_match_exactly_and_unknown_names_are_not_found) {
    const auto context = fresh_context();
    // These miss a real name by little: by case, by a blank, or by one letter, as "list_dirs" does
    // for "list_dir". The lookup neither trims nor folds case.
    for (std::string name : {"Stop", "stop ", " stop", "set_writes_in_folders", "", "STOP",
                             "list_dirs", "Quit_app"}) {
        EXPECT_EQ(rejection(call_now(context, name, nlohmann::json::object())),
                  "Command " + name + " not found");
        // is_command has to agree with what a call does, so both are asked about the same names.
        EXPECT_FALSE(qv::desktop::is_command(name)) << name;
    }
    // Only the table is asked here. Calling these would run them, quit_app among them.
    for (std::string name : {"start", "stop", "pause", "resume", "is_running", "network_back",
                             "consent_reply", "set_consent", "set_consent_deny", "set_keep_running",
                             "set_writes_in_folder", "set_network", "set_hooks", "set_folders",
                             "control", "chat_send", "chat_stop", "chat_list", "chat_history",
                             "set_member_name", "open_url", "open_in_editor", "notify",
                             "clipboard_code", "quit_app", "run_shell", "seats", "installer_code",
                             "verify_download", "apply_update", "list_dir", "read_text",
                             "find_file", "new_worktree", "undo_change"}) {
        EXPECT_TRUE(qv::desktop::is_command(name)) << name;
    }
}

TEST(Dispatcher, extra_keys_are_ignored_and_null_optional_arguments_mean_absent) {
    const auto context = fresh_context();
    auto stopped = call_now(context, "stop", {{"x", 1}});
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->ok);
    EXPECT_TRUE(stopped->value.is_null());
    // Without a session the body runs and reports that, so the arguments were accepted.
    for (auto arguments : {nlohmann::json{{"text", "hi"}},
                           nlohmann::json{{"text", "hi"}, {"session", nullptr}, {"model", nullptr}},
                           nlohmann::json{{"text", ""}, {"effort", "high"}, {"extra", {1, 2}}}}) {
        EXPECT_EQ(rejection(call_now(context, "chat_send", arguments)), "not connected to the server")
            << arguments.dump();
    }
    // Null in place of the argument object is accepted for a command that takes no arguments.
    auto running = call_now(context, "is_running", nullptr);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->value, false);
}

TEST(Dispatcher, an_asynchronous_command_answers_from_its_task_after_the_call_returned) {
    qv::runtime::Runtime runtime;
    const auto context = fresh_context();
    // Hold the runtime thread so that nothing of the task can run before the call returns.
    std::promise<void> release;
    // Shared so that the posted handler can hold its own copy and wait on it through a const call.
    auto released = release.get_future().share();
    boost::asio::post(runtime.executor(), [released] { released.wait(); });

    // This row is in no table; it is handed to invoke_row directly, so the test controls its one
    // argument and its body.
    auto row = qv::desktop::async_command(
        "probe", std::tuple{qv::desktop::args::Text{"command"}},
        [](CommandContext, std::string command) -> boost::asio::awaitable<qv::desktop::CommandResult> {
            co_return nlohmann::json(command);
        });
    qv::test::Answers answers;
    auto refused = answers.reply();
    auto accepted = answers.reply();
    {
        qv::desktop::Reply refused_reply(std::move(refused));
        // The refused call is made with an empty object, so its argument is missing. The block
        // ends the life of this Reply while the runtime is still held, and the refusal must reach
        // the page all the same.
        qv::desktop::invoke_row(row, context, "probe", nlohmann::json::object(), refused_reply);
    }
    qv::desktop::invoke_row(row, context, "probe", {{"command", "ls"}}, accepted);
    // Neither call has an answer yet, not even the refused one: for an asynchronous row the
    // refusal is delivered from the runtime as well.
    EXPECT_FALSE(answers.answer(0).has_value());
    EXPECT_FALSE(answers.answer(1).has_value());
    // Lets the runtime thread go on; both answers can arrive only from here on.
    release.set_value();

    auto first = answers.wait(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->ok);
    EXPECT_EQ(first->value, "invalid args `command` for command `probe`: command probe missing required key command");
    auto second = answers.wait(1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ok);
    EXPECT_EQ(second->value, "ls");
    // Two calls and two answers: the Reply destroyed early did not add a rejection of its own.
    EXPECT_EQ(answers.extra_answers(), 0);
}

TEST(Dispatcher, every_call_is_answered_once_and_a_dropped_reply_rejects) {
    qv::test::Answers answers;
    {
        // Only the first of the three answers gets through. The other two are swallowed by the
        // Reply, as the count of extra answers stays at zero, and its destruction at the end of
        // the block adds nothing either.
        auto reply = answers.reply();
        reply.resolve(1);
        reply.resolve(2);
        reply.reject("late");
    }
    EXPECT_EQ(answers.answer(0)->value, 1);
    EXPECT_EQ(answers.extra_answers(), 0);
    { auto forgotten = answers.reply(); }
    // This Reply was destroyed without being used, and that alone rejects the call, so the page is
    // not left waiting.
    auto dropped = answers.answer(1);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->ok);
    EXPECT_EQ(dropped->value, "the command ended without an answer");
}

TEST(Dispatcher, the_installed_context_serves_calls_without_one) {
    auto state = std::make_shared<qv::desktop::AppState>();
    qv::desktop::install_command_context(CommandContext{state, nullptr});
    std::optional<qv::desktop::Answer> caught;
    // The callback writes to a local variable, and the result is read right after the call. This
    // works because set_keep_running answers before dispatch returns; an asynchronous command
    // would need a wait here.
    qv::desktop::dispatch("set_keep_running", {{"on", true}},
                          qv::desktop::Reply([&](qv::desktop::Answer answer) { caught = answer; }));
    ASSERT_TRUE(caught);
    EXPECT_TRUE(caught->ok);
    EXPECT_TRUE(state->keep_running());
    // The installed context outlasts the test, so an empty one is put in its place; otherwise
    // later calls to dispatch would still reach this state.
    qv::desktop::install_command_context({});
}

// The shell's own commands that a page could name (dialogs, windows, the application) are no
// commands of the program: the page's only door refuses them like any unknown name, so the page
// cannot open a dialog or close, hide or move the window that way.
TEST(Dispatcher, the_shells_own_dialog_and_window_commands_are_not_found) {
    const auto context = fresh_context();
    for (std::string name : {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
                             "plugin:window|close", "plugin:window|hide", "plugin:window|set_size",
                             "plugin:webview|create_webview", "plugin:app|exit", "plugin:event|listen",
                             "plugin:app|version"}) {
        // The same text as for a misspelt name: the "plugin:" prefix gets no handling of its own,
        // and the page cannot tell such a command from one that does not exist.
        EXPECT_EQ(rejection(call_now(context, name, nlohmann::json::object())),
                  "Command " + name + " not found");
    }
}
