// The local bridge: a WebSocket server on 127.0.0.1 through which another front end of the same
// user acts as the window. The listener binds a free port, makes the token and writes the
// discovery file; each connection must say hello with the token, then its invokes are run by
// the window's page and its replies and every front-end event are queued to it.
//
//   auto port = start_bridge_listener(runtime, {.evaluate_in_main_window = host_eval});
//
// Safety beyond the protocol itself: the token is compared in constant time, the handshake and
// the hello must arrive within `first_message_limit`, and a handshake that carries an Origin
// header (a browser page, which could otherwise reach loopback) is refused.
//
// Any local process can connect, so a connection costs little until it has shown the token:
// the accept loop outlives a lack of descriptors or memory (it pauses and tries again), at most
// `pending_limit` connections may be waiting for their hello (later ones are closed at once),
// and a first message larger than `first_message_max` is refused from its frame header, before
// its payload is read. Once registered, a client that falls `queue_limit` bytes behind in
// reading its replies and events is dropped: its queue closes and its connection ends.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::runtime {
class Runtime;
}

namespace qv::desktop {

// Hands a script to the window labelled "main" for evaluation, without waiting for it. False
// when there is no such window. Called on the runtime thread.
using MainWindowEvaluator = std::function<bool(std::string script)>;

struct BridgeOptions {
    MainWindowEvaluator evaluate_in_main_window;
    // Where bridge.json goes; none: the bridge listens but is not discoverable.
    std::optional<std::filesystem::path> data_folder;
    std::chrono::milliseconds first_message_limit{std::chrono::seconds(10)};
    // Largest message a registered peer may send.
    std::size_t message_limit = 16 * 1024 * 1024;
    // Largest first message: a hello is a few hundred bytes.
    std::size_t first_message_max = 4 * 1024;
    // Connections accepted but not yet past their hello; beyond it new ones are closed at once.
    std::size_t pending_limit = 64;
    // Bytes of replies and events queued for one client and not yet written to its socket.
    std::size_t queue_limit = 8 * 1024 * 1024;
    // The pause before accepting again after accepting failed (out of descriptors, of memory…).
    std::chrono::milliseconds accept_retry_delay{100};
};

// Binds 127.0.0.1 port 0, stores a fresh token, writes the discovery file when it can, and
// starts accepting on the runtime. The bound port, or why binding failed (then no token is made
// and no file written).
[[nodiscard]] Result<std::uint16_t> start_bridge_listener(runtime::Runtime& runtime,
                                                          BridgeOptions options);

// Queues a reply {"id","ok","t":"reply","value"} for bridge client `client_id`; nothing for a
// client that is gone. Safe from any thread.
void bridge_send_reply(std::uint64_t client_id, std::uint64_t request_id, bool ok,
                       const nlohmann::json& value);

// The program is ending: lets go of every client's reply and event queue. Called once the
// runtime has stopped and before it goes: releasing a client's last queue end wakes its writer
// on the runtime, which the exit handlers would otherwise find gone.
void release_bridge_clients();

// Tests only: forgets every client's reply queue (their runtime is gone).
void reset_bridge_replies_for_tests();

} // namespace qv::desktop
