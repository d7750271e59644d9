#include "core/session/request_pump.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <list>
#include <optional>
#include <string>
#include <utility>

namespace qv::session {

namespace asio = boost::asio;

// One running request. Its cancellation signal lives as long as the request's coroutine,
// which may still touch its slot while it winds down after a drop.
struct RequestPump::Running {
    asio::cancellation_signal signal;
    bool dropped = false;
};

// The requests of one generation. Dropping marks every one and cancels it.
struct RequestPump::Shared {
    std::list<std::shared_ptr<Running>> running;
};

namespace {

asio::awaitable<void> drive(protocol::RpcRequest request, RequestContext context,
                            std::uint64_t generation, FinishedSink sink,
                            std::shared_ptr<void> keep_running_alive, bool* dropped) {
    const std::uint64_t id = request.id;
    protocol::RpcRequest kept;
    kept.id = request.id;
    kept.method = request.method;
    FinishedRequest finished;
    std::optional<std::string> failure;
    try {
        finished = co_await run_request(std::move(request), std::move(context));
    } catch (const std::exception& error) {
        // A request that broke must still be answered, or it would stay in flight for good.
        failure = error.what();
    }
    if (failure) {
        finished.request = std::move(kept);
        finished.response = response_for(id, fail(*failure));
    }
    // A drop may have come while the last step was finishing work it could not stop.
    if (*dropped) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    finished.generation = generation;
    co_await sink(std::move(finished));
    (void)keep_running_alive;
}

} // namespace

asio::awaitable<FinishedRequest> run_request(protocol::RpcRequest request, RequestContext context) {
    FinishedRequest finished;
    if (request.method == "tools/call") {
        auto plan = plan_tool_call(request.params, context.session.root);
        if (plan) {
            finished.previous = co_await tools::previous_write_text(request, plan->folder,
                                                                    plan->options);
            auto outcome = co_await run_tool_call(std::move(context), std::move(*plan));
            finished.response = response_for(request.id, std::move(outcome));
        } else {
            finished.response = response_for(request.id, std::unexpected(plan.error()));
        }
    } else {
        auto outcome = co_await request_handler(std::move(context), request);
        finished.response = response_for(request.id, std::move(outcome));
    }
    finished.request = std::move(request);
    co_return finished;
}

RequestPump::RequestPump(asio::any_io_executor executor, FinishedSink sink)
    : executor_(std::move(executor)), sink_(std::move(sink)), shared_(std::make_shared<Shared>()) {}

RequestPump::~RequestPump() { drop_all(); }

void RequestPump::push(protocol::RpcRequest request, RequestContext context) {
    auto running = std::make_shared<Running>();
    shared_->running.push_back(running);
    auto position = std::prev(shared_->running.end());
    std::weak_ptr<Shared> shared = shared_;
    auto on_end = [running, shared, position](std::exception_ptr) {
        // Only the generation that still holds the request removes it.
        if (auto alive = shared.lock(); alive && !running->dropped) alive->running.erase(position);
    };
    asio::co_spawn(executor_,
                   drive(std::move(request), std::move(context), generation_, sink_, running,
                         &running->dropped),
                   asio::bind_cancellation_slot(running->signal.slot(), std::move(on_end)));
}

void RequestPump::drop_all() {
    auto previous = std::exchange(shared_, std::make_shared<Shared>());
    ++generation_;
    for (auto& running : previous->running) {
        running->dropped = true;
        running->signal.emit(asio::cancellation_type::all);
    }
}

std::size_t RequestPump::running() const { return shared_->running.size(); }

} // namespace qv::session
