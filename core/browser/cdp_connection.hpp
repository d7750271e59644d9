// The DevTools session with one browser: one WebSocket to the browser-level debugger address,
// numbered commands out through a writer task fed by an unbounded queue, replies matched by
// number by a reader task, and one page target attached in flattened mode whose session id
// page commands carry.
#pragma once

#include "base/error.hpp"
#include "core/browser/cdp_protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::browser {

// The largest message read from the browser. The largest answer the tools ask for is a JPEG
// screenshot of the viewport in base64: at 1280x900 and a device scale of up to 3 it stays
// well under 20 MB even for noise-like content, and a window a person enlarged to a full 8K
// screen still fits. Anything larger is no legitimate answer and ends the connection.
inline constexpr std::size_t read_message_max = 64u * 1024 * 1024;

// Every wait of the browser module, with its normal length; tests shorten them.
struct BrowserTimings {
    std::chrono::milliseconds reply{30000};           // one command's answer
    std::chrono::milliseconds cool_down{20000};       // no new start after a failed one
    std::chrono::milliseconds start_limit{25000};     // a started browser must answer
    std::chrono::milliseconds discovery_pause{250};   // between discovery attempts
    std::chrono::milliseconds leftover_pause{700};    // after stopping leftover browsers
    std::chrono::milliseconds discovery_request{3000};// one "/json/version" request
    std::chrono::milliseconds ready_first{300};       // before the first readyState poll
    std::chrono::milliseconds ready_poll{200};        // between polls, and after the last
    std::chrono::milliseconds ready_limit{20000};     // the whole load wait
    std::chrono::milliseconds scroll_settle{250};     // after a scroll, before reading
};

// The process-wide timings (tests change them before the first browser call).
[[nodiscard]] BrowserTimings& browser_timings();

struct PageSession {
    std::string target_id;
    std::string session_id;
};

struct Browser {
    runtime::UnboundedSender<std::string> commands;
    std::shared_ptr<PendingReplies> pending;
    // The browser this program started; absent for one found running and reconnected.
    std::mutex child_mutex;
    std::optional<runtime::Process> child;
    std::atomic<std::uint64_t> next_id{1};
    std::mutex page_mutex;
    std::optional<PageSession> page;
    std::uint32_t pid = 0;
};

inline constexpr std::string_view connecting_text = "connecting to the browser";

// Connects to `address` (a ws:// address on this computer), starts the writer and reader
// tasks and attaches a page. The child, when given, is owned by the record from then on; a
// failure drops it, which kills it.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<Browser>>> cdp_connection(
    std::optional<runtime::Process> child, std::string address, std::uint32_t pid);

// Sends one command (to the page when `session_id` is given) and waits for its reply, at
// most the reply time counted from when it was queued.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> cdp_await_reply(
    std::shared_ptr<Browser> browser, std::string method, nlohmann::json params,
    std::optional<std::string> session_id);

// Sends one command to the attached page, attaching first or again when the browser says the
// session or target is gone.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> cdp_send(
    std::shared_ptr<Browser> browser, std::string method, nlohmann::json params);

// Finds the first page target (or opens a blank one), attaches to it flattened and records
// its session.
[[nodiscard]] boost::asio::awaitable<Result<void>> cdp_attach_page(std::shared_ptr<Browser> browser);

} // namespace qv::browser
