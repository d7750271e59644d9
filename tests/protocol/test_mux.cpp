// The multiplexer against an independent peer: a Python WebSocket server (python3-websockets)
// that frames with Python's own zlib. Durations are shortened; every "must happen" wait is
// generous, and no test asserts speed. The liveness rules' timings are tested case by case on
// a made-up clock in test_mux_liveness.cpp; here each rule keeps one case on a real socket.
#include "protocol/mux.hpp"
#include "protocol/rpc.hpp"
#include "tests/protocol/fake_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

namespace qv::protocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using qv::testing::FakePeer;
using qv::testing::words_of;

// Runs an io_context on its own thread, as the program's runtime thread does. On destruction
// it checks that every task of the multiplexer has ended.
class IoThread {
public:
    IoThread() : guard_(asio::make_work_guard(io)) {
        thread_ = std::thread([this] {
            io.run();
            finished_.set_value();
        });
    }
    ~IoThread() {
        guard_.reset();
        if (finished_.get_future().wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the multiplexer's tasks did not end";
            io.stop();
        }
        thread_.join();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::promise<void> finished_;
    std::thread thread_;
};

template <typename T>
T await_on(IoThread& thread, asio::awaitable<T> operation, std::chrono::seconds timeout = 30s) {
    auto future = asio::co_spawn(thread.io, std::move(operation), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("an operation on the multiplexer did not finish");
    return future.get();
}

std::expected<std::string, runtime::ChannelError> receive(IoThread& thread,
                                                          const runtime::Receiver<std::string>& plane) {
    return await_on(thread, plane.receive());
}

Result<void> write(IoThread& thread, const MuxHandle& mux, std::uint8_t plane, std::string payload) {
    return await_on(thread, mux_write(mux, plane, std::move(payload)));
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

enum class SendBuffer { system, small };

PlainWebSocket open_plain(IoThread& thread, std::uint16_t port, SendBuffer buffer) {
    PlainWebSocket socket(thread.io);
    auto& tcp = beast::get_lowest_layer(socket).socket();
    tcp.open(asio::ip::tcp::v4());
    // A fixed small buffer, so that a peer that stops reading stalls us whatever the system's
    // socket buffer settings are.
    if (buffer == SendBuffer::small) tcp.set_option(asio::socket_base::send_buffer_size(65536));
    beast::get_lowest_layer(socket).connect({asio::ip::address_v4::loopback(), port});
    socket.handshake("127.0.0.1:" + std::to_string(port), "/");
    return socket;
}

MuxHandle start(IoThread& thread, FakePeer& peer, MuxTimings timings,
                SendBuffer buffer = SendBuffer::system) {
    auto mux = start_mux(open_plain(thread, peer.port(), buffer), timings);
    EXPECT_TRUE(peer.next("open"));
    return mux;
}

// A peer's "binary" line: plane, compressed flag, length, payload hex.
struct SeenFrame {
    int plane = -1;
    int compressed = -1;
    std::size_t length = 0;
    std::string payload_hex;
};

std::optional<SeenFrame> next_frame(FakePeer& peer) {
    const auto line = peer.next("binary ");
    if (!line) return std::nullopt;
    const auto words = words_of(*line);
    if (words.size() < 6) return SeenFrame{};
    return SeenFrame{std::stoi(words[2]), std::stoi(words[3]), std::stoul(words[4]), words[5]};
}


TEST(Mux, sends_frames_on_both_planes_and_compresses_once_switched_on) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    const std::string large(2000, 'a');

    ASSERT_TRUE(write(thread, mux, 0, "hello"));
    ASSERT_TRUE(write(thread, mux, 1, large));
    set_compress(mux, Compression::on);
    ASSERT_TRUE(write(thread, mux, 1, large));
    ASSERT_TRUE(write(thread, mux, 0, std::string(1023, 'b')));
    ASSERT_TRUE(write(thread, mux, 0, ""));

    struct Expected {
        int plane;
        int compressed;
        std::string payload;
    };
    const Expected expected[] = {
        {0, 0, "hello"}, {1, 0, large}, {1, 1, large}, {0, 0, std::string(1023, 'b')}, {0, 0, ""}};
    for (const Expected& want : expected) {
        const auto seen = next_frame(peer);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->plane, want.plane);
        EXPECT_EQ(seen->compressed, want.compressed);
        EXPECT_EQ(seen->length, want.payload.size());
        EXPECT_EQ(seen->payload_hex, want.payload.empty() ? "-" : hex(want.payload));
    }
}

TEST(Mux, sorts_incoming_frames_by_plane_and_ignores_everything_else) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    const std::string large = "compressed by python " + std::string(3000, 'z');

