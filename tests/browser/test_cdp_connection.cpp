// The DevTools connection against a scripted WebSocket peer (tests/peers/fake_devtools.py):
// command numbering, the page attach, reply matching, errors, the re-attach after a lost
// session and the end of the connection. The same code runs against chromium in
// tests/browser_chromium.
#include "core/browser/cdp_connection.hpp"
#include "core/browser/page_operations.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

using nlohmann::json;
namespace fs = std::filesystem;
using qv::browser::Browser;

namespace {

// Runs the scripted peer as a child process for the length of one test. The constructor writes the
// script to a private folder, starts the peer and waits until it reports its port; commands()
// reads back the log that the peer keeps in the same folder.
class FakeDevTools {
public:
    explicit FakeDevTools(json config) {
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for several peers within one program, as in the attach test that starts two.
        folder_ = fs::temp_directory_path() / ("qv-devtools-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(folder_);
        // The log path must be in the config before it is written out, because the peer learns it
        // only from there.
        config["log"] = (folder_ / "log").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the peer is started and reads it.
        std::ofstream(folder_ / "config.json") << config.dump();
        const std::string command = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) +
                                    "/tests/peers/fake_devtools.py " + (folder_ / "config.json").string();
        pipe_ = ::popen(command.c_str(), "r");
        char line[64] = {};
        // fgets blocks until the peer prints its first line, so no test connects before the port
        // is known. A peer that exits without printing gives end of file, which ends here as an
        // exception.
        if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) throw std::runtime_error("no peer");
        // The number begins after a prefix of six characters; stoi stops at the line end that
        // fgets leaves in place.
        port_ = std::stoi(std::string(line).substr(6));
    }
    ~FakeDevTools() {
        // pclose waits for the peer to exit, so the folder with its log is removed only when
        // nothing writes there any more.
        if (pipe_) ::pclose(pipe_);
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/x"; }
    // The commands received so far, in order.
    std::vector<json> commands() const {
        // The log is read anew on each call, one JSON object per line, so a test sees what had
        // been logged by the moment it asks.
        std::vector<json> all;
        std::ifstream in(folder_ / "log");
        for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
        return all;
    }

private:
    static inline int counter_ = 0;
    fs::path folder_;
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

// The service worker comes first on purpose: an attach that took the first target instead of the
// first page would ask for W, not P1.
json page_targets() {
    return json::array({{{"type", "service_worker"}, {"targetId", "W"}},
                        {{"type", "page"}, {"targetId", "P1"}},
                        {{"type", "page"}, {"targetId", "P2"}}});
}

class CdpConnection : public ::testing::Test {
protected:
    qv::runtime::Runtime runtime;

    // The reply wait outlives a single test, and one test here lowers it to 300 ms. Setting it
    // again before each test keeps that short wait from leaking into the next.
    void SetUp() override { qv::browser::browser_timings().reply = std::chrono::milliseconds(30000); }

    // Reports a failed connection as a test failure and returns null, since a function with a
    // return value cannot use the ASSERT macros. Callers therefore check the pointer before they
    // use it.
    std::shared_ptr<Browser> connect(const FakeDevTools& peer) {
        auto browser = runtime.block_on(qv::browser::cdp_connection(std::nullopt, peer.address(), 0));
        if (!browser) ADD_FAILURE() << browser.error().message();
        return browser ? *browser : nullptr;
    }
    qv::Result<json> send(std::shared_ptr<Browser> browser, std::string method, json params = json::object()) {
        return runtime.block_on(qv::browser::cdp_send(std::move(browser), std::move(method), std::move(params)));
    }
};

// Gives a success a text of its own, so a comparison with an expected error fails and shows the
// value that came instead.
std::string error_of(const qv::Result<json>& outcome) {
    return outcome ? "(no error: " + outcome->dump() + ")" : outcome.error().message();
}

TEST_F(CdpConnection, numbers_every_command_from_one_and_attaches_the_first_page_flattened) {
    FakeDevTools peer(json{{"targets", page_targets()}});
    auto browser = connect(peer);
    ASSERT_TRUE(browser);
    auto value = send(browser, "Runtime.evaluate", json{{"expression", "1"}});
    EXPECT_EQ(value, qv::Result<json>(json::object()));
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 3u);
    // The two commands of the attach go to the browser itself and carry no sessionId; the page
    // command after them carries the S1 that the attach returned.
    EXPECT_EQ(commands[0], (json{{"id", 1}, {"method", "Target.getTargets"}, {"params", json::object()}}));
    EXPECT_EQ(commands[1], (json{{"id", 2}, {"method", "Target.attachToTarget"}, {"params", {{"flatten", true}, {"targetId", "P1"}}}}));
    EXPECT_EQ(commands[2], (json{{"id", 3}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}, {"sessionId", "S1"}}));
}

