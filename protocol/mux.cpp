#include "protocol/mux.hpp"

#include "protocol/rpc.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>

namespace qv::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::string_view probe_ping = "probe";

// Keeps a large read buffer only while large messages keep coming.
constexpr std::size_t kept_read_buffer = 1024 * 1024;

// Beast writes a client's masked frames through a buffer of this size; the default (4 KiB)
// costs a system call per 4 KiB of a large frame.
constexpr std::size_t write_buffer_bytes = 64 * 1024;

// What the writer sends next.
struct Outgoing {
    enum class Kind { nothing, frame, ping, probe, end } kind;
    PlaneItem item;
};

template <typename Stream>
class MuxCore final : public detail::MuxControl,
                      public std::enable_shared_from_this<MuxCore<Stream>> {
public:
    using Socket = websocket::stream<Stream>;

    MuxCore(Socket socket, MuxTimings timings)
        : socket_(std::move(socket)), timings_(timings), executor_(socket_.get_executor()),
          alarm_(executor_), pings_(timings.ping), close_timer_(executor_),
          random_(std::random_device{}()), watchdog_(executor_), liveness_(timings) {}

    void configure() {
        // Our own deadlines govern the connection: no Beast idle timeout or keep-alive, and
        // no expiry left over from connecting on the TCP stream.
        socket_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           websocket::stream_base::none(), false});
        beast::get_lowest_layer(socket_).expires_never();
        // Every frame is written whole, so Nagle's algorithm can only hold back its last few
        // bytes (a masked frame goes out in chunks) until the peer acknowledges the rest.
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        socket_.read_message_max(max_frame_message);
        socket_.auto_fragment(false);
        socket_.write_buffer_bytes(write_buffer_bytes);
        socket_.binary(true);
        // Pings, pongs and close frames are traffic too: they prove the peer is alive.
        socket_.control_callback([this](websocket::frame_type, beast::string_view) {
            feed_reader(ReaderEvent::traffic);
        });
    }

    // The item goes out before the caller's write returns when the writer sleeps and the
    // caller runs on the connection's thread: the writer runs at once instead of a turn of
    // the event loop later.
    void wake_writer() override {
        asio::dispatch(executor_, [self = this->shared_from_this()] { self->wake_if_idle(true); });
    }

    // Woken at the writer's next turn, not at once: requests made before it gets there, in
    // one handler as in many, count as one.
    void request_probe() override {
        probe_requested_.store(true);
        asio::dispatch(executor_, [self = this->shared_from_this()] { self->wake_if_idle(false); });
    }

    void abandon() override {
        asio::dispatch(executor_, [self = this->shared_from_this()] { self->stop_writer(); });
    }

    static asio::awaitable<void> run_writer(std::shared_ptr<MuxCore> self,
                                            runtime::Receiver<PlaneItem> queue) {
        co_await self->write_loop(queue);
        // The ping alarm holds the connection alive while it waits.
        self->alarm_.cancel();
        // Items still queued are dropped, and senders learn at once that nobody writes.
        queue.close();
        co_await self->close_socket();
        self->writer_ = WriterState::done;
    }

    static asio::awaitable<void> run_reader(std::shared_ptr<MuxCore> self,
                                            runtime::Sender<std::string> plane0,
                                            runtime::Sender<std::string> plane1) {
        co_await self->read_loop(plane0, plane1);
        self->feed_reader(ReaderEvent::end);
        // A connection nobody reads from is over; a writer stuck on a peer that stopped
        // reading must not hold it open forever.
        self->stop_writer();
    }

    const asio::any_io_executor& socket_executor() const { return executor_; }

    // Last resort after a task failed in a way it could not handle.
    void shut_down() {
        feed_reader(ReaderEvent::end);
        alarm_.cancel();
        stop_writer();
        close_tcp();
    }

