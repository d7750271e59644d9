// The plane multiplexer: one WebSocket connection to the service carries independent streams
// of payloads (planes 0 and 1) as frames. Each connection runs two tasks: a writer that frames
// and sends queued payloads and pings the server, and a reader that sorts incoming frames into
// one queue per plane and gives up on a connection that has gone silent.
//
//   MuxHandle mux = start_mux(std::move(websocket));
//   co_await mux_write(mux, 0, payload);          // waits while 64 items are queued
//   auto payload = co_await mux.plane0.receive(); // closed once the reader has ended
//   set_compress(mux, Compression::on);
//   request_probe(mux);                           // a doubtful connection is checked within 6 s
//
// Dropping the handle ends the connection.
#pragma once

#include "runtime/channel.hpp"
#include "base/error.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/frame.hpp"
#include "protocol/liveness.hpp"
#include "protocol/server_msg.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qv::protocol {

struct RpcResponse;

// The WebSockets the multiplexer runs on, connected and opened (ws:// and wss://). They must
// be opened without permessage-deflate (Beast's default): frames carry their own compression.
using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Planes that carry traffic; frames of any other plane are dropped on arrival.
inline constexpr std::uint8_t control_plane = 0;
inline constexpr std::uint8_t device_plane = 1;

// Room in each of the three queues.
inline constexpr std::size_t mux_queue_capacity = 64;

// The largest WebSocket message the reader accepts: a frame whose payload is 64 MiB, with
// room for the header byte and the framing overhead of a deflate stream that did not shrink.
inline constexpr std::size_t max_frame_message = max_inflated_payload + 64 * 1024;

struct PlaneItem {
    std::uint8_t plane = 0;
    std::string payload;
};

namespace detail {

// What the handle may ask of the running connection, whatever its socket type. Every call is
// safe from any thread.
class MuxControl {
public:
    virtual ~MuxControl() = default;
    // A new item is queued: wake the writer if it sleeps.
    virtual void wake_writer() = 0;
    // Ping "probe" and give the connection at most the probe time to show life.
    virtual void request_probe() = 0;
    // The handle is gone: cancel any pending send and close the connection.
    virtual void abandon() = 0;

    std::atomic<bool> compress{false};
};

struct MuxAccess;

} // namespace detail

class MuxHandle {
public:
    MuxHandle(MuxHandle&&) noexcept = default;
    MuxHandle& operator=(MuxHandle&& other) noexcept;
    MuxHandle(const MuxHandle&) = delete;
    MuxHandle& operator=(const MuxHandle&) = delete;
    ~MuxHandle();

    // Payloads of plane 0 and plane 1 in arrival order; each closes (after what it holds) once
    // the reader has ended. The session may wait on them together with its other events.
    runtime::Receiver<std::string> plane0;
    runtime::Receiver<std::string> plane1;

private:
    MuxHandle(runtime::Sender<PlaneItem> outgoing, runtime::Receiver<std::string> plane0,
              runtime::Receiver<std::string> plane1, std::shared_ptr<detail::MuxControl> control);
    void release();

    friend struct detail::MuxAccess;
    friend boost::asio::awaitable<Result<void>> mux_write(const MuxHandle& handle,
                                                          std::uint8_t plane, std::string payload);
    friend void set_compress(const MuxHandle& handle, Compression compress);
    friend void request_probe(const MuxHandle& handle);

    runtime::Sender<PlaneItem> outgoing_;
    std::shared_ptr<detail::MuxControl> control_;
};

// Takes the opened WebSocket over and starts the writer and the reader on its executor, which
// must be single-threaded (the runtime's io_context). Returns at once and does not fail.
[[nodiscard]] MuxHandle start_mux(PlainWebSocket socket, MuxTimings timings = {});
[[nodiscard]] MuxHandle start_mux(TlsWebSocket socket, MuxTimings timings = {});

// Queues one payload for `plane`, waiting while the queue is full. "mux writer closed" once
// the writer has ended (the payload is dropped).
[[nodiscard]] boost::asio::awaitable<Result<void>> mux_write(const MuxHandle& handle,
                                                             std::uint8_t plane,
                                                             std::string payload);

// Writes the message as compact JSON and queues it on `plane` like mux_write: a ClientMsg on
// the control plane, an RpcResponse on the device plane.
[[nodiscard]] boost::asio::awaitable<Result<void>> plane_send(const MuxHandle& handle,
                                                              std::uint8_t plane,
                                                              const ClientMsg& message);
[[nodiscard]] boost::asio::awaitable<Result<void>> plane_send(const MuxHandle& handle,
                                                              std::uint8_t plane,
                                                              const RpcResponse& response);

// The next control-plane payload read as a ServerMsg, or the reader's error text for a payload
// that does not read (the connection goes on); "plane closed before a frame arrived" once the
// reader has ended and the plane is drained.
[[nodiscard]] boost::asio::awaitable<Result<ServerMsg>> plane_recv(const MuxHandle& handle);

// Frames encoded from now on are compressed (where that pays) or not.
void set_compress(const MuxHandle& handle, Compression compress);

// Sends Ping "probe"; the reader then ends unless some message arrives within the probe time.
// Returns at once; a request made while the writer is busy waits for its next turn, and
// requests made before it gets there count as one.
void request_probe(const MuxHandle& handle);

inline constexpr std::string_view mux_writer_closed = "mux writer closed";
inline constexpr std::string_view plane_closed = "plane closed before a frame arrived";

} // namespace qv::protocol