TEST_F(CdpConnection, a_first_page_without_a_text_id_gets_a_new_blank_page_and_no_session_fails_the_attach) {
    // The first page has a number as its targetId. The search does not move on to P2: a blank page
    // is created, and its id NEW is what gets attached.
    FakeDevTools peer(json{{"targets", json::array({{{"type", "page"}, {"targetId", 5}}, {{"type", "page"}, {"targetId", "P2"}}})}});
    auto browser = connect(peer);
    ASSERT_TRUE(browser);
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1]["method"], "Target.createTarget");
    EXPECT_EQ(commands[1]["params"], (json{{"url", "about:blank"}}));
    EXPECT_EQ(commands[2]["params"]["targetId"], "NEW");

    FakeDevTools no_session(json{{"targets", page_targets()}, {"session", nullptr}});
    auto refused = runtime.block_on(qv::browser::cdp_connection(std::nullopt, no_session.address(), 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "could not attach to the page");
}

TEST_F(CdpConnection, replies_are_matched_by_a_non_negative_integer_id_and_their_errors_reported) {
    // Each entry scripts the peer's answer to one method. Odd.ids sends a negative, a fractional
    // and a text id, then an event and a line that is not JSON, and only then the true reply. If
    // one of the first three were matched, the result would hold "wrong".
    const json answers = {
        {"Odd.ids", json::array({{{"then", json::array({
                                   {{"raw", R"({"id": -1, "result": {"wrong": 1}})"}},
                                   {{"raw", R"({"id": $ID.5, "result": {"wrong": 2}})"}},
                                   {{"raw", R"({"id": "$ID", "result": {"wrong": 3}})"}},
                                   {{"raw", R"({"method": "Page.loadEventFired", "sessionId": "S1", "params": {}})"}},
                                   {{"raw", "not json at all"}},
                                   {{"reply", {{"result", {{"right", true}}}}}},
                               })}}})},
        {"Both.kinds", json::array({{{"reply", {{"error", {{"message", "boom"}}}, {"result", {{"x", 1}}}}}}})},
        {"Null.error", json::array({{{"reply", {{"error", nullptr}}}}})},
        {"Nothing", json::array({{{"reply", json::object()}}})},
        {"Silent", json::array({{{"silent", true}}})},
        {"Fake.negative", json::array({{{"raw", R"({"id": -3, "result": {}})"}}})},
    };
    FakeDevTools peer(json{{"targets", page_targets()}, {"answers", answers}});
    auto browser = connect(peer);
    ASSERT_TRUE(browser);
    EXPECT_EQ(send(browser, "Odd.ids"), qv::Result<json>(json{{"right", true}}));
    EXPECT_EQ(error_of(send(browser, "Both.kinds")), "boom");
    EXPECT_EQ(error_of(send(browser, "Null.error")), "browser error");
    // A reply with neither result nor error is a success whose value is JSON null, not an empty
    // object.
    EXPECT_EQ(send(browser, "Nothing"), qv::Result<json>(json()));
    // Lowered only now, because the next two commands have to run into the timeout: one gets no
    // answer, the other only a reply with id -3, which matches nothing.
    qv::browser::browser_timings().reply = std::chrono::milliseconds(300);
    EXPECT_EQ(error_of(send(browser, "Silent")), "the browser did not answer in time");
    EXPECT_EQ(error_of(send(browser, "Fake.negative")), "the browser did not answer in time");
    // A failed command leaves the connection usable.
    EXPECT_EQ(send(browser, "Anything"), qv::Result<json>(json::object()));
    // Commands that timed out must be taken off the waiting list too, or each one would leave an
    // entry behind.
    EXPECT_TRUE(browser->pending->waiting() == 0);
}