    peer.command("frame 0 " + hex("first"));
    peer.command("frame 5 " + hex("plane five"));
    peer.command("raw");   // an empty binary message
    peer.command("text not a frame");
    peer.command("pong 01");
    peer.command("frame 1 " + hex("device"));
    peer.command("deflated 0 " + hex(large));
    peer.command("frame 0");   // the header alone: an empty payload
    peer.command("frame 0 " + hex("last"));

    EXPECT_EQ(receive(thread, mux.plane0), "first");
    EXPECT_EQ(receive(thread, mux.plane0), large);
    EXPECT_EQ(receive(thread, mux.plane0), "");
    EXPECT_EQ(receive(thread, mux.plane0), "last");
    EXPECT_EQ(receive(thread, mux.plane1), "device");
    EXPECT_EQ(mux.plane1.try_receive(), std::unexpected(runtime::ChannelError::empty));
}

TEST(Mux, sends_messages_as_json_and_reads_server_messages_from_plane_0) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});

    ASSERT_TRUE(await_on(thread, plane_send(mux, 0, ClientMsg{client::Echo{"hi"}})));
    RpcResponse answer{.id = 7, .result = nlohmann::json(true), .error = std::nullopt};
    ASSERT_TRUE(await_on(thread, plane_send(mux, 1, answer)));
    auto seen = next_frame(peer);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->plane, 0);
    EXPECT_EQ(seen->payload_hex, hex(R"({"t":"echo","text":"hi"})"));
    seen = next_frame(peer);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->plane, 1);
    EXPECT_EQ(seen->payload_hex, hex(R"({"id":7,"result":true})"));

    peer.command("frame 0 " + hex(R"({"t":"echo","text":"back"})"));
    peer.command("frame 0 " + hex("not json"));
    peer.command("frame 0 " + hex(R"({"t":"error","message":"slow down"})"));
    peer.command("close");
    auto message = await_on(thread, plane_recv(mux));
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, ServerMsg{server::Echo{"back"}});
    message = await_on(thread, plane_recv(mux));
    ASSERT_FALSE(message);
    EXPECT_NE(message.error().text(), plane_closed);
    message = await_on(thread, plane_recv(mux));
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, ServerMsg{server::Error{"slow down"}});
    message = await_on(thread, plane_recv(mux));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().text(), "plane closed before a frame arrived");
}

TEST(Mux, accepts_a_frame_with_a_64_MiB_payload) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    peer.command("filled 1 " + std::to_string(max_inflated_payload) + " 5a");
    const auto payload = receive(thread, mux.plane1);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), max_inflated_payload);
    EXPECT_EQ(payload->find_first_not_of('Z'), std::string::npos);
}

TEST(Mux, pings_every_period_starting_one_period_after_the_start) {
    FakePeer peer;
    IoThread thread;
    const MuxTimings timings{.ping = 200ms, .silence = 60s};
    // Measured on this side: the multiplexer starts after this moment and timers never fire
    // early, so the k-th ping cannot be seen before k periods have passed. (The peer's own
    // clock starts when it has taken the connection, which on a loaded machine may be after
    // the multiplexer started.)
    const auto before_start = std::chrono::steady_clock::now();
    auto mux = start(thread, peer, timings);
    for (long k = 1; k <= 3; ++k) {
        const auto ping = peer.next("ping ");
        ASSERT_TRUE(ping);
        EXPECT_EQ(words_of(*ping).at(2), "-") << "keep-alive pings are empty";
        EXPECT_GE(std::chrono::steady_clock::now() - before_start, k * 200ms) << *ping;
    }
}

TEST(Mux, answered_pings_keep_a_quiet_connection_alive) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 50ms, .silence = 300ms});
    // Several silence limits pass with nothing but pings and their pongs.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer.next("ping "));
    peer.command("frame 0 " + hex("still here"));
    EXPECT_EQ(receive(thread, mux.plane0), "still here");
}

TEST(Mux, a_silent_peer_ends_the_reader_after_the_silence_limit) {
    FakePeer peer;
    peer.command("auto_pong off");
    IoThread thread;
    const auto started = std::chrono::steady_clock::now();
    auto mux = start(thread, peer, {.ping = 50ms, .silence = 400ms});
    peer.command("frame 0 " + hex("queued before the end"));

    EXPECT_EQ(receive(thread, mux.plane0), "queued before the end");
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(receive(thread, mux.plane1), std::unexpected(runtime::ChannelError::closed));
    // The connection is over: the writer has closed it, and writing fails.
    EXPECT_TRUE(peer.next("close ") || peer.next("eof "));
    Result<void> written;
    for (int attempt = 0; attempt < 200 && written; ++attempt) {
        written = write(thread, mux, 0, "late");
        if (written) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), mux_writer_closed);
}

