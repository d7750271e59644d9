// The one browser of the program: reused while alive, else reconnected when an earlier run
// left it running on the private profile, else started anew (Chrome, Chromium or Edge, or the
// program QAVO_BROWSER names) with the private profile and a loopback debugging port. A
// failed start holds further starts off for a while; the application's exit stops it.
#pragma once

#include "base/error.hpp"
#include "core/browser/cdp_connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::browser {

// The process-wide slot of the one browser; its lock is held while a browser is got or
// closed. Used on the runtime thread only.
struct BrowserSlot {
    runtime::AsyncMutex lock;
    std::shared_ptr<Browser> browser;
};
[[nodiscard]] BrowserSlot& browser_slot();

struct LaunchFailure {
    runtime::Clock::time_point at;
    std::string text; // the failure's outermost words only
};

// "{text} (not trying again for a moment)" while `failure` is younger than `cool_down`.
[[nodiscard]] std::optional<std::string> cool_down_refusal(const std::optional<LaunchFailure>& failure,
                                                           runtime::Clock::time_point now,
                                                           runtime::Clock::duration cool_down);

struct ProfileProcess {
    std::uint32_t pid = 0;
    std::optional<std::uint16_t> port;
    friend bool operator==(const ProfileProcess&, const ProfileProcess&) = default;
};

// The browser's main process on the private profile, judged from its argument list: one
// argument is exactly "--user-data-dir=" and the profile, none begins with "--type=" (the
// browser's helper processes), and the first "--remote-debugging-port=" argument gives the
// port when its number reads.
[[nodiscard]] std::optional<ProfileProcess> process_uses_profile(std::uint32_t pid,
                                                                 std::span<const std::string> arguments,
                                                                 std::string_view profile);

// This user's processes on the private profile, from /proc, in process-id order; empty when
// /proc cannot be read.
[[nodiscard]] std::vector<ProfileProcess> list_processes();

// True when process `pid` itself holds the socket listening on 127.0.0.1:`port` (from
// /proc/net/tcp and the process's descriptors), so that whatever answers on the port is that
// browser and not another program that took the port.
[[nodiscard]] bool listener_belongs_to(std::uint32_t pid, std::uint16_t port);

// Ends process `pid` (SIGTERM) when it is still a browser of this user on the private profile;
// anything else with that number is left alone.
void kill_process(std::uint32_t pid);

[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);
[[nodiscard]] std::optional<std::string> find_browser_executable();
[[nodiscard]] std::filesystem::path browser_profile_dir();

// The DevTools WebSocket address a browser answers on `port`, or nothing.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> cdp_discover(std::uint16_t port);

// The process is still there and the DevTools connection still open.
[[nodiscard]] bool browser_alive(Browser& browser);

// A live browser: the recorded one, a reconnected leftover or a new one.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<Browser>>> get_browser();

// Stops `browser`'s process: the whole group of one this program started, and the recorded
// process id through kill_process.
void stop_browser_process(Browser& browser);

// At the application's exit: stops the recorded browser unless a tool call is getting or
// closing one at this moment (then it is left for the next run to reconnect or stop). Runs
// on the runtime thread and never waits for the slot.
[[nodiscard]] boost::asio::awaitable<void> shutdown_browser();

} // namespace qv::browser