TEST_F(CdpConnection, a_lost_session_is_attached_again_once_and_other_failures_are_returned_at_once) {
    const json lost = {{"reply", {{"error", {{"message", "Session with given id not found."}}}}}};
    const json closed_target = {{"reply", {{"error", {{"message", "No target with given id found"}}}}}};
    // The answers of a method are used up in order, one per attempt. Page.navigate loses its
    // session and then succeeds; Page.stop fails twice, and the second error goes to the caller
    // without a third attempt.
    const json answers = {
        {"Page.navigate", json::array({lost, {{"reply", {{"result", {{"frameId", "F"}}}}}}})},
        {"Page.reload", json::array({{{"reply", {{"error", {{"message", "Cannot navigate"}}}}}}})},
        {"Page.stop", json::array({closed_target, lost})},
    };
    FakeDevTools peer(json{{"targets", page_targets()}, {"answers", answers}});
    auto browser = connect(peer);
    ASSERT_TRUE(browser);
    EXPECT_EQ(send(browser, "Page.navigate"), qv::Result<json>(json{{"frameId", "F"}}));
    EXPECT_EQ(error_of(send(browser, "Page.reload")), "Cannot navigate");
    EXPECT_EQ(error_of(send(browser, "Page.stop")), "Session with given id not found.");
    std::vector<std::string> trail;
    for (const auto& command : peer.commands()) {
        // contains() has to come first: on a const JSON object, operator[] with a missing key is
        // undefined behaviour.
        trail.push_back(command["method"].get<std::string>() + (command.contains("sessionId") ? " " + command["sessionId"].get<std::string>() : ""));
    }
    // Each lost session costs a new target search and attach before the command is repeated, and
    // the session moves from S1 to S2 to S3. Page.reload appears once, because its error does not
    // speak of a lost session or target.
    const std::vector<std::string> expected = {
        "Target.getTargets", "Target.attachToTarget", "Page.navigate S1", "Target.getTargets", "Target.attachToTarget",
        "Page.navigate S2", "Page.reload S2", "Page.stop S2", "Target.getTargets", "Target.attachToTarget", "Page.stop S3"};
    EXPECT_EQ(trail, expected);
}

TEST_F(CdpConnection, the_end_of_the_connection_fails_every_waiting_command_at_once) {
    const json answers = {{"Wait.one", json::array({{{"silent", true}}})},
                          {"Wait.two", json::array({{{"silent", true}}})},
                          {"Wait.three", json::array({{{"close", true}}})}};
    FakeDevTools peer(json{{"targets", page_targets()}, {"answers", answers}});
    auto browser = connect(peer);
    ASSERT_TRUE(browser);
    std::vector<std::future<qv::Result<json>>> waits;
    // The commands are started without waiting for their results, so several can be pending when
    // the third makes the peer close the connection.
    for (std::string method : {"Wait.one", "Wait.two", "Wait.three"}) {
        // The completion handler shares ownership of the promise, which therefore outlives this
        // loop step.
        auto done = std::make_shared<std::promise<qv::Result<json>>>();
        waits.push_back(done->get_future());
        boost::asio::co_spawn(runtime.executor(), qv::browser::cdp_send(browser, method, json::object()),
                              [done](std::exception_ptr, qv::Result<json> outcome) { done->set_value(std::move(outcome)); });
    }
    // The reply wait is still 30 seconds here, and running into it would give a different message,
    // so this text shows that the close itself ended the waits.
    for (auto& wait : waits) EXPECT_EQ(error_of(wait.get()), "the browser was closed");
    // Later commands fail at once, and the record counts as dead.
    EXPECT_EQ(error_of(send(browser, "After")), "the browser was closed");
    EXPECT_TRUE(browser->commands.is_closed());
}

TEST_F(CdpConnection, an_address_that_does_not_answer_fails_with_the_connecting_context) {
    // Nothing is expected to listen on port 1, so the system refuses the connection. The step that
    // failed and the system's reason are kept apart as context and text.
    auto refused = runtime.block_on(qv::browser::cdp_connection(std::nullopt, "ws://127.0.0.1:1/devtools/browser/x", 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context(), "connecting to the browser");
    EXPECT_EQ(refused.error().text(), "Connection refused");
    // Only this computer's browsers are connected to.
    auto remote = runtime.block_on(qv::browser::cdp_connection(std::nullopt, "ws://192.0.2.1:9222/devtools/browser/x", 0));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().context(), "connecting to the browser");
}

} // namespace
