/*
 * Serves one connected session from a single loop. Four forwarders (the two planes, the outbound
 * channel and the network-back notifier) and the request pump each turn what they get into an
 * Event and send it to one bounded queue. The loop takes one event at a time, so in_flight, served
 * and the pump are touched by the loop alone and need no lock. A device frame starts a request in
 * the pump; its finished record comes back through the same queue, and only then is the answer
 * sent.
 */
#include "core/session/serving_loop.hpp"

#include "runtime/channel.hpp"
#include "core/session/consent_gate.hpp"
#include "core/session/control_plane.hpp"
#include "core/session/outbound.hpp"
#include "core/session/request_pump.hpp"
#include "core/session/run_control.hpp"
#include "protocol/json_writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <memory>
#include <set>
#include <variant>

namespace qv::session {

namespace asio = boost::asio;

namespace {

// Carries no data: its arrival makes the loop probe the connection.
struct NetworkBack {};
struct OutboundMessage {
    protocol::ClientMsg message;
};
// Control and device payloads are both plain text; separate types let the variant keep their
// planes apart.
struct ControlFrame {
    std::string payload;
};
struct DeviceFrame {
    std::string payload;
};
// A source ended: a plane, or the outbound channel.
struct SourceClosed {};

using Event = std::variant<NetworkBack, OutboundMessage, ControlFrame, DeviceFrame, FinishedRequest,
                           SourceClosed>;

// Small, so that a source waits (and the connection's own queues fill up and push back on the
// server) while the loop is busy, instead of piling events up in memory.
constexpr std::size_t event_queue_capacity = 8;

using EventSender = runtime::Sender<Event>;

// Serves both planes; wrap decides which event type a payload becomes. The forwarder holds at most
// one payload while the queue is full and receives no further one until that is taken.
template <typename Wrap>
asio::awaitable<void> forward_payloads(runtime::Receiver<std::string> from, EventSender to, Wrap wrap) {
    for (;;) {
        auto payload = co_await from.receive();
        if (!payload) {
            // Only a closed source is reported, which ends the session. After another error the
            // forwarder leaves without an event.
            if (payload.error() == runtime::ChannelError::closed) {
                Event closed{SourceClosed{}};
                (void)co_await to.send(std::move(closed));
            }
            co_return;
        }
        Event event = wrap(std::move(*payload));
        if (!co_await to.send(std::move(event))) co_return;
    }
}

// Holds its own share of the channel, so the channel outlives the Forwarders object until this
// coroutine has wound down.
asio::awaitable<void> forward_outbound(std::shared_ptr<OutboundChannel> outbound, EventSender to) {
    for (;;) {
        auto message = co_await outbound->receiver().receive();
        if (!message) {
            if (message.error() == runtime::ChannelError::closed) {
                Event closed{SourceClosed{}};
                (void)co_await to.send(std::move(closed));
            }
            co_return;
        }
        Event event{OutboundMessage{std::move(*message)}};
        if (!co_await to.send(std::move(event))) co_return;
    }
}

// Unlike the other forwarders it sends no SourceClosed, so its end does not end the session.
asio::awaitable<void> forward_network_back(EventSender to) {
    for (;;) {
        // A fresh wait each time: a signal that comes while no wait is open is not seen.
        if (co_await network_back_notify().notified() != runtime::Notified::woken) co_return;
        Event event{NetworkBack{}};
        if (!co_await to.send(std::move(event))) co_return;
    }
}

// Carries the stopped request's own id, and code -2 where an ordinary failure has -1, so the two
// can be told apart.
protocol::RpcResponse stopped_answer(std::uint64_t id) {
    protocol::RpcResponse response;
    response.id = id;
    response.error = protocol::RpcError{stopped_code, std::string(stopped_text)};
    return response;
}

// Ends the forwarders and closes the outbound channel however the loop ends: normally, with a
// failure, or dropped by the supervisor.
struct Forwarders {
    std::shared_ptr<OutboundChannel> outbound;
    // One signal for each start call in serve_session; another source needs a larger array.
    std::array<std::shared_ptr<asio::cancellation_signal>, 4> signals;

    ~Forwarders() {
        outbound->receiver().close();
        for (auto& signal : signals) signal->emit(asio::cancellation_type::all);
    }
};

template <typename Task>
void start(asio::any_io_executor executor, Task task, std::shared_ptr<asio::cancellation_signal>& signal) {
    // The completion handler keeps a second share of the signal, because the coroutine may still
    // use the slot while it winds down after Forwarders has let go of its share.
    signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [keep = signal](std::exception_ptr) {}));
}

} // namespace