TEST(Mux, a_probe_ends_a_silent_connection_after_the_probe_limit) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 60s, .probe = 300ms});
    peer.command("auto_pong off");
    peer.command("frame 0 " + hex("sync"));
    ASSERT_EQ(receive(thread, mux.plane0), "sync"); // the peer now answers nothing

    const auto probed = std::chrono::steady_clock::now();
    request_probe(mux);
    const auto ping = peer.next("ping ");
    ASSERT_TRUE(ping);
    EXPECT_EQ(words_of(*ping).at(2), hex("probe"));
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
    const auto waited = std::chrono::steady_clock::now() - probed;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 30s) << "the probe limit, not the silence limit, ended the reader";
}

// That the pong puts the deadline back past the probe limit is a case of the liveness rules.
TEST(Mux, the_pong_to_a_probe_keeps_the_connection) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 60s, .probe = 1500ms});
    // Requests made before the writer's next turn count as one: both are made in one handler
    // on the runtime thread, so the writer cannot run between them.
    asio::post(thread.io, [&mux] {
        request_probe(mux);
        request_probe(mux);
    });
    ASSERT_TRUE(peer.next("ping "));
    peer.command("frame 0 " + hex("alive"));
    EXPECT_EQ(receive(thread, mux.plane0), "alive");
    EXPECT_FALSE(peer.next("ping ", 200ms)) << "two requests sent two probes";
}

TEST(Mux, a_long_wait_on_a_full_plane_does_not_count_as_silence) {
    FakePeer peer;
    peer.command("auto_pong off");
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 100ms, .silence = 300ms});
    // More frames than the plane holds; the rest wait unread while nobody takes from the plane
    // for several silence limits, timed by the writer's unanswered pings.
    for (int i = 0; i < 80; ++i) peer.command("frame 0 " + hex("m" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(peer.next("ping "));
    for (int i = 0; i < 80; ++i) ASSERT_EQ(receive(thread, mux.plane0), "m" + std::to_string(i));
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
}

TEST(Mux, text_and_unsolicited_pongs_move_the_deadline) {
    FakePeer peer;
    peer.command("auto_pong off");
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 400ms});
    // Four silence limits of nothing but text and pongs, 50 ms apart.
    peer.command("repeat 16 50 text keep-alive");
    peer.command("repeat 16 50 pong 01");
    peer.command("frame 0 " + hex("after the chatter"));
    EXPECT_EQ(receive(thread, mux.plane0), "after the chatter");
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
}

TEST(Mux, a_frame_that_does_not_decode_ends_the_reader) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    peer.command("frame 1 " + hex("before"));
    peer.command("raw 80ffffffff");
    peer.command("frame 1 " + hex("after"));
    EXPECT_EQ(receive(thread, mux.plane1), "before");
    EXPECT_EQ(receive(thread, mux.plane1), std::unexpected(runtime::ChannelError::closed));
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
}

TEST(Mux, a_close_from_the_peer_ends_the_reader) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    peer.command("close");
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
}

TEST(Mux, dropping_the_handle_closes_the_websocket) {
    FakePeer peer;
    IoThread thread;
    std::optional<MuxHandle> mux = start(thread, peer, {});
    ASSERT_TRUE(write(thread, *mux, 0, "bye"));
    ASSERT_TRUE(next_frame(peer));
    mux.reset();
    const auto close = peer.next("close ");
    ASSERT_TRUE(close);
    EXPECT_EQ(words_of(*close).at(2), "1000");
}

TEST(Mux, a_failed_send_ends_the_writer_and_every_later_write_fails) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {});
    peer.command("abort");
    Result<void> written;
    for (int attempt = 0; attempt < 200 && written; ++attempt) {
        written = write(thread, mux, 0, std::string(100000, 'x'));
        if (written) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(written) << "writing to a reset connection kept succeeding";
    EXPECT_EQ(written.error().text(), "mux writer closed");
    EXPECT_EQ(write(thread, mux, 1, "again").error().text(), "mux writer closed");
}

// Starts writing `count` items on plane 0 (the first one `first_size` bytes, then one byte
// each) and counts the writes that have returned.
struct Writes {
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::atomic<bool> finished{false};
    std::string first_error;
};

