// browser_read of a 5,000-element page and browser_screenshot through the tool path (the
// browser module's entry point, its DevTools connection and page operations) beside the same
// DevTools commands sent by a minimal client: a blocking Beast WebSocket of its own to the
// same headless chromium, attached to the same page, that sends the command and reads until
// its reply. "x_minimal" is the tool path's time per call over the minimal client's.
//
// Needs Debian's chromium; the browser runs headless through the test wrapper with a
// temporary profile, and is stopped at the end.
#include "core/browser/browser_launch.hpp"
#include "core/browser/browser_tool.hpp"
#include "core/browser/page_operations.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// One shared fixture and one shared client feed four timed loops, which form two pairs: reading
// the page and taking a screenshot, each through the tool and through a bare WebSocket. The
// fixture writes a local page, opens it with the tool's own call and keeps the runtime that drives
// every tool coroutine. The client then finds that same browser through the module's process list,
// so the fixture has to be complete before the client connects. Both are built on first use and
// live until the program exits.
struct Setup {
    // The process id in the name keeps two runs at the same time out of each other's folder.
    fs::path home = fs::temp_directory_path() / ("qv-bench-browser-" + std::to_string(::getpid()));
    std::unique_ptr<qv::runtime::Runtime> runtime;

    Setup() {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QAVO_BROWSER", (std::string(QV_SOURCE_DIR) + "/tests/browser_chromium/headless-chromium.sh").c_str(), 1);
        std::ofstream page(home / "page.html");
        page << "<!doctype html><title>Five thousand</title><body>";
        // Five kinds of element take turns by i % 5: 0 gives "<p>paragraph 0</p>", 1 gives a link,
        // 2 a button, 3 a span, 4 a div, so there are 1,000 of each.
        for (int i = 0; i < 5000; ++i) {
            page << (i % 5 == 0 ? "<p>paragraph " : i % 5 == 1 ? "<a href=\"/x\">link " : i % 5 == 2 ? "<button>button " : i % 5 == 3 ? "<span>span " : "<div>div ")
                 << i << (i % 5 == 0 ? "</p>" : i % 5 == 1 ? "</a>" : i % 5 == 2 ? "</button>" : i % 5 == 3 ? "</span>" : "</div>");
        }
        page << "</body>";
        // Flushes the page to disk before the browser is told to load it.
        page.close();
        runtime = std::make_unique<qv::runtime::Runtime>();
        auto opened = call("browser_open", json{{"url", "file://" + (home / "page.html").string()}});
        if (!opened) throw std::runtime_error(opened.error().message());
    }
    ~Setup() {
        // The order matters: the shutdown coroutine needs a live runtime, and the folder goes last
        // because it is the browser's HOME.
        runtime->block_on(qv::browser::shutdown_browser());
        runtime.reset();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    qv::Result<json> call(const std::string& name, json arguments = json::object()) {
        // Blocks until the coroutine has finished, so a timed call covers the whole tool path.
        return runtime->block_on(qv::browser::browser_tool(name, std::move(arguments)));
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The yardstick: one blocking WebSocket, one attached page, one command at a time.
class MinimalClient {
public:
    MinimalClient() {
        (void)setup(); // the browser, with the page open
        // Only the first listed process is looked at, and it must have a debugging port.
        const auto processes = qv::browser::list_processes();
        if (processes.empty() || !processes[0].port) throw std::runtime_error("no browser");
        const auto port = *processes[0].port;
        auto address = setup().runtime->block_on(qv::browser::cdp_discover(port));
        if (!address) throw std::runtime_error("no debugger address");
        const auto path = address->substr(address->find('/', std::string("ws://").size()));
        tcp::resolver resolver(io_);
        boost::asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        // Turns off Nagle's algorithm, so that a small command is not held back and counted as
        // browser time.
        socket_.next_layer().set_option(tcp::no_delay(true));
        // Beast fails a read whose message exceeds its limit; this takes the browser module's
        // limit in place of the default.
        socket_.read_message_max(qv::browser::read_message_max);
        socket_.handshake("127.0.0.1:" + std::to_string(port), path);
        const auto targets = send({{"method", "Target.getTargets"}, {"params", json::object()}});
        std::string target;
        for (const auto& info : targets["result"]["targetInfos"]) {
            if (info["type"] == "page") {
                target = info["targetId"];
                break;
            }
        }
        // With "flatten", the page's session shares this one socket, and page_command picks it by
        // putting "sessionId" beside "method".
        session_ = send({{"method", "Target.attachToTarget"}, {"params", {{"targetId", target}, {"flatten", true}}}})["result"]["sessionId"];
    }
    json page_command(const std::string& method, json params) {
        return send({{"method", method}, {"params", std::move(params)}, {"sessionId", session_}});
    }

private:
    json send(json command) {
        const auto id = next_id_++;
        command["id"] = id;
        socket_.text(true);
        socket_.write(boost::asio::buffer(command.dump()));
        // Events and other messages without this id are dropped. Text that does not parse gives a
        // discarded value, not an exception, and is passed over too.
        for (;;) {
            // A new buffer for each message, because read appends: a reused one would hold two
            // JSON texts and fail to parse.
            beast::flat_buffer buffer;
            socket_.read(buffer);
            auto reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
        }
    }

    boost::asio::io_context io_;
    // Built from io_, so it must stay declared after it.
    beast::websocket::stream<tcp::socket> socket_{io_};
    std::string session_;
    std::uint64_t next_id_ = 1;
};

MinimalClient& minimal() {
    // The constructor calls setup(), so the fixture is finished first and destroyed last: the
    // socket closes before the browser is stopped.
    static MinimalClient client;
    return client;
}


void minimal_read_page(benchmark::State& state) {
    const auto expression = qv::browser::read_page_expression(qv::browser::read_budget);
    // Fetched before the loop, which keeps connecting and attaching out of the measured time.
    auto& client = minimal();
    for (auto _ : state) {
        auto reply = client.page_command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        benchmark::DoNotOptimize(reply);
    }
}

void tool_browser_read(benchmark::State& state) {
    (void)setup();
    for (auto _ : state) {
        auto read = setup().call("browser_read");
        // A failed call marks the run as an error, so its time is not reported as a result.
        if (!read) state.SkipWithError(read.error().message().c_str());
        benchmark::DoNotOptimize(read);
    }
}

void minimal_screenshot(benchmark::State& state) {
    auto& client = minimal();
    for (auto _ : state) {
        auto reply = client.page_command("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 60}});
        benchmark::DoNotOptimize(reply);
    }
}

void tool_browser_screenshot(benchmark::State& state) {
    (void)setup();
    for (auto _ : state) {
        auto shot = setup().call("browser_screenshot");
        if (!shot) state.SkipWithError(shot.error().message().c_str());
        benchmark::DoNotOptimize(shot);
    }
}

// Wall-clock time is used because the work happens largely in the browser's processes, which this
// thread's CPU time would not show.
BENCHMARK(minimal_read_page)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(tool_browser_read)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(minimal_screenshot)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(tool_browser_screenshot)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

} // namespace