private:
    enum class WriterState { idle, running, sending, closing, done };

    // ---- writer ----

    asio::awaitable<void> write_loop(runtime::Receiver<PlaneItem>& queue) {
        Clock::time_point next_ping = pings_.resume(Clock::now(), PingEvent::start).until;
        for (;;) {
            if (stopping_) co_return;
            Outgoing next = take_ready(queue, next_ping);
            if (next.kind == Outgoing::Kind::end) co_return;
            if (next.kind == Outgoing::Kind::nothing) {
                // Sleep until the next ping or a wake (an item, a probe, a stop). The ping
                // alarm is set only when the ping's time changes: setting the process's
                // earliest timer costs a system call, which every small message would pay.
                writer_ = WriterState::idle;
                if (alarm_set_for_ != next_ping) arm_ping_alarm(next_ping);
                // Nothing cancels the writer, so only a wake ends the wait.
                [[maybe_unused]] const runtime::Notified woken = co_await wake_.notified();
                continue;
            }
            writer_ = WriterState::sending;
            const beast::error_code error = co_await send(next);
            writer_ = WriterState::running;
            if (error) co_return;
        }
    }

    // The alarm wakes a sleeping writer when the ping is due; a writer that is busy then
    // finds the ping due at its next turn.
    void arm_ping_alarm(Clock::time_point when) {
        alarm_set_for_ = when;
        alarm_.expires_at(when);
        alarm_.async_wait([self = this->shared_from_this()](beast::error_code error) {
            if (error) return; // moved or stopped
            self->alarm_set_for_ = {};
            self->wake_if_idle(false);
        });
    }

    // Looks at the three sources without waiting, starting at a random one so that none of
    // them can starve the others. Leaves in `next_ping` when the writer must wake for a ping.
    Outgoing take_ready(runtime::Receiver<PlaneItem>& queue, Clock::time_point& next_ping) {
        const unsigned start = random_() % 3;
        for (unsigned step = 0; step < 3; ++step) {
            switch ((start + step) % 3) {
            case 0: {
                auto item = queue.try_receive();
                if (item) return {Outgoing::Kind::frame, std::move(*item)};
                if (item.error() == runtime::ChannelError::closed)
                    return {Outgoing::Kind::end, {}};
                break;
            }
            case 1: {
                const PingAction ping = pings_.resume(Clock::now(), PingEvent::turn);
                if (ping.kind == PingAction::Kind::send) return {Outgoing::Kind::ping, {}};
                next_ping = ping.until;
                break;
            }
            case 2:
                if (probe_requested_.exchange(false)) return {Outgoing::Kind::probe, {}};
                break;
            }
        }
        return {Outgoing::Kind::nothing, {}};
    }

    asio::awaitable<beast::error_code> send(const Outgoing& next) {
        if (next.kind == Outgoing::Kind::frame) {
            const Compression compress = this->compress.load() ? Compression::on : Compression::off;
            if (auto frame = compressed_frame(next.item.plane, next.item.payload, compress)) {
                auto [error, written] = co_await socket_.async_write(
                    asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
                co_return error;
            }
            const auto header = static_cast<std::uint8_t>(next.item.plane & plane_mask);
            const std::array<asio::const_buffer, 2> frame = {asio::buffer(&header, 1),
                                                             asio::buffer(next.item.payload)};
            auto [error, written] =
                co_await socket_.async_write(frame, asio::as_tuple(asio::use_awaitable));
            co_return error;
        }
        websocket::ping_data payload;
        if (next.kind == Outgoing::Kind::probe) {
            feed_reader(ReaderEvent::probe);
            payload.assign(probe_ping.data(), probe_ping.size());
        }
        auto [error] = co_await socket_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
        co_return error;
    }

    // Wakes the sleeping writer once: the waker marks it running, so that a second wake
    // before it runs stores no permit that would cost it an empty turn later. `at_once` runs
    // it before this returns (the caller must be on the connection's thread).
    void wake_if_idle(bool at_once) {
        if (writer_ != WriterState::idle) return;
        writer_ = WriterState::running;
        if (at_once) {
            wake_.notify_one_here();
        } else {
            wake_.notify_one();
        }
    }

    // Ends the writer: at its next turn when it is between sends; at once when a send is
    // pending, since that send may never finish on a peer that stopped reading.
    void stop_writer() {
        if (stopping_) return;
        stopping_ = true;
        if (writer_ == WriterState::sending) close_tcp();
        wake_if_idle(false);
    }

    // The closing handshake, bounded in time; then the socket is shut whatever happened, so
    // that the reader ends too.
    asio::awaitable<void> close_socket() {
        writer_ = WriterState::closing;
        close_timer_.expires_after(timings_.close);
        close_timer_.async_wait([self = this->shared_from_this()](beast::error_code error) {
            if (!error) self->close_tcp();
        });
        // A failed close changes nothing: the socket is shut below either way.
        [[maybe_unused]] auto [error] = co_await socket_.async_close(
            websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        close_timer_.cancel();
        close_tcp();
    }

    void close_tcp() {
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                           ignored);
        beast::get_lowest_layer(socket_).socket().close(ignored);
    }

    // ---- reader ----

    asio::awaitable<void> read_loop(runtime::Sender<std::string>& plane0,
                                    runtime::Sender<std::string>& plane1) {
        feed_reader(ReaderEvent::start);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            if (buffer.capacity() > kept_read_buffer) buffer.shrink_to_fit();
            auto [error, size] = co_await socket_.async_read(
                buffer, asio::bind_cancellation_slot(read_cancel_.slot(),
                                                     asio::as_tuple(asio::use_awaitable)));
            if (error || liveness_.gave_up()) co_return;
            feed_reader(ReaderEvent::traffic);
            if (!socket_.got_binary() || size == 0) continue;

            const auto data = buffer.cdata();
            auto frame =
                decode_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
            if (!frame) co_return;
            if (frame->plane != control_plane && frame->plane != device_plane) continue;
            auto& plane = frame->plane == control_plane ? plane0 : plane1;

            // The session's receive runs on at once, as a bare socket read would have resumed
            // it: nothing here is looked at again before the next read.
            auto queued = plane.try_send_and_run_receiver(std::move(frame->payload));
            if (queued) continue;
            if (queued.error() == runtime::ChannelError::closed) co_return;
            // The plane is full: wait for the session without reading anything and without
            // counting the wait as silence of the peer.
            feed_reader(ReaderEvent::pause);
            auto sent = co_await plane.send(std::move(frame->payload));
            if (!sent) co_return;
            feed_reader(ReaderEvent::resume);
        }
    }

    // Carries out what the liveness rules answer: the watchdog is the reader's alarm.
    void feed_reader(ReaderEvent event) {
        const ReaderAction action = liveness_.resume(Clock::now(), event);
        switch (action.kind) {
        case ReaderAction::Kind::none:
            return;
        case ReaderAction::Kind::wait:
            arm_watchdog(action.until);
            return;
        case ReaderAction::Kind::give_up:
            read_cancel_.emit(asio::cancellation_type::terminal);
            return;
        case ReaderAction::Kind::done:
            watchdog_.cancel();
            return;
        }
    }

    void arm_watchdog(Clock::time_point when) {
        watchdog_.expires_at(when);
        watchdog_.async_wait([self = this->shared_from_this()](beast::error_code error) {
            if (error) return; // re-armed or stopped
            self->feed_reader(ReaderEvent::alarm);
        });
    }

    Socket socket_;
    const MuxTimings timings_;
    asio::any_io_executor executor_;

    // Writer state.
    asio::steady_timer alarm_;
    Clock::time_point alarm_set_for_{};
    // What the sleeping writer waits on.
    runtime::Notify wake_;
    PingSchedule pings_;
    WriterState writer_ = WriterState::running;
    bool stopping_ = false;
    std::atomic<bool> probe_requested_{false};
    asio::steady_timer close_timer_;
    std::minstd_rand random_;

    // Reader state.
    asio::steady_timer watchdog_;
    ReaderLiveness liveness_;
    asio::cancellation_signal read_cancel_;
};

} // namespace