void start_writes(IoThread& thread, const MuxHandle& mux, Writes& writes, int count,
                  std::size_t first_size) {
    asio::co_spawn(
        thread.io,
        [&mux, &writes, count, first_size]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto written = co_await mux_write(mux, 0, std::string(i == 0 ? first_size : 1, 'w'));
                if (written) {
                    ++writes.succeeded;
                } else {
                    if (writes.failed++ == 0) writes.first_error = written.error().text();
                }
            }
            writes.finished = true;
        },
        [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
}

// Waits (generously) until `counter` reaches `count`, then a while longer, and returns it.
int count_after_reaching(const std::atomic<int>& counter, int count) {
    for (int i = 0; i < 600 && counter < count; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    return counter.load();
}

TEST(Mux, a_full_queue_holds_writers_back_until_the_peer_reads_again) {
    FakePeer peer({.small_receive_buffer = true});
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 120s}, SendBuffer::small);
    peer.command("reading off");
    // The first item is far larger than every socket buffer, so the writer stays stuck on it;
    // behind it the queue takes 64 more, and the 66th write waits.
    Writes writes;
    start_writes(thread, mux, writes, 100, 16u << 20);
    const int held = 1 + static_cast<int>(mux_queue_capacity);
    EXPECT_EQ(count_after_reaching(writes.succeeded, held), held);
    EXPECT_FALSE(writes.finished);

    peer.command("reading on");
    const auto big = next_frame(peer);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->length, 16u << 20);
    for (int i = 1; i < 100; ++i) ASSERT_TRUE(next_frame(peer)) << i;
    EXPECT_EQ(writes.succeeded, 100);
    EXPECT_TRUE(writes.finished);
}

TEST(Mux, a_peer_that_stops_reading_does_not_hold_the_writer_after_the_reader_ends) {
    FakePeer peer({.small_receive_buffer = true});
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 500ms, .close = 500ms},
                     SendBuffer::small);
    peer.command("reading off");
    Writes writes;
    start_writes(thread, mux, writes, 100, 16u << 20);
    // The silent peer ends the reader; the writer's stuck send is cancelled with it, so the
    // waiting writers are released with the writer's end instead of hanging.
    EXPECT_EQ(receive(thread, mux.plane0), std::unexpected(runtime::ChannelError::closed));
    for (int i = 0; i < 600 && !writes.finished; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(writes.finished);
    EXPECT_GE(writes.failed, 1);
    EXPECT_EQ(writes.first_error, "mux writer closed");
}

TEST(Mux, pings_still_go_out_while_the_queue_is_saturated) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 10ms, .silence = 60s});
    asio::co_spawn(
        thread.io,
        [&mux]() -> asio::awaitable<void> {
            for (int i = 0; i < 400; ++i)
                EXPECT_TRUE(co_await mux_write(mux, 1, std::string(32 * 1024, 'q')));
        },
        [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(next_frame(peer)) << i;
    // Pings went out between the frames, not only once the queue ran dry.
    const auto lines = peer.lines();
    std::size_t last_frame = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with("binary ")) last_frame = i;
    std::size_t pings_among_frames = 0;
    for (std::size_t i = 0; i < last_frame; ++i)
        if (lines[i].starts_with("ping ")) ++pings_among_frames;
    EXPECT_GE(pings_among_frames, 1u);
}

