// The serving loop end to end: qv-device (the session as the shell runs it, with a small test
// tool set) against the independent fake service in Python, which sends the server's
// messages and requests and records every frame the device sends back.
#include "protocol/identity.hpp"
#include "tests/session/service_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>

using namespace qv::session::testing;
using nlohmann::json;

namespace {

// The exit code matters as much as the stop: each test that ends here also checks that the device
// leaves with 0 on SIGTERM.
void stop_device(Child& device) {
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait_exit(), 0);
}

// Builds the script of one session that lets the device log in and then runs the steps in `after`.
// It can be a whole script or one entry of a "sessions" array, which gives each successive
// connection its own steps.
json accepting(json after, std::string end = "hold") {
    return json{{"after_login", std::move(after)}, {"end", std::move(end)}};
}

// The id is chosen by the test and comes back in the answer, which is how answers are matched to
// calls when they arrive out of order.
json call(std::uint64_t id, const std::string& tool, json arguments = json::object()) {
    return json{{"request", {{"id", id}, {"method", "tools/call"},
                             {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}}};
}

// A request without "params", for methods such as initialize and cancel.
json method(std::uint64_t id, const std::string& name) {
    return json{{"request", {{"id", id}, {"method", name}}}};
}

// Spells out raw frame bytes for a "raw" step, two digits each, so "{" becomes "7b".
std::string hex(const std::string& bytes) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char pair[3];
    // The bytes are read as unsigned: a negative char would be widened with its sign and print as
    // "ffffffe2" instead of "e2".
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// The count runs over the whole session and does not start again at each step: the cancel test
// waits for 1, 2, 4 and 5 as its answers add up.
json wait_frames(int count) { return json{{"wait_frames", count}, {"timeout", 60}}; }

// The device's answers on plane 1, in the order they arrived.
std::vector<json> answers(const FakeService& service, int conn = 0) {
    std::vector<json> out;
    for (auto& frame : service.frames(conn)) {
        // The default of -1 passes over records that carry no plane, so that they are neither
        // mistaken for answers nor cause an exception.
        if (frame.value("plane", -1) == 1) out.push_back(frame["json"]);
    }
    return out;
}

class ServingLoop : public ::testing::Test {
protected:
    TempFolder folder;

    // The tests call this as this->device(...), because their local variable `device` already
    // hides the member's name inside its own initializer.
    std::unique_ptr<Child> device(const FakeService& service, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--url", "ws://127.0.0.1:" + std::to_string(service.port()),
                                              "--root", (folder.path() / "root").string(), "--test-tools"};
        // Options of the single test come after the common ones.
        arguments.insert(arguments.end(), more.begin(), more.end());
        return start_device(folder.path(), arguments);
    }
};

// Each wait fixes the order of what follows. Call 5 fails while 7 and 3 sleep (1 answer),
// initialize is answered beside them (2), cancel 11 ends both sleeps (4), cancel 12 finds nothing
// to stop, and the unknown method 13 is answered last (5).
TEST_F(ServingLoop, cancel_answers_the_requests_in_flight_in_ascending_order_and_nothing_later) {
    json steps = json::array({
        call(7, "sleep", {{"ms", 6000}}), call(3, "sleep", {{"ms", 6000}}),
        call(5, "fail"), wait_frames(1),
        method(9, "initialize"), wait_frames(2),
        method(11, "cancel"), wait_frames(4),
        method(12, "cancel"),
        method(13, "connections"), wait_frames(5),
        // Long enough for the stopped sleeps to have ended, had they not been stopped.
        json{{"sleep", 7}},
        json{{"close", 1000}},
    });
    // The second session is there for the reconnect that follows the close of the first.
    FakeService service(folder.path(), {.script = {{"sessions", json::array({accepting(steps), accepting({})})}}});
    auto device = this->device(service);
    // The first session is over at this point, so its list of answers can no longer grow.
    ASSERT_TRUE(device->wait_for(starts("status:offline|")));
    auto got = answers(service);
    // Exactly five: neither cancel is answered itself, and no stopped sleep answers a second time.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (json{{"id", 5}, {"error", {{"code", -1}, {"message", "the tool failed on purpose"}}}}));
    EXPECT_EQ(got[1]["id"], 9);
    EXPECT_EQ(got[1]["result"]["name"], "qavo-device");
    // Call 7 was sent before call 3, yet 3 is answered first, so the order comes from the ids and
    // not from arrival.
    EXPECT_EQ(got[2], (json{{"id", 3}, {"error", {{"code", -2}, {"message", "stopped by the user"}}}}));
    EXPECT_EQ(got[3], (json{{"id", 7}, {"error", {{"code", -2}, {"message", "stopped by the user"}}}}));
    EXPECT_EQ(got[4], (json{{"id", 13}, {"error", {{"code", -1}, {"message", "unknown method: connections"}}}}));
    auto lines = device->lines();
    // A cancel has no answer of its own, so the device's log line is the evidence that it was
    // received.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "device: <- cancel (id 11)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "device: <- tools/call (id 7)"), lines.end());
    // The failed call, initialize and the unknown method were answered; the stopped ones not.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "status:offline|session ended (served 3); reconnecting"), lines.end());
    stop_device(*device);
}

