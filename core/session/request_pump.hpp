// The device requests of one session that are running: each runs as soon as it is pushed,
// all of them interleaved on the session's executor, and each finished one is handed to the
// session with its answer. Dropping them all at once ("cancel", the end of the session) stops
// every one where it waits (a child process, a consent question, a file job) and no answer
// of theirs is ever handed over.
#pragma once

#include "core/session/request_handler.hpp"
#include "core/tools/activity.hpp"
#include "protocol/rpc.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace qv::session {

// A request that ran to its end: the request, the text its fs_write would replace (taken
// before it ran) and its answer.
struct FinishedRequest {
    protocol::RpcRequest request;
    tools::PreviousText previous;
    protocol::RpcResponse response;
    // The pump's generation when the request was pushed; a record of an older generation
    // belongs to requests that were dropped.
    std::uint64_t generation = 0;
};

// Hands a finished request to the session; it may wait (the session's queue is bounded).
// It is not called for a request that was dropped before it finished.
using FinishedSink = std::function<boost::asio::awaitable<void>(FinishedRequest)>;

class RequestPump {
public:
    RequestPump(boost::asio::any_io_executor executor, FinishedSink sink);
    ~RequestPump();
    RequestPump(const RequestPump&) = delete;
    RequestPump& operator=(const RequestPump&) = delete;

    // Starts the request; it runs from the next turn of the executor.
    void push(protocol::RpcRequest request, RequestContext context);

    // Stops every running request; none of them hands anything over afterwards, and the
    // generation moves on so that records already handed over can be told apart.
    void drop_all();

    std::uint64_t generation() const { return generation_; }
    std::size_t running() const;

private:
    struct Running;
    struct Shared;

    boost::asio::any_io_executor executor_;
    FinishedSink sink_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Shared> shared_;
};

// One request from push to its finished record: the plan, the previous text, the handler.
[[nodiscard]] boost::asio::awaitable<FinishedRequest> run_request(protocol::RpcRequest request,
                                                                  RequestContext context);

} // namespace qv::session