// Ends with the count of finished requests answered when a source closes or the loop's wait is
// cancelled, and with an error when a send fails or a device frame cannot be read.
asio::awaitable<SessionOutcome> serve_session(protocol::MuxHandle mux, ServingSettings settings,
                                              StatusSink sink) {
    auto executor = co_await asio::this_coro::executor;
    auto queue = runtime::make_channel<Event>(event_queue_capacity);
    EventSender events_in = std::move(queue.first);
    runtime::Receiver<Event> events = std::move(queue.second);

    Forwarders forwarders;
    forwarders.outbound = std::make_shared<OutboundChannel>();
    // Passed on before the forwarders start, so these lines come ahead of those that events cause.
    for (auto& line : settings.opening_lines) sink(std::move(line));
    auto control = [](std::string payload) { return Event{ControlFrame{std::move(payload)}}; };
    auto device = [](std::string payload) { return Event{DeviceFrame{std::move(payload)}}; };
    // Only the receiving ends are moved out of mux; the loop goes on using it for sends and
    // probes.
    start(executor, forward_payloads(std::move(mux.plane0), events_in, control), forwarders.signals[0]);
    start(executor, forward_payloads(std::move(mux.plane1), events_in, device), forwarders.signals[1]);
    start(executor, forward_outbound(forwarders.outbound, events_in), forwarders.signals[2]);
    start(executor, forward_network_back(events_in), forwarders.signals[3]);

    // The coroutine reads events_in through the lambda object, so that object must outlive the
    // wait. The pump gives each running request its own copy of the sink for this.
    FinishedSink finished_sink = [events_in](FinishedRequest finished) -> asio::awaitable<void> {
        Event event{std::move(finished)};
        (void)co_await events_in.send(std::move(event));
    };
    // Declared after forwarders, so it is destroyed first: the running requests are dropped before
    // the forwarders are cancelled.
    RequestPump pump(executor, std::move(finished_sink));
    RequestContext context;
    context.session.root = settings.root;
    context.session.consent = make_consent_gate(settings.consent);
    context.tools = settings.tools;

    // Ids of requests pushed but not yet answered. An id leaves when its finished record is
    // handled, not when the work ends, so a record still waiting in the queue counts as in flight.
    std::set<std::uint64_t> in_flight;
    std::uint64_t served = 0;

    for (;;) {
        auto next = co_await events.receive();
        // The loop holds a sender itself, so the queue only ends when the loop is cancelled.
        if (!next) co_return served;
        Event& event = *next;

        if (std::holds_alternative<NetworkBack>(event)) {
            protocol::request_probe(mux);
        } else if (auto* outgoing = std::get_if<OutboundMessage>(&event)) {
            auto sent = co_await protocol::plane_send(mux, protocol::control_plane, outgoing->message);
            if (!sent) co_return fail(sent.error());
        } else if (std::holds_alternative<SourceClosed>(event)) {
            co_return served;
        } else if (auto* frame = std::get_if<ControlFrame>(&event)) {
            // A frame that yields no line is passed over without a word.
            if (auto line = control_frame_line(frame->payload, settings.release_key)) {
                sink(std::move(*line));
            }
        } else if (auto* frame = std::get_if<DeviceFrame>(&event)) {
            auto request = protocol::rpc_request_from_json(frame->payload);
            // Without a readable request there is no id to answer to, so the session fails
            // instead.
            if (!request) co_return fail(request.error());
            sink("device: <- " + request->method + " (id " + std::to_string(request->id) + ")");
            if (request->method == "cancel") {
                // Dropped before the first send, since requests could finish during that wait. Say
                // request 7 is done and its record of generation 0 is queued: the drop moves the
                // pump to 1, 7 gets the stopped answer below, and its record is later skipped for
                // its old generation. So 7 is answered once.
                pump.drop_all();
                const std::set<std::uint64_t> stopped = std::exchange(in_flight, {});
                // The set is ordered, so ids 9 and 4 are answered as 4, then 9. These answers do
                // not add to served, and the "cancel" itself gets none.
                for (std::uint64_t id : stopped) {
                    const protocol::RpcResponse answer = stopped_answer(id);
                    auto sent = co_await protocol::plane_send(mux, protocol::device_plane, answer);
                    if (!sent) co_return fail(sent.error());
                }
            } else {
                in_flight.insert(request->id);
                // Each request gets its own copy of context, so one running request cannot disturb
                // the context of the next.
                pump.push(std::move(*request), context);
            }
        } else if (auto* finished = std::get_if<FinishedRequest>(&event)) {
            // Handed over just before a "cancel" dropped it: that request was answered already.
            if (finished->generation != pump.generation()) continue;
            in_flight.erase(finished->response.id);
            auto sent = co_await protocol::plane_send(mux, protocol::device_plane, finished->response);
            if (!sent) co_return fail(sent.error());
            // Reported only after the answer has gone out, so a failed send leaves no activity
            // line. The previous text was taken before the tool ran, as the file may hold new
            // content by now.
            if (auto record = tools::summarize_tool_call(finished->request, finished->previous,
                                                         finished->response)) {
                std::string line = "activity:";
                protocol::json::write_value(line, *record);
                sink(std::move(line));
            }
            ++served;
        }
    }
}

} // namespace qv::session