TEST_F(ServingLoop, two_hundred_slow_requests_do_not_hold_up_initialize) {
    json steps = json::array();
    // Each sleep lasts two minutes, so requests served one after another would keep initialize
    // waiting for more than six hours.
    for (std::uint64_t id = 1; id <= 200; ++id) steps.push_back(call(id, "sleep", {{"ms", 120000}}));
    steps.push_back(method(1000, "initialize"));
    // Cancel is held back until initialize has been answered. Sent earlier, it would free the
    // sleeps and the test would prove nothing.
    steps.push_back(wait_frames(1));
    steps.push_back(method(1001, "cancel"));
    steps.push_back(wait_frames(201));
    FakeService service(folder.path(), {.script = accepting(steps)});
    auto device = this->device(service);
    // The answers' frame numbers start at 2, so the last of 201 answers is frame 202.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return entry.value("frame", -1) == 202; }));
    auto got = answers(service);
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(got[0]["id"], 1000);
    // Slot 0 holds the answer to initialize, so the answer to sleep `id` sits at index `id`
    // exactly when the cancelled ones come in ascending order.
    for (std::uint64_t id = 1; id <= 200; ++id) {
        EXPECT_EQ(got[id]["id"], id);
        EXPECT_EQ(got[id]["error"]["code"], -2);
    }
    stop_device(*device);
}

TEST_F(ServingLoop, control_plane_messages_become_lines_in_order_and_bad_ones_none) {
    const json summary = {{"requests", 1}, {"input", 2}, {"cache_write", 3}, {"cache_read", 4},
                          {"output", 5}, {"compactions", 6}, {"cost_usd", 0.25}};
    // Eight messages lead to six lines: the chat event with trailing text and the unknown "echo"
    // give none. The raw step starts with the plane byte, 00 here. The last message is sent
    // compressed and must still give an ordinary line.
    json steps = json::array({
        json{{"send", {{"t", "usage"}, {"today", summary}, {"week", summary}, {"month", summary}}}},
        // A chat event with something after it: the reader refuses it, so no line.
        json{{"raw", "00" + hex(R"({"t":"chat_event","session":"s","kind":"k","text":"late"} x)")}},
        json{{"send", {{"t", "endpoint"}, {"url", "wss://hub.example/d"}}}},
        json{{"send", {{"t", "echo"}, {"text", "ignored"}}}},
        json{{"send", {{"t", "policy"}, {"network", false}}}},
        json{{"send", {{"t", "chat_search_hits"}, {"q", "x"}, {"hits", json::array()}}}},
        json{{"send", {{"t", "error"}, {"message", "slow down"}}}},
        json{{"send", {{"t", "chat_event"}, {"session", "s"}, {"kind", "k"}, {"text", "t"}}}, {"compress", true}},
    });
    FakeService service(folder.path(), {.script = accepting(steps)});
    auto device = this->device(service);
    auto first = device->wait_for(starts("usage:"));
    ASSERT_TRUE(first);
    // This prefix matches the last message alone, since the line for the search hits starts with
    // "chat:{\"hits\"". Once it is there, the lines of all earlier messages are there too.
    ASSERT_TRUE(device->wait_for(starts("chat:{\"kind\"")));
    auto lines = device->lines();
    // Everything from the usage line to the end is taken, so an extra line between the expected
    // ones changes the count and fails the test.
    std::vector<std::string> got(lines.begin() + static_cast<long>(*first), lines.end());
    ASSERT_EQ(got.size(), 6u);
    // The message had none of these three fields, so the line shows what the device fills in for
    // absent ones. Keys come in alphabetical order.
    EXPECT_TRUE(got[0].starts_with("usage:{\"auto_renew\":null,\"budget_usd\":null,\"cloud\":false,"));
    EXPECT_EQ(got[1], "endpoint:{\"pin\":null,\"url\":\"wss://hub.example/d\"}");
    EXPECT_EQ(got[2], "policy:{\"network\":false}");
    EXPECT_EQ(got[3], "chat:{\"hits\":[],\"q\":\"x\",\"t\":\"chat_search_hits\"}");
    EXPECT_EQ(got[4], "server: slow down");
    // The event's type is shortened from "chat_event" to "event", whereas the search hits above
    // keep their full type.
    EXPECT_EQ(got[5], "chat:{\"kind\":\"k\",\"session\":\"s\",\"t\":\"event\",\"text\":\"t\"}");
    stop_device(*device);
}