// Writers queue while a large send is under way and while the queue is full: every payload
// arrives once, whole, on its plane, and each writer's payloads in the order it wrote them.
TEST(Mux, writes_from_several_tasks_arrive_in_order_while_a_send_is_in_flight) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 60s});
    constexpr int tasks = 4;
    constexpr int per_task = 50; // together more than the queue holds
    const std::size_t large = 4u << 20;
    std::atomic<int> done{0};
    asio::post(thread.io, [&] {
        for (int task = -1; task < tasks; ++task) {
            asio::co_spawn(
                thread.io,
                [&mux, &done, task, large]() -> asio::awaitable<void> {
                    if (task < 0) {
                        EXPECT_TRUE(co_await mux_write(mux, 1, std::string(large, 'L')));
                        co_return;
                    }
                    for (int i = 0; i < per_task; ++i) {
                        std::string payload = std::to_string(task) + ":" + std::to_string(i);
                        EXPECT_TRUE(co_await mux_write(mux, static_cast<std::uint8_t>(task % 2),
                                                       std::move(payload)));
                    }
                    ++done;
                },
                [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
        }
    });
    const auto first = next_frame(peer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, large) << "the first write queued went out first";
    std::vector<int> next(tasks, 0);
    for (int n = 0; n < tasks * per_task; ++n) {
        const auto seen = next_frame(peer);
        ASSERT_TRUE(seen) << n;
        std::string text;
        for (std::size_t i = 0; i + 1 < seen->payload_hex.size(); i += 2)
            text += static_cast<char>(std::stoi(seen->payload_hex.substr(i, 2), nullptr, 16));
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        const int task = std::stoi(text.substr(0, colon));
        ASSERT_GE(task, 0);
        ASSERT_LT(task, tasks);
        EXPECT_EQ(seen->plane, task % 2) << text;
        EXPECT_EQ(text.substr(colon + 1), std::to_string(next[task])) << text;
        ++next[task];
    }
    EXPECT_EQ(next, std::vector<int>(tasks, per_task));
    EXPECT_EQ(done, tasks);
}

// Each payload is written from the task that has just received the echo of an earlier one,
// with several in flight and some larger than one socket write, over both planes: the echoes
// come back whole and in order.
TEST(Mux, a_task_that_writes_as_it_receives_gets_every_echo_in_order) {
    FakePeer peer;
    IoThread thread;
    auto mux = start(thread, peer, {.ping = 60s, .silence = 60s});
    peer.command("echo on");
    constexpr int count = 150;
    constexpr int in_flight = 3;
    auto payload = [](int i) {
        const std::size_t size = i % 10 == 0 ? 200000 : 1 + static_cast<std::size_t>(i * 37 % 3000);
        return std::string(size, static_cast<char>('a' + i % 26));
    };
    const int mismatches = await_on(thread, [&]() -> asio::awaitable<int> {
        int wrong = 0;
        for (int i = 0; i < count + in_flight; ++i) {
            if (i >= in_flight) {
                const int answered = i - in_flight;
                const auto& plane = answered % 2 == 0 ? mux.plane0 : mux.plane1;
                auto echoed = co_await plane.receive();
                if (!echoed || *echoed != payload(answered)) ++wrong;
            }
            if (i < count) {
                std::string next = payload(i);
                if (!co_await mux_write(mux, static_cast<std::uint8_t>(i % 2), std::move(next)))
                    ++wrong;
            }
        }
        co_return wrong;
    }());
    EXPECT_EQ(mismatches, 0);
}

// A self-signed certificate for the TLS peer, written as PEM files.
struct TlsFiles {
    TlsFiles() {
        folder = std::filesystem::temp_directory_path() / ("qv-mux-tls-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        certificate = (folder / "cert.pem").string();
        key = (folder / "key.pem").string();
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, pkey);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, pkey, EVP_sha256());
        FILE* file = std::fopen(certificate.c_str(), "w");
        PEM_write_X509(file, cert);
        std::fclose(file);
        file = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(file, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);
        X509_free(cert);
        EVP_PKEY_free(pkey);
    }
    ~TlsFiles() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::string certificate;
    std::string key;
};

TEST(Mux, runs_over_tls_as_over_plain_tcp) {
    TlsFiles files;
    FakePeer peer({.tls_certificate = files.certificate, .tls_key = files.key});
    IoThread thread;
    // Certificate checks belong to the session's pinned context; this test is about framing.
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    TlsWebSocket socket(thread.io, context);
    beast::get_lowest_layer(socket).connect({asio::ip::address_v4::loopback(), peer.port()});
    socket.next_layer().handshake(asio::ssl::stream_base::client);
    socket.handshake("localhost", "/");
    // Pings a second apart: the handle is dropped right after one, never while one is being
    // sent (a drop during a send shuts the socket without a closing handshake).
    std::optional<MuxHandle> mux = start_mux(std::move(socket), {.ping = 1s, .silence = 60s});
    ASSERT_TRUE(peer.next("open"));

    peer.command("echo on");
    set_compress(*mux, Compression::on);
    const std::string large = "over tls " + std::string(5000, 't');
    ASSERT_TRUE(write(thread, *mux, 0, large));
    const auto seen = next_frame(peer);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->compressed, 1);
    EXPECT_EQ(receive(thread, mux->plane0), large);
    ASSERT_TRUE(peer.next("ping "));
    // One more echo: the writer sends in order, so once it is back the ping's send has
    // completed too, and the handle is dropped between sends however slow the machine is.
    ASSERT_TRUE(write(thread, *mux, 0, "after the ping"));
    EXPECT_EQ(receive(thread, mux->plane0), "after the ping");
    mux.reset();
    EXPECT_TRUE(peer.next("close ")) << ::testing::PrintToString(peer.lines());
}

} // namespace
} // namespace qv::protocol
