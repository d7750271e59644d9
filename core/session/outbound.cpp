/*
 * Keeps one process-wide sender behind a mutex: each OutboundChannel installs its own,
 * send_client_msg queues through whichever is current, and a missing or refusing sender gives the
 * not-connected error.
 */
#include "core/session/outbound.hpp"

#include <mutex>
#include <optional>

namespace qv::session {

namespace {

struct Slot {
    std::mutex mutex;
    std::optional<runtime::UnboundedSender<protocol::ClientMsg>> sender;
    std::uint64_t generation = 0;
};

Slot& slot() {
    // Never destroyed, so a call made during process exit still finds a valid mutex.
    static Slot* instance = new Slot();
    return *instance;
}

} // namespace

Result<void> send_client_msg(protocol::ClientMsg message) {
    auto& outbound = slot();
    std::lock_guard lock(outbound.mutex);
    if (!outbound.sender || !outbound.sender->send(std::move(message))) {
        return fail(std::string(not_connected));
    }
    return {};
}

OutboundChannel::OutboundChannel() {
    auto [sender, receiver] = runtime::make_unbounded_channel<protocol::ClientMsg>();
    receiver_ = std::move(receiver);
    auto& outbound = slot();
    std::lock_guard lock(outbound.mutex);
    outbound.sender = std::move(sender);
    generation_ = ++outbound.generation;
}

OutboundChannel::~OutboundChannel() {
    receiver_.close();
    auto& outbound = slot();
    std::lock_guard lock(outbound.mutex);
    // After channel A (generation 1) is replaced by B (2), A's destruction finds 2, not 1, and
    // leaves B's sender in place.
    if (outbound.generation == generation_) outbound.sender.reset();
}

} // namespace qv::session