// A release key for tests only; its seed is public.
const qv::protocol::DeviceKey& test_release_key() {
    // Made once on first use and kept until the program ends, so the returned reference stays
    // valid and every signature comes from the same key.
    static const qv::protocol::DeviceKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        // Gives 2, 5, 8 and so on up to 95 for the last index, 31, so no value overflows a byte.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 2);
        return qv::protocol::device_key_from_seed(seed);
    }();
    return key;
}

TEST_F(ServingLoop, release_notices_are_verified_with_the_release_key) {
    const std::string newer = R"({"version":"0.2.0","protocol":2,"artifacts":[]})";
    const std::string older = R"({"version":"0.1.2","protocol":2,"artifacts":[]})";
    const auto sign = [](const std::string& text) { return qv::protocol::sign_base64(test_release_key(), text); };
    // The first notice is properly signed but older than the device, the second is signed over a
    // text with one more newline, and the third is good with white space around its signature. So
    // the signature covers the manifest's exact bytes, while blanks around the signature itself
    // are tolerated.
    json steps = json::array({
        json{{"send", {{"t", "release"}, {"manifest", older}, {"signature", sign(older)}}}},
        json{{"send", {{"t", "release"}, {"manifest", newer}, {"signature", sign(newer + "\n")}}}},
        json{{"send", {{"t", "release"}, {"manifest", newer}, {"signature", " " + sign(newer) + "\n"}}}},
    });
    {
        FakeService service(folder.path(), {.script = accepting(steps)});
        auto device = this->device(service, {"--release-key", qv::protocol::public_key_base64(test_release_key())});
        auto ignored = device->wait_for(starts("update: notice ignored: "));
        ASSERT_TRUE(ignored);
        EXPECT_EQ(device->lines()[*ignored], "update: notice ignored: release signature does not verify");
        // The brace in the prefix keeps the "update: notice ignored" line from matching.
        auto update = device->wait_for(starts("update:{"));
        ASSERT_TRUE(update);
        // "artifact" is null because the manifest lists none, and "notes" because it has no such
        // field. "current" is the device's own version, which makes 0.1.2 an older one.
        EXPECT_EQ(device->lines()[*update],
                  R"(update:{"artifact":null,"current":"0.1.38","notes":null,"platform":"linux-x86_64","version":"0.2.0"})");
        // The older notice, first of the three, gave no line at all.
        for (auto& line : device->lines()) EXPECT_FALSE(line.starts_with("update:") && line.find("0.1.2") != std::string::npos);
        stop_device(*device);
    }
    // The first service and device ended with their block, so this pair can use the same folder.
    FakeService service(folder.path(), {.script = accepting(steps)});
    auto device = this->device(service, {"--release-key", ""});
    ASSERT_TRUE(device->wait_for(equals("update: notice ignored: this build has no release key; notice ignored")));
    stop_device(*device);
}

TEST_F(ServingLoop, a_network_back_probe_without_an_answer_ends_the_session_and_it_reconnects) {
    json script = {{"sessions", json::array({accepting({json{{"silent", true}}}), accepting({})})}};
    FakeService service(folder.path(), {.script = script});
    // Pings and the silence limit are set to ten minutes, far beyond the test's length, so that
    // the one-second probe is what ends the session.
    auto device = this->device(service, {"--probe-ms", "1000", "--silence-ms", "600000", "--ping-ms", "600000"});
    auto online = device->wait_for(equals("status:online"));
    ASSERT_TRUE(online);
    // A signal that comes before the session waits for it is not seen, so it is given again
    // until the session reacts.
    std::optional<std::size_t> offline;
    // At most 30 tries of two seconds each, so a device that does not react fails the test after
    // about a minute.
    for (int attempt = 0; attempt < 30 && !offline; ++attempt) {
        device->write_line("network_back");
        offline = device->wait_for(equals("status:offline|session ended (served 0); reconnecting"),
                                   *online, std::chrono::seconds(2));
    }
    ASSERT_TRUE(offline);
    // The search starts from the offline line, so the "status:online" of the first session cannot
    // satisfy it.
    ASSERT_TRUE(device->wait_for(equals("status:online"), *offline));
    stop_device(*device);
}