namespace detail {

struct MuxAccess {
    template <typename Stream>
    static MuxHandle start(websocket::stream<Stream> socket, MuxTimings timings) {
        auto core = std::make_shared<MuxCore<Stream>>(std::move(socket), timings);
        core->configure();
        auto [outgoing, writer_queue] = runtime::make_channel<PlaneItem>(mux_queue_capacity);
        auto [plane0_sender, plane0] = runtime::make_channel<std::string>(mux_queue_capacity);
        auto [plane1_sender, plane1] = runtime::make_channel<std::string>(mux_queue_capacity);

        const auto executor = core->socket_executor();
        asio::co_spawn(executor, MuxCore<Stream>::run_writer(core, std::move(writer_queue)),
                       [core](std::exception_ptr failure) {
                           report("mux writer", failure);
                           if (failure) core->shut_down();
                       });
        asio::co_spawn(executor,
                       MuxCore<Stream>::run_reader(core, std::move(plane0_sender),
                                                   std::move(plane1_sender)),
                       [core](std::exception_ptr failure) {
                           report("mux reader", failure);
                           if (failure) core->shut_down();
                       });
        return MuxHandle(std::move(outgoing), std::move(plane0), std::move(plane1), core);
    }

    static void report(const char* task, std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s failed: %s\n", task, error.what());
        } catch (...) {
            std::fprintf(stderr, "%s failed\n", task);
        }
    }
};

} // namespace detail

