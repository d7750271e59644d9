// The browser tools end to end: the fake service asks `qv-device --shell` for its tools and
// has it open and read a page of a loopback server in Debian's headless chromium; when the
// device program ends, no browser of its profile is left running.
#include "core/browser/browser_launch.hpp"
#include "tests/session/end_to_end_support.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/profile_processes.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Three requests go out through the fake service in one script: list the tools, open a page, read
// it. The test then compares the collected answers and ends the device with a signal to see
// whether the browser goes too.
TEST(BrowserEndToEnd, lists_the_browser_tools_opens_and_reads_a_page_and_leaves_no_browser_behind) {
    TempFolder folder;
    const fs::path root = fs::canonical(folder.path()) / "root";
    fs::create_directories(root);
    // HOME is changed in the test process as well as in the device's environment, because
    // browser_profile_dir() is called here at the end and has to be evaluated under the same home
    // folder as in the child.
    qv::test::ScopedEnv home("HOME", folder.path().string());
    qv::test::PageServer pages(std::map<std::string, std::string>{
        {"/hello", "<!doctype html><title>Hello</title><h1>Greeting</h1><p>Hello from the test.</p><a href=\"/next\">Next</a>"}});

    // The frame counts are cumulative, so each request is held back until the one before it has
    // been answered. Without the wait after browser_open, browser_read could be sent before there
    // is a page to read.
    json steps = json::array({request_step(1, "tools/list", nullptr), wait_frames(1),
                              request_step(2, "tools/call", {{"name", "browser_open"}, {"arguments", {{"url", pages.url("/hello")}}}}),
                              wait_frames(2),
                              request_step(3, "tools/call", {{"name", "browser_read"}, {"arguments", json::object()}}),
                              wait_frames(3)});
    ServiceOptions options;
    options.script = {{"after_login", steps}};
    FakeService service(folder.path(), options);
    auto shell = start_device(folder.path(), {"--shell"},
                              {"HOME=" + folder.path().string(),
                               "QAVO_BROWSER=" + std::string(QV_SOURCE_DIR) + "/tests/browser_chromium/headless-chromium.sh"});
    std::uint64_t next_command = 1;
    const json ok = {{"ok", true}, {"value", nullptr}};
    ASSERT_EQ(shell_command(*shell, next_command, "start", start_arguments(service, root)), ok);
    // Request 3 is the last in the script, so its answer means that the other two are recorded as
    // well. The long limit leaves time for a real browser to start.
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 3); }, std::chrono::seconds(90)));

    auto answers = answer_bodies(service);
    // Only names with the browser_ prefix are kept, so other tools can be added without touching
    // this test. The comparison is between vectors, so the order in which the tools are listed
    // counts too.
    std::vector<std::string> browser_tools;
    for (const auto& entry : answers[1]["result"]["tools"]) {
        const std::string name = entry["name"];
        if (name.starts_with("browser_")) browser_tools.push_back(name);
    }
    const std::vector<std::string> six = {"browser_open", "browser_read", "browser_click",
                                          "browser_type", "browser_screenshot", "browser_close"};
    EXPECT_EQ(browser_tools, six);
    // Opening and reading are expected to give this same object. The text carries the title and
    // address first, then the content, with the link numbered and its target shown as a path, not
    // as a full address.
    const json page = {{"text", "Hello\n" + pages.url("/hello") + "\n\n\n# Greeting\nGreeting\nHello from the test.\n[1] link \"Next\" → /next"},
                       {"title", "Hello"},
                       {"url", pages.url("/hello")}};
    EXPECT_EQ(answers[2], (json{{"id", 2}, {"result", page}}));
    EXPECT_EQ(answers[3], (json{{"id", 3}, {"result", page}}));
    EXPECT_FALSE(qv::browser::list_processes().empty()) << "the browser runs while the device does";

    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
    // The end of the program stopped the browser; its helper processes go with it.
    bool gone = false;
    // Helper processes may outlive the device program by a moment, so the count is polled. At most
    // 400 rounds of 25 ms give about 10 seconds, and the loop stops at the first count of zero.
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = qv::test::processes_on_profile(qv::browser::browser_profile_dir()) == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone);
}

} // namespace
