#include "desktop/bridge.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "desktop/app_context.hpp"
#include "desktop/bridge_discovery.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/bridge_token.hpp"
#include "desktop/event_emitter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::desktop {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The queues replies go to, by client id. Event fan-out keeps its own list (event_emitter); a
// client sits in both from its hello until its connection ends.
std::mutex reply_mutex;
std::vector<std::pair<std::uint64_t, BridgeClientQueue>> reply_queues;

void add_reply_queue(std::uint64_t client_id, BridgeClientQueue queue) {
    std::lock_guard lock(reply_mutex);
    reply_queues.emplace_back(client_id, std::move(queue));
}

void remove_reply_queue(std::uint64_t client_id) {
    std::lock_guard lock(reply_mutex);
    std::erase_if(reply_queues, [&](const auto& entry) { return entry.first == client_id; });
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One registered client as its two sending tasks see it. Lives on the runtime thread only.
struct ClientLink {
    ClientLink(std::uint64_t id_, std::shared_ptr<WebSocket> socket_)
        : id(id_), socket(std::move(socket_)) {}

    std::uint64_t id;
    std::shared_ptr<WebSocket> socket;
    // Bytes handed to the writer and not yet written.
    std::size_t queued_bytes = 0;
    // The connection has ended or the client was dropped: what is still queued is not sent.
    bool stopped = false;
};

// A client too far behind: its queue ends leave both lists and its connection is closed, which
// ends its reader and makes its writer's pending write fail; what it had queued goes with them.
void drop_lagging_client(ClientLink& link) {
    link.stopped = true;
    remove_bridge_client(link.id);
    remove_reply_queue(link.id);
    beast::error_code ignored;
    beast::get_lowest_layer(*link.socket).socket().close(ignored);
}

// Moves what emitters and replies queue for one client to its writer at once, counting the
// bytes the writer has not written yet; the client is dropped when they pass `limit`. The
// shared queue is therefore never left to grow while the writer waits on a slow socket.
asio::awaitable<void> bridge_client_pump(std::shared_ptr<ClientLink> link,
                                         runtime::Receiver<std::string> queue,
                                         runtime::UnboundedSender<std::string> to_writer,
                                         std::size_t limit) {
    for (;;) {
        auto text = co_await queue.receive();
        if (!text || link->stopped) break;
        if (text->size() > limit - std::min(limit, link->queued_bytes)) {
            drop_lagging_client(*link);
            break;
        }
        link->queued_bytes += text->size();
        if (!to_writer.send(std::move(*text))) break;
    }
    // A closed queue is how the fan-out learns that this client is gone.
    queue.close();
}

// Sends everything queued for one client until the queue ends, a send fails, or the connection
// has ended; then closes its queue so the pump stops taking texts for it.
asio::awaitable<void> bridge_client_writer(std::shared_ptr<ClientLink> link,
                                           runtime::Receiver<std::string> queue) {
    for (;;) {
        auto text = co_await queue.receive();
        if (!text || link->stopped) break;
        link->socket->text(true);
        auto [error, written] =
            co_await link->socket->async_write(asio::buffer(*text), tuple_awaitable);
        link->queued_bytes -= std::min(link->queued_bytes, text->size());
        if (error) {
            // Nothing more can reach this client; the pump closes the shared queue next.
            link->stopped = true;
            break;
        }
    }
    queue.close();
}

// Answers a handshake request that a browser page sent: such a page may reach loopback, but it
// must never drive the window.
asio::awaitable<void> refuse_handshake(beast::tcp_stream& stream, unsigned version) {
    http::response<http::string_body> refusal{http::status::forbidden, version};
    refusal.set(http::field::connection, "close");
    refusal.set(http::field::content_type, "text/plain");
    refusal.body() = "browser pages may not use the local bridge\n";
    refusal.prepare_payload();
    co_await http::async_write(stream, refusal, tuple_awaitable);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds one place among the connections that have not passed their hello. The count lives on
// the runtime thread.
class PendingSlot {
public:
    explicit PendingSlot(std::shared_ptr<std::size_t> count) : count_(std::move(count)) {
        ++*count_;
    }
    PendingSlot(PendingSlot&& other) noexcept : count_(std::move(other.count_)) {}
    PendingSlot& operator=(PendingSlot&&) = delete;
    ~PendingSlot() { release(); }

    void release() {
        if (auto count = std::move(count_)) --*count;
    }

private:
    std::shared_ptr<std::size_t> count_;
};

asio::awaitable<void> bridge_connection(tcp::socket accepted, std::uint64_t client_id,
                                        PendingSlot pending,
                                        std::shared_ptr<const BridgeOptions> options) {
    auto socket = std::make_shared<WebSocket>(std::move(accepted));
    auto& stream = beast::get_lowest_layer(*socket);
    // The handshake, the hello and a refusal's close must all fit in this time.
    stream.expires_after(options->first_message_limit);

    // An opening handshake has no body; its header is bounded by the parser's limit (8 KiB).
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [request_error, request_size] = co_await http::async_read(stream, buffer, parser,
                                                                   tuple_awaitable);
    if (request_error) co_return;
    const auto& request = parser.get();
    if (request.find(http::field::origin) != request.end()) {
        co_await refuse_handshake(stream, request.version());
        co_return;
    }
    // Until the token is shown a message is refused from its frame header when it is larger
    // than a hello can be, so a stranger cannot make the program hold a large message.
    socket->read_message_max(options->first_message_max);
    auto [accept_error] = co_await socket->async_accept(request, tuple_awaitable);
    if (accept_error) co_return;

    beast::flat_buffer message;
    auto [first_error, first_size] = co_await socket->async_read(message, tuple_awaitable);
    if (first_error || !socket->got_text()) co_return;
    if (!is_valid_hello(beast::buffers_to_string(message.data()), current_bridge_token())) {
        // A close frame without a status code.
        co_await socket->async_close(websocket::close_reason(websocket::close_code::none),
                                     tuple_awaitable);
        co_return;
    }
    stream.expires_never();
    pending.release();
    socket->read_message_max(options->message_limit);
    message = beast::flat_buffer();

    auto [queue, receiver] = runtime::make_unbounded_channel<std::string>();
    auto [to_writer, writer_queue] = runtime::make_unbounded_channel<std::string>();
    auto link = std::make_shared<ClientLink>(client_id, socket);
    add_bridge_client(client_id, queue);
    add_reply_queue(client_id, queue);
    (void)queue.send(hello_reply_text(cached_event_records(), program_version));
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn_reporting(executor,
                             bridge_client_pump(link, std::move(receiver), std::move(to_writer),
                                                options->queue_limit),
                             "bridge client queue");
    runtime::spawn_reporting(executor, bridge_client_writer(link, std::move(writer_queue)),
                             "bridge client writer");

    for (;;) {
        message.clear();
        auto [error, size] = co_await socket->async_read(message, tuple_awaitable);
        if (error) break;
        if (!socket->got_text()) continue;
        auto invoke = read_invoke(beast::buffers_to_string(message.data()));
        if (!invoke) continue;
        bool handed_over = options->evaluate_in_main_window &&
                           options->evaluate_in_main_window(invoke_call_script(client_id, *invoke));
        if (!handed_over) {
            bridge_send_reply(client_id, reply_id_of(invoke->id), false,
                              "the QV window is not open");
        }
    }

    remove_bridge_client(client_id);
    remove_reply_queue(client_id);
    // With every sending end gone the pump's next receive ends it, and with it the writer.
    link->stopped = true;
    queue.close();
    beast::error_code ignored;
    stream.socket().close(ignored);
}

// Errors after which accepting again at once can succeed: the connection that failed is gone.
bool accept_again_at_once(const beast::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::try_again ||
           error == asio::error::would_block || error == asio::error::interrupted;
}

// Accepts for as long as the listening socket is open. Any other failure (no descriptor, no
// buffer space or memory for now) passes once connections end, so the loop pauses and goes on.
asio::awaitable<void> bridge_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<const BridgeOptions> options) {
    std::uint64_t client_count = 0;
    auto pending = std::make_shared<std::size_t>(0);
    asio::steady_timer pause(acceptor->get_executor());
    beast::error_code ignored_error;
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(tuple_awaitable);
        if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (error) {
            if (accept_again_at_once(error)) continue;
            pause.expires_after(options->accept_retry_delay);
            auto [paused] = co_await pause.async_wait(tuple_awaitable);
            if (paused == asio::error::operation_aborted) co_return;
            continue;
        }
        set_cloexec(socket.native_handle());
        // Replies are small and awaited one by one; without this the last part of a message
        // can wait for the peer's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ignored_error);
        ++client_count;
        if (*pending >= options->pending_limit) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        runtime::spawn_reporting(acceptor->get_executor(),
                                 bridge_connection(std::move(socket), client_count,
                                                   PendingSlot(pending), options),
                                 "bridge connection");
    }
}

} // namespace

