/*
 * Turns one call of emit_event into up to three deliveries: a direct call of the window sink, an
 * entry in a small cache, and a message text on each bridge client's queue. All overloads meet in
 * emit, which fixes that order and stops after the window for page-only names. Sink, cache and
 * client list live in one process-wide Emission, each behind its own mutex, so a slow window holds
 * up neither cache readers nor client changes.
 */
#include "desktop/event_emitter.hpp"

#include "protocol/json_writer.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::desktop {

namespace {

struct CachedEvent {
    std::string name;
    nlohmann::json payload;
};

struct BridgeClient {
    // Not checked for uniqueness when a client is added; removal therefore looks at the whole
    // list.
    std::uint64_t id = 0;
    BridgeClientQueue queue;
};

// Three locks, each guarding one thing, never taken together.
struct Emission {
    std::mutex sink_mutex;
    // Shared, so a sink being called on one thread outlives its replacement on another.
    std::shared_ptr<const WindowSink> sink;

    std::mutex cache_mutex;
    std::vector<CachedEvent> cache; // oldest first, at most five

    std::mutex client_mutex;
    std::vector<BridgeClient> clients;
};

// Built on first use, which C++ makes thread-safe, so events may come from any thread without a
// setup call.
Emission& emission() {
    static Emission instance;
    return instance;
}

// The cache holds one entry per name, so this list's length is also its upper bound.
constexpr std::array<std::string_view, 5> cached_names = {
    "qavo-status", "qavo-member", "qavo-usage", "qavo-policy", "qavo-endpoint",
};

constexpr std::array<std::string_view, 3> page_only_names = {
    "qavo-drag-enter", "qavo-drag-leave", "qavo-drop",
};

// Only the pointer is copied under the lock; the call runs without it, so a sink may itself call
// set_window_sink. A call already under way can still reach the old sink after a replacement.
void send_to_window(std::string_view name, const nlohmann::json& payload) {
    auto& state = emission();
    std::shared_ptr<const WindowSink> sink;
    {
        std::lock_guard lock(state.sink_mutex);
        sink = state.sink;
    }
    if (!sink || !*sink) return;
    try {
        (*sink)(std::string(name), payload);
    } catch (...) {
        // A failed delivery to the window is not the emitter's concern.
    }
}

// Erasing before appending keeps one entry per name and orders entries by latest emission: status,
// member, status leaves member, status.
void remember(std::string_view name, const nlohmann::json& payload) {
    auto& state = emission();
    std::lock_guard lock(state.cache_mutex);
    std::erase_if(state.cache, [&](const CachedEvent& entry) { return entry.name == name; });
    state.cache.push_back(CachedEvent{std::string(name), payload});
}

// Sending under the lock is acceptable because the queues are unbounded and a send does not wait.
void fan_out(const std::string& text) {
    auto& state = emission();
    std::lock_guard lock(state.client_mutex);
    // Each client gets its own copy; a refused copy means that client's writer has stopped.
    std::erase_if(state.clients, [&](const BridgeClient& client) {
        return !client.queue.send(std::string(text)).has_value();
    });
}

// The page-only test must stay ahead of remember and fan_out, or dropped file paths would reach
// bridge clients. No lock spans the steps, so events emitted at once on two threads may reach the
// window and the clients in different orders.
void emit(std::string_view name, const nlohmann::json& payload) {
    send_to_window(name, payload);
    if (is_page_only_event_name(name)) return;
    if (is_cached_event_name(name)) remember(name, payload);
    fan_out(event_message_text(name, payload));
}

} // namespace

void set_window_sink(WindowSink sink) {
    auto shared = sink ? std::make_shared<const WindowSink>(std::move(sink)) : nullptr;
    auto& state = emission();
    std::lock_guard lock(state.sink_mutex);
    state.sink = std::move(shared);
}

void emit_event(std::string_view name, std::string_view text) {
    // Strings handed to nlohmann must be valid UTF-8 for the writer; status lines are made
    // valid at their source, so the text travels as it is.
    emit(name, nlohmann::json(std::string(text)));
}

// Without this overload a string literal would convert equally well to a string view, a string or
// a JSON value, and the call would be ambiguous. The text must not be null.
void emit_event(std::string_view name, const char* text) {
    emit_event(name, std::string_view(text));
}

void emit_event(std::string_view name, const std::string& text) {
    emit_event(name, std::string_view(text));
}

void emit_event(std::string_view name, const nlohmann::json& payload) { emit(name, payload); }

void add_bridge_client(std::uint64_t client_id, BridgeClientQueue queue) {
    auto& state = emission();
    std::lock_guard lock(state.client_mutex);
    state.clients.push_back(BridgeClient{client_id, std::move(queue)});
}

// Entries that stay are moved towards the front in their old order, and the leftover tail is
// erased.
void remove_bridge_client(std::uint64_t client_id) {
    std::vector<BridgeClient> removed;
    auto& state = emission();
    {
        std::lock_guard lock(state.client_mutex);
        auto keep = state.clients.begin();
        for (auto& client : state.clients) {
            if (client.id == client_id) {
                removed.push_back(std::move(client));
            } else {
                *keep++ = std::move(client);
            }
        }
        state.clients.erase(keep, state.clients.end());
    }
    // The removed queue ends are released here, outside the lock.
}

void drop_bridge_clients() {
    std::vector<BridgeClient> removed;
    auto& state = emission();
    {
        std::lock_guard lock(state.client_mutex);
        removed.swap(state.clients);
    }
    // Released here, outside the lock.
}

std::size_t bridge_client_count() {
    auto& state = emission();
    std::lock_guard lock(state.client_mutex);
    return state.clients.size();
}

// The records are copies made under the cache lock, so later events do not alter a list already
// handed out.
nlohmann::json cached_event_records() {
    auto& state = emission();
    nlohmann::json records = nlohmann::json::array();
    std::lock_guard lock(state.cache_mutex);
    for (const auto& entry : state.cache) {
        records.push_back(nlohmann::json{{"name", entry.name}, {"payload", entry.payload}});
    }
    return records;
}

bool is_cached_event_name(std::string_view name) {
    for (auto cached : cached_names) {
        if (name == cached) return true;
    }
    return false;
}

bool is_page_only_event_name(std::string_view name) {
    for (auto page_only : page_only_names) {
        if (name == page_only) return true;
    }
    return false;
}

std::string event_message_text(std::string_view name, const nlohmann::json& payload) {
    std::string text = "{\"name\":";
    protocol::json::write_string(text, name);
    text += ",\"payload\":";
    protocol::json::write_value(text, payload);
    text += ",\"t\":\"event\"}";
    return text;
}

// The locks are taken one after another, never nested; the client queues are released after the
// last one is given up.
void reset_event_emission_for_tests() {
    auto& state = emission();
    {
        std::lock_guard lock(state.sink_mutex);
        state.sink.reset();
    }
    {
        std::lock_guard lock(state.cache_mutex);
        state.cache.clear();
    }
    std::vector<BridgeClient> removed;
    {
        std::lock_guard lock(state.client_mutex);
        removed.swap(state.clients);
    }
}

} // namespace qv::desktop