TEST_F(ServingLoop, a_bad_device_plane_frame_fails_the_session_and_the_supervisor_reconnects) {
    json bad = accepting({json{{"raw", "016e6f74206a736f6e"}}});  // plane 1, "not json"
    FakeService service(folder.path(), {.script = {{"sessions", json::array({bad, accepting({})})}}});
    auto device = this->device(service);
    auto error = device->wait_for(starts("status:error|"));
    ASSERT_TRUE(error);
    // The parser's position in the text is part of the status line, which shows that the failure
    // came from reading the frame as JSON.
    EXPECT_NE(device->lines()[*error].find("line 1 column"), std::string::npos) << device->lines()[*error];
    ASSERT_TRUE(device->wait_for(equals("status:online"), *error));
    stop_device(*device);
}

TEST_F(ServingLoop, consent_questions_are_numbered_answered_one_by_one_and_time_out) {
    json steps = json::array({
        call(1, "ask", {{"summary", "make build"}}),
        call(2, "ask", {{"summary", "rm -rf out\n\x1b[2Jclear"}}),
        call(3, "ask", {{"as", "fs_write"}, {"summary", "write a.txt (3 bytes)"}}),
        wait_frames(3),
    });
    FakeService service(folder.path(), {.script = accepting(steps)});
    // The mode is given with blanks and capitals on purpose and must still be recognised. A
    // minute's wait keeps the questions from running out while the test answers them.
    auto device = this->device(service, {"--consent", " Ask-Exec ", "--consent-ms", "60000"});
    auto first = device->wait_for(starts("consent:{\"id\":1,"));
    auto second = device->wait_for(starts("consent:{\"id\":2,"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(device->lines()[*first], R"(consent:{"id":1,"summary":"make build","tool":"exec"})");
    EXPECT_EQ(device->lines()[*second], R"(consent:{"id":2,"summary":"rm -rf out\\n\\u{001B}[2Jclear","tool":"exec"})");
    // Answered in the opposite order of asking, so a device that ignored the number would give yes
    // to the wrong call.
    device->write_line("consent 2 yes");
    device->write_line("consent 1 no");
    // Frame 4 is the third answer, so both decisions have reached the service.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return entry.value("frame", -1) == 4; }));
    auto got = answers(service);
    ASSERT_GE(got.size(), 3u);
    // fs_write does not ask in this mode: it was answered first, without a question.
    EXPECT_EQ(got[0], (json{{"id", 3}, {"result", {{"allowed", true}}}}));
    EXPECT_EQ(got[1], (json{{"id", 2}, {"result", {{"allowed", true}}}}));
    // The refusal names the tool that asked. The three escaped bytes are a dash in UTF-8.
    EXPECT_EQ(got[2], (json{{"id", 1}, {"error", {{"code", -1}, {"message",
        "the device owner declined this exec call; do not retry it \xE2\x80\x94 continue another way or say what you need and why"}}}}));
    stop_device(*device);
}

TEST_F(ServingLoop, an_unanswered_question_declines_the_call_after_the_wait) {
    json steps = json::array({call(1, "ask", {{"summary", "ls"}}), wait_frames(1)});
    FakeService service(folder.path(), {.script = accepting(steps)});
    // The wait is 300 ms and no answer is written, so the call can be settled by the timeout
    // alone.
    auto device = this->device(service, {"--consent", "all", "--consent-ms", "300"});
    ASSERT_TRUE(device->wait_for(starts("consent:{\"id\":1,")));
    ASSERT_TRUE(service.wait_record([](const json& entry) { return entry.value("frame", -1) == 2; }));
    auto got = answers(service);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["error"]["code"], -1);
    // A question that runs out reads the same to the service as one the owner declined.
    EXPECT_TRUE(got[0]["error"]["message"].get<std::string>().starts_with("the device owner declined this exec call"));
    // An answer after the wait changes nothing.
    device->write_line("consent 1 yes");
    // The clean exit also covers the late "yes", which names a question that is no longer open.
    stop_device(*device);
}

} // namespace