MuxHandle::MuxHandle(runtime::Sender<PlaneItem> outgoing, runtime::Receiver<std::string> plane0,
                     runtime::Receiver<std::string> plane1,
                     std::shared_ptr<detail::MuxControl> control)
    : plane0(std::move(plane0)), plane1(std::move(plane1)), outgoing_(std::move(outgoing)),
      control_(std::move(control)) {}

MuxHandle& MuxHandle::operator=(MuxHandle&& other) noexcept {
    if (this != &other) {
        release();
        plane0 = std::move(other.plane0);
        plane1 = std::move(other.plane1);
        outgoing_ = std::move(other.outgoing_);
        control_ = std::move(other.control_);
    }
    return *this;
}

MuxHandle::~MuxHandle() { release(); }

void MuxHandle::release() {
    outgoing_.close();
    if (auto control = std::move(control_)) control->abandon();
}

MuxHandle start_mux(PlainWebSocket socket, MuxTimings timings) {
    return detail::MuxAccess::start(std::move(socket), timings);
}

MuxHandle start_mux(TlsWebSocket socket, MuxTimings timings) {
    return detail::MuxAccess::start(std::move(socket), timings);
}

namespace {

asio::awaitable<Result<void>> queue_item(runtime::Sender<PlaneItem> outgoing,
                                         std::shared_ptr<detail::MuxControl> control,
                                         PlaneItem item) {
    // A queue with room takes the item at once, without a second task: only a full one makes
    // the caller wait. A caller cancelled before it queued anything learns so, as from send().
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return fail(std::string(runtime::to_string(runtime::ChannelError::cancelled)));
    auto sent = outgoing.try_send(std::move(item));
    if (!sent && sent.error() == runtime::ChannelError::full)
        sent = co_await outgoing.send(std::move(item));
    if (!sent) {
        if (sent.error() == runtime::ChannelError::cancelled)
            co_return fail(std::string(runtime::to_string(sent.error())));
        co_return fail(std::string(mux_writer_closed));
    }
    if (control) control->wake_writer();
    co_return Result<void>{};
}

// Message texts start with room for a typical small message.
constexpr std::size_t initial_message_room = 128;

asio::awaitable<Result<ServerMsg>>
read_server_msg(asio::awaitable<std::expected<std::string, runtime::ChannelError>> next_payload) {
    auto payload = co_await std::move(next_payload);
    if (!payload) {
        if (payload.error() == runtime::ChannelError::cancelled)
            co_return fail(std::string(runtime::to_string(payload.error())));
        co_return fail(std::string(plane_closed));
    }
    co_return server_msg_from_json(*payload);
}

} // namespace

asio::awaitable<Result<void>> mux_write(const MuxHandle& handle, std::uint8_t plane,
                                        std::string payload) {
    if (!handle.control_) return queue_item({}, nullptr, {});
    return queue_item(handle.outgoing_, handle.control_, PlaneItem{plane, std::move(payload)});
}

asio::awaitable<Result<void>> plane_send(const MuxHandle& handle, std::uint8_t plane,
                                         const ClientMsg& message) {
    std::string text;
    text.reserve(initial_message_room);
    client_msg_to_json(message, text);
    return mux_write(handle, plane, std::move(text));
}

asio::awaitable<Result<void>> plane_send(const MuxHandle& handle, std::uint8_t plane,
                                         const RpcResponse& response) {
    std::string text;
    text.reserve(initial_message_room);
    rpc_response_to_json(response, text);
    return mux_write(handle, plane, std::move(text));
}

asio::awaitable<Result<ServerMsg>> plane_recv(const MuxHandle& handle) {
    return read_server_msg(handle.plane0.receive());
}

void set_compress(const MuxHandle& handle, Compression compress) {
    if (handle.control_) handle.control_->compress.store(compress == Compression::on);
}

void request_probe(const MuxHandle& handle) {
    if (handle.control_) handle.control_->request_probe();
}

} // namespace qv::protocol
