// The shell's command dispatcher without the window, end to end: `qv-device --shell` reads
// command calls on its standard input exactly as the page's invoke makes them and prints their
// answers and the shell's events, against the independent fake service in Python.
#include "tests/session/service_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace qv::session::testing;
using nlohmann::json;

namespace {

// The output line as JSON, or null for a line that is not JSON.
json parsed(const std::string& line) { return json::parse(line, nullptr, false); }

// Matches answers by the presence of "ok", which the events matched below do not carry. The id is
// compared as JSON, so the number 1 and the string "1" differ, and nullptr finds answers whose id
// is null. A line that does not parse is no object and never matches.
auto answer_to(json id) {
    return [id = std::move(id)](const std::string& line) {
        auto value = parsed(line);
        return value.is_object() && value.contains("ok") && value["id"] == id;
    };
}

// Compares the whole object: the order of the keys in the line does not matter, but an additional
// field prevents a match.
auto event(std::string name, json payload) {
    return [name = std::move(name), payload = std::move(payload)](const std::string& line) {
        return parsed(line) == json{{"event", name}, {"payload", payload}};
    };
}

// Each test gets its own folder and its own shell process. The folder is declared before the shell
// because members are destroyed in reverse order, so it outlives the process that uses it.
class HeadlessShell : public ::testing::Test {
protected:
    TempFolder folder;
    std::unique_ptr<Child> shell = start_device(folder.path(), {"--shell"});

    // Sends one call and blocks until its answer is printed. The answer is found by id alone, so a
    // test must not use an id twice. Without an answer it returns an object with "missing", which
    // equals no expected answer and shows the id in the failure message.
    json call(std::uint64_t id, const std::string& command, json arguments = json::object()) {
        shell->write_line(json{{"id", id}, {"cmd", command}, {"args", std::move(arguments)}}.dump());
        auto at = shell->wait_for(answer_to(id));
        if (!at) return json{{"missing", id}};
        return parsed(shell->lines()[*at]);
    }

