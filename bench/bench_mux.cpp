// Round trips through the plane multiplexer over loopback, side by side in the same run with a
// bare Beast WebSocket client doing the same round trips against the same echo server, for
// 1 KiB messages and 512 KiB frames. Compression is off on both sides, so the comparison is of
// framing, queues and tasks alone. Each iteration times one batch of each, one right after the
// other and in turns first, so that a machine whose load changes weighs on both alike; the
// counters are the time of one round trip of each and the median of the per-batch ratios.
#include "bench/bench_support.hpp"
#include "protocol/mux.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr std::size_t write_buffer_bytes = 64 * 1024;

void report(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark task failed: %s\n", error.what());
    }
}

// Echoes every message back as it came, on its own thread.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, serve(), report);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io_, echo(std::move(socket)), report);
        }
    }

    static asio::awaitable<void> echo(tcp::socket socket) {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        ws.read_message_max(qv::protocol::max_frame_message);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(write_buffer_bytes);
        auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accepted) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            auto [read_error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
            ws.binary(ws.got_binary());
            auto [write_error, written] =
                co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return;
            buffer.consume(size);
        }
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The client's runtime thread.
class ClientThread {
public:
    ClientThread() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~ClientThread() {
        guard_.reset();
        thread_.join();
    }
    // One thread, as the runtime's.
    asio::io_context io{1};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

std::string random_payload(std::size_t size) {
    std::mt19937 engine(3);
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>(engine());
    return payload;
}

websocket::stream<beast::tcp_stream> open_client(asio::io_context& io, std::uint16_t port) {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1", "/");
    return ws;
}

// Batches of several milliseconds: long enough for a steady time, short enough for many pairs
// in one repetition.
int batch_for(std::size_t size) { return size <= 4096 ? 200 : 10; }

// Runs one batch on the client's thread: its time in seconds, or nothing when the connection
// failed.
template <typename Batch>
std::optional<double> timed(asio::io_context& io, Batch& batch) {
    const auto start = std::chrono::steady_clock::now();
    if (!asio::co_spawn(io, batch(), asio::use_future).get()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_mux_against_bare_round_trip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    EchoServer server;
    ClientThread client;
    auto mux = std::make_unique<qv::protocol::MuxHandle>(
        qv::protocol::start_mux(open_client(client.io, server.port())));
    auto ws = open_client(client.io, server.port());
    // The multiplexer's socket settings, so that only framing, queues and tasks differ.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.binary(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(write_buffer_bytes);
    ws.read_message_max(qv::protocol::max_frame_message);

    std::string mux_payload = random_payload(size);
    const std::string bare_payload = random_payload(size);
    beast::flat_buffer buffer;
    auto mux_batch = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < batch; ++i) {
            if (!co_await qv::protocol::mux_write(*mux, 1, std::move(mux_payload))) co_return false;
            auto echoed = co_await mux->plane1.receive();
            if (!echoed) co_return false;
            mux_payload = std::move(*echoed); // the next round trip sends what came back
        }
        co_return true;
    };
    auto bare_batch = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < batch; ++i) {
            auto [write_error, written] =
                co_await ws.async_write(asio::buffer(bare_payload), asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return false;
            auto [read_error, size_read] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return false;
            buffer.consume(size_read);
        }
        co_return true;
    };

    double mux_total = 0, bare_total = 0;
    std::vector<double> ratios;
    bool mux_first = true;
    for (auto _ : state) {
        std::optional<double> mux_time, bare_time;
        if (mux_first) {
            mux_time = timed(client.io, mux_batch);
            bare_time = timed(client.io, bare_batch);
        } else {
            bare_time = timed(client.io, bare_batch);
            mux_time = timed(client.io, mux_batch);
        }
        mux_first = !mux_first;
        if (!mux_time || !bare_time) {
            state.SkipWithError("the connection failed");
            break;
        }
        mux_total += *mux_time;
        bare_total += *bare_time;
        ratios.push_back(*mux_time / *bare_time);
    }
    if (!ratios.empty()) {
        const double round_trips = static_cast<double>(ratios.size()) * batch;
        state.counters["mux_us"] = mux_total / round_trips * 1e6;
        state.counters["bare_us"] = bare_total / round_trips * 1e6;
        state.counters["x_bare"] = qv::bench::median(std::move(ratios));
    }
    // Dropped on the runtime thread, as the session drops it.
    asio::co_spawn(client.io, [&]() -> asio::awaitable<void> { mux.reset(); co_return; },
                   asio::use_future)
        .get();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}
BENCHMARK(BM_mux_against_bare_round_trip)->Arg(1024)->Arg(512 * 1024)->UseRealTime()->MinTime(1.0);

} // namespace
