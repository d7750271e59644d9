/*
 * Turns DevTools commands into JSON text and routes the browser's answers back to whoever waits
 * for them. A command is registered with expect under the number it will carry; deliver parses
 * incoming text, takes the matching sender out of the table and passes the whole message on, and
 * reply_outcome then splits it into result or error. The table and its closed flag are shared
 * under one mutex, and close_all ends the waiting for good.
 */
#include "core/browser/cdp_protocol.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace qv::browser {

std::string command_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                         const std::optional<std::string>& session_id) {
    nlohmann::json command = nlohmann::json::object();
    command["id"] = id;
    command["method"] = std::string(method);
    command["params"] = params;
    if (session_id) command["sessionId"] = *session_id;
    return protocol::json::value_text(command);
}

std::optional<Reply> reply_in(std::string_view text) {
    auto parsed = protocol::json::read_text(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto id = parsed->find("id");
    if (id == parsed->end()) return std::nullopt;
    std::uint64_t number = 0;
    // An id stored as signed still counts when it is not negative: 7 is accepted either way, -1 is
    // no reply.
    if (id->is_number_unsigned()) {
        number = id->get<std::uint64_t>();
    } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
        number = static_cast<std::uint64_t>(id->get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    return Reply{number, std::move(*parsed)};
}

Result<nlohmann::json> reply_outcome(const nlohmann::json& reply) {
    if (auto error = reply.find("error"); error != reply.end()) {
        if (error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return fail(message->get<std::string>());
        }
        return fail("browser error");
    }
    auto result = reply.find("result");
    if (result == reply.end()) return nlohmann::json();
    return *result;
}

PendingReplies::Slot PendingReplies::expect(std::uint64_t id) {
    auto [sender, receiver] = runtime::make_oneshot<nlohmann::json>();
    std::lock_guard lock(mutex_);
    // After the end of the connection the sender is dropped here, which closes the slot.
    if (!closed_) slots_.insert_or_assign(id, std::move(sender));
    // The explicit move is needed: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
}

void PendingReplies::forget(std::uint64_t id) {
    // Declared before the lock so that it is destroyed after it: the sender goes away with the
    // mutex already free.
    std::optional<runtime::OneShotSender<nlohmann::json>> dropped;
    std::lock_guard lock(mutex_);
    if (auto entry = slots_.find(id); entry != slots_.end()) {
        dropped.emplace(std::move(entry->second));
        slots_.erase(entry);
    }
}

bool PendingReplies::deliver(std::string_view text) {
    auto reply = reply_in(text);
    if (!reply) return false;
    std::optional<runtime::OneShotSender<nlohmann::json>> slot;
    {
        std::lock_guard lock(mutex_);
        auto entry = slots_.find(reply->id);
        if (entry == slots_.end()) return false;
        slot.emplace(std::move(entry->second));
        // Erased before the send, so a second reply with the same id finds no entry and gives
        // false.
        slots_.erase(entry);
    }
    // A waiter that has already given up makes the send fail; the reply is dropped then.
    return slot->send(std::move(reply->message)).has_value();
}

void PendingReplies::close_all() {
    std::map<std::uint64_t, runtime::OneShotSender<nlohmann::json>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(slots_);
}

std::size_t PendingReplies::waiting() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

} // namespace qv::browser
