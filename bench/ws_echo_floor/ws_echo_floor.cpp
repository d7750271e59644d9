// ws_echo_floor: the floor of a round trip through the fake service. A bare Beast WebSocket
// client that connects to the service (run with "login": "none" for its connection), sends
// back every binary message exactly as it came, and sends each line of its standard input as
// one control-plane frame (so a benchmark drives it the way it drives qv-device). Nothing of
// the program's own session, multiplexer or request handling is in the loop.
//
//   ws_echo_floor PORT
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;

// Writes from the two tasks go out one at a time, in the order they were asked for.
class Outbox {
public:
    explicit Outbox(Socket& socket) : socket_(socket), ready_(socket.get_executor()) {}

    void push(std::string message) {
        queue_.push_back(std::move(message));
        ready_.cancel();
    }

    asio::awaitable<void> run() {
        for (;;) {
            while (queue_.empty()) {
                ready_.expires_at(asio::steady_timer::time_point::max());
                co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            std::string message = std::move(queue_.front());
            queue_.pop_front();
            auto [error, written] =
                co_await socket_.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            if (error) std::exit(0);
        }
    }

private:
    Socket& socket_;
    asio::steady_timer ready_;
    std::deque<std::string> queue_;
};

asio::awaitable<void> echo(Socket& socket, Outbox& outbox) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) std::exit(0); // the service closed the connection
        const auto data = buffer.cdata();
        outbox.push(std::string(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(size);
    }
}

asio::awaitable<void> forward_lines(asio::posix::stream_descriptor& input, Outbox& outbox) {
    asio::streambuf lines;
    for (;;) {
        auto [error, size] = co_await asio::async_read_until(input, lines, '\n',
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) std::exit(0); // the driver closed our input
        std::string line(size, '\0');
        lines.sgetn(line.data(), static_cast<std::streamsize>(size));
        line.pop_back();
        outbox.push(std::string(1, '\0') + line); // plane 0, not compressed
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ws_echo_floor PORT\n");
        return 2;
    }
    asio::io_context io{1};
    Socket socket(io);
    beast::get_lowest_layer(socket).connect(
        {asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(std::atoi(argv[1]))});
    beast::get_lowest_layer(socket).socket().set_option(asio::ip::tcp::no_delay(true));
    socket.handshake("127.0.0.1", "/");
    socket.binary(true);
    socket.auto_fragment(false);
    socket.read_message_max(65 * 1024 * 1024);

    Outbox outbox(socket);
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    asio::co_spawn(io, outbox.run(), asio::detached);
    asio::co_spawn(io, echo(socket, outbox), asio::detached);
    asio::co_spawn(io, forward_lines(input, outbox), asio::detached);
    io.run();
    return 0;
}