Result<std::uint16_t> start_bridge_listener(runtime::Runtime& runtime, BridgeOptions options) {
    auto acceptor = std::make_shared<tcp::acceptor>(runtime.executor());
    beast::error_code error;
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(loopback.protocol(), error);
    if (!error) set_cloexec(acceptor->native_handle());
    if (!error) acceptor->bind(loopback, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail("binding the local bridge: " + error.message());
    auto local = acceptor->local_endpoint(error);
    if (error) return fail("reading the local bridge's address: " + error.message());
    std::uint16_t port = local.port();

    std::string token = make_bridge_token(0, 4);
    store_bridge_token(token);
    if (options.data_folder) {
        // Failing here leaves the bridge listening but undiscoverable, which is all a missing
        // file can cost.
        (void)write_discovery_file(*options.data_folder,
                                   discovery_text(::getpid(), port, token, program_version));
    }
    auto shared_options = std::make_shared<const BridgeOptions>(std::move(options));
    runtime::spawn_reporting(runtime.executor(), bridge_accept_loop(acceptor, shared_options),
                             "bridge listener");
    return port;
}

void bridge_send_reply(std::uint64_t client_id, std::uint64_t request_id, bool ok,
                       const nlohmann::json& value) {
    std::lock_guard lock(reply_mutex);
    for (const auto& [id, queue] : reply_queues) {
        if (id != client_id) continue;
        (void)queue.send(reply_text(request_id, ok, value));
        return;
    }
}

void release_bridge_clients() {
    std::vector<std::pair<std::uint64_t, BridgeClientQueue>> released;
    {
        std::lock_guard lock(reply_mutex);
        released.swap(reply_queues);
    }
    drop_bridge_clients();
    // `released` goes here, outside the lock.
}

void reset_bridge_replies_for_tests() {
    std::lock_guard lock(reply_mutex);
    reply_queues.clear();
}

} // namespace qv::desktop