    json start_arguments(std::uint16_t port) const {
        return json{{"url", "ws://127.0.0.1:" + std::to_string(port)},
                    {"invite", "  abc  "},
                    {"root", (folder.path() / "root").string()},
                    {"pin", ""}};
    }
};

TEST_F(HeadlessShell, drives_a_session_from_start_to_stop_with_chat_both_ways) {
    // The service answers the two chat messages the shell sends with chat events of its own.
    json script = {{"after_login",
                    json::array({json{{"wait_frames", 2}},
                                 json{{"send", {{"t", "chat_event"}, {"session", "s1"}, {"kind", "delta"},
                                                {"text", "bonjour"}}}},
                                 json{{"send", {{"t", "chat_sessions"}, {"sessions", json::array()}}}}})}};
    FakeService service(folder.path(), {.script = script});

    EXPECT_EQ(call(1, "is_running"), (json{{"id", 1}, {"ok", true}, {"value", false}}));
    EXPECT_EQ(call(2, "start", start_arguments(service.port())),
              (json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
    // wait_for yields the index of the matching line, so comparing two indexes compares the order
    // of printing, however late the test asks.
    auto connecting = shell->wait_for(event("qavo-status", "connecting"));
    auto online = shell->wait_for(event("qavo-status", "online"));
    ASSERT_TRUE(connecting && online);
    EXPECT_LT(*connecting, *online);
    EXPECT_EQ(call(3, "is_running")["value"], true);
    EXPECT_EQ(call(4, "start", start_arguments(service.port())),
              (json{{"id", 4}, {"ok", false}, {"value", "already running — stop first"}}));

    EXPECT_EQ(call(5, "chat_send", {{"text", "salut"}, {"session", "s1"}})["ok"], true);
    EXPECT_EQ(call(6, "control", {{"msg", {{"t", "chat_list"}}}})["ok"], true);
    // chat_list is the later of the two messages, so once it is recorded the frames can be read.
    // The default passed to value() makes records without a "json" field compare as null instead
    // of throwing.
    ASSERT_TRUE(service.wait_record([](const json& entry) {
        return entry.value("json", json()) == json{{"t", "chat_list"}};
    }));
    std::vector<json> sent;
    for (const auto& frame : service.frames(0)) {
        if (frame["plane"] == 0 && frame["json"].is_object()) sent.push_back(frame["json"]);
    }
    // This has to be an ASSERT: stepping back two from the end below needs at least two elements,
    // and the two login messages must come before them. Taking the last two instead of fixed
    // positions lets other messages stand between login and chat.
    ASSERT_GE(sent.size(), 4u); // hello, proof, then what the shell sent
    EXPECT_EQ(std::vector<json>(sent.end() - 2, sent.end()),
              (std::vector<json>{{{"t", "chat_send"}, {"session", "s1"}, {"text", "salut"}},
                                 {{"t", "chat_list"}}}));
    EXPECT_EQ(sent[0]["invite"], "abc"); // the start's invite, trimmed

    // The page gets the chat line's JSON as text and reads it itself.
    auto delta = shell->wait_for(
        event("qavo-chat", R"({"kind":"delta","session":"s1","t":"event","text":"bonjour"})"));
    ASSERT_TRUE(delta);
    // Both payloads are strings, not objects, so here key order and spacing count. The "t" values
    // also differ from what the service sent: chat_event becomes event and chat_sessions becomes
    // sessions.
    auto sessions = shell->wait_for(event("qavo-chat", R"({"sessions":[],"t":"sessions"})"));
    ASSERT_TRUE(sessions);
    EXPECT_LT(*delta, *sessions); // in the order the service sent them

    EXPECT_EQ(call(7, "stop"), (json{{"id", 7}, {"ok", true}, {"value", nullptr}}));
    auto stopped = shell->wait_for(event("qavo-status", "stopped"));
    ASSERT_TRUE(stopped);
    // The connection ends with a closing handshake, not a dropped socket.
    EXPECT_TRUE(service.wait_record([](const json& entry) {
        // 1000 is the WebSocket status for a normal closure. The defaults of value() let records
        // without these fields pass by as no match.
        return entry.value("event", "") == "closed" && entry.value("code", 0) == 1000;
    }));
    EXPECT_EQ(call(8, "is_running")["value"], false);
    // After the stop a chat command is refused at once with an error answer; it is not kept for a
    // later session.
    EXPECT_EQ(call(9, "chat_list"),
              (json{{"id", 9}, {"ok", false}, {"value", "not connected to the server"}}));

    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
}

TEST_F(HeadlessShell, answers_every_line_once_and_refuses_what_is_not_a_call) {
    // The cases cover a name in the wrong case ("Stop", although "stop" exists), an argument of
    // the wrong type, an unknown argument that is ignored, and a required one left out. The string
    // id "x" must come back as a string.
    const std::pair<std::string, json> cases[] = {
        {R"({"id":1,"cmd":"Stop"})", {{"id", 1}, {"ok", false}, {"value", "Command Stop not found"}}},
        {R"({"id":"x","cmd":"set_keep_running","args":{"on":1}})",
         {{"id", "x"}, {"ok", false}, {"value", "invalid args `on` for command `set_keep_running`: invalid type: integer `1`, expected a boolean"}}},
        {R"({"id":2,"cmd":"set_keep_running","args":{"on":true,"extra":[1]}})",
         {{"id", 2}, {"ok", true}, {"value", nullptr}}},
        {R"({"id":3,"cmd":"start","args":{}})",
         {{"id", 3}, {"ok", false},
          {"value", "invalid args `url` for command `start`: command start missing required key url"}}},
    };
    for (const auto& [line, want] : cases) {
        shell->write_line(line);
        auto at = shell->wait_for(answer_to(want["id"]));
        ASSERT_TRUE(at) << line;
        EXPECT_EQ(parsed(shell->lines()[*at]), want) << line;
    }
    // The next two lines are both answered with a null id, so position has to tell them apart: the
    // first search starts after the lines printed so far, the second just behind the first hit.
    const auto before = shell->lines().size();
    shell->write_line("not json");
    // Valid JSON, but without a command it is no call. Its answer carries a null id, not 4.
    shell->write_line(R"({"id":4})");
    auto first = shell->wait_for(answer_to(nullptr), before);
    ASSERT_TRUE(first);
    EXPECT_TRUE(parsed(shell->lines()[*first])["value"].get<std::string>().starts_with("not JSON: "));
    auto second = shell->wait_for(answer_to(nullptr), *first + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(parsed(shell->lines()[*second])["value"], "a call is {\"id\":…,\"cmd\":…,\"args\":{…}}");

    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
    // Every call answered exactly once, the stop on exit included.
    std::map<std::string, int> answers;
    for (const auto& line : shell->lines()) {
        auto value = parsed(line);
        // dump() keeps the type of the id in the key: the number 1 is counted under 1, the string
        // x under "x" with its quotes. The count is taken after the exit, when the answer with the
        // id "stop" has been printed as well.
        if (value.is_object() && value.contains("ok")) ++answers[value["id"].dump()];
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{
                           {"1", 1}, {"\"x\"", 1}, {"2", 1}, {"3", 1}, {"null", 2}, {"\"stop\"", 1}}));
}

TEST_F(HeadlessShell, the_end_of_the_input_answers_the_calls_stops_the_session_and_exits) {
    FakeService service(folder.path(), {});
    EXPECT_EQ(call(1, "start", start_arguments(service.port())),
              (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(shell->wait_for(event("qavo-status", "online")));
    // Written directly and not through call(), which would wait for the answer. The input is
    // closed while the call may still be pending, and it must be answered all the same.
    shell->write_line(R"({"id":2,"cmd":"is_running","args":{}})");
    shell->close_input();

    EXPECT_EQ(shell->wait_exit(), 0);
    const auto lines = shell->lines();
    // Without a match this gives lines.size(), which is why each index is checked against the size
    // before it is used or compared.
    auto index_of = [&](const std::function<bool(const std::string&)>& match) {
        return std::find_if(lines.begin(), lines.end(), match) - lines.begin();
    };
    const auto answer = index_of(answer_to(2));
    const auto stopped = index_of(event("qavo-status", "stopped"));
    ASSERT_LT(answer, std::ssize(lines));
    EXPECT_EQ(parsed(lines[answer]), (json{{"id", 2}, {"ok", true}, {"value", true}}));
    ASSERT_LT(stopped, std::ssize(lines)) << "the session was not stopped";
    // The call answers true, so it was handled while the session still ran; the stop comes after
    // the pending input, not before it.
    EXPECT_LT(answer, stopped);
}

TEST(HeadlessDevice, help_lists_every_option_and_exits_0) {
    TempFolder folder;
    for (const std::string flag : {"--help", "-h"}) {
        auto device = start_device(folder.path(), {flag});
        EXPECT_EQ(device->wait_exit(), 0) << flag;
        std::string text;
        // The newline put after each line keeps an option name from being found across two lines.
        for (const auto& line : device->lines()) text += line + "\n";
        for (const char* option : {"--url", "--invite", "--root", "--pin", "--profile", "--wait",
                                   "--consent", "--shell", "--folders", "--release-key",
                                   "--test-tools", "--ping-ms", "--silence-ms", "--probe-ms",
                                   "--step-ms", "--consent-ms", "--help"}) {
            EXPECT_NE(text.find(option), std::string::npos) << flag << " omits " << option;
        }
    }
}

} // namespace
