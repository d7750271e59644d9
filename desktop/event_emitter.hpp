// The one door from the shell into the page: emit_event sends a named event to the window,
// keeps the latest payload of the five state events for bridge clients that connect later,
// and queues the event's message text for every connected bridge client — except the window's
// own drag-and-drop events, which go to the page alone (see is_page_only_event_name).
//
// Threads: emit_event runs on its caller's thread (the session's status sink on the runtime,
// the consent forwarder, commands on the main thread). The window sink is called on that same
// thread, with no lock held: a window sink hops to the main thread itself. The event cache and
// the client list each have their own lock; they are never held together.
#pragma once

#include "runtime/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv::desktop {

// Receives every event for the window: the name and the payload as a JSON value (a text
// payload arrives as a JSON string). Must not throw; may be called from any thread.
using WindowSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Plugs the window in (an empty function unplugs it). Events emitted before are not replayed.
void set_window_sink(WindowSink sink);

// Emits an event whose payload is a text: the window and the clients get it as a JSON string.
void emit_event(std::string_view name, std::string_view text);
void emit_event(std::string_view name, const char* text);
void emit_event(std::string_view name, const std::string& text);
// Emits an event whose payload is a JSON value, passed on unchanged ("qavo-consent").
void emit_event(std::string_view name, const nlohmann::json& payload);

// The queue of one bridge client: message texts, one per event, unbounded so an emitter never
// waits. A client's writer closes its receiving end when it stops; the entry is then dropped at
// the next event.
using BridgeClientQueue = runtime::UnboundedSender<std::string>;

// Adds a client that has passed its hello; it receives every event emitted from now on that is
// not the page's alone.
void add_bridge_client(std::uint64_t client_id, BridgeClientQueue queue);
// Removes every entry of `client_id` (its connection ended); releases their queue ends.
void remove_bridge_client(std::uint64_t client_id);
[[nodiscard]] std::size_t bridge_client_count();
// Removes every client: the program is ending (see release_bridge_clients in bridge.hpp).
void drop_bridge_clients();

// The cached state events, oldest first, as the hello reply's "state" list: each
// {"name": event name, "payload": payload value}. At most five entries.
[[nodiscard]] nlohmann::json cached_event_records();

// Whether `name` is one of the five cached names ("qavo-status", "qavo-member", "qavo-usage",
// "qavo-policy", "qavo-endpoint"), compared as whole byte strings.
[[nodiscard]] bool is_cached_event_name(std::string_view name);

// Whether `name` is one of the window's own events for the page's composer ("qavo-drag-enter",
// "qavo-drag-leave", "qavo-drop"), compared as whole byte strings. These reach the page only:
// a drop carries the paths of the owner's files, which no bridge client is to learn.
[[nodiscard]] bool is_page_only_event_name(std::string_view name);

// The "event" message text for one event: compact, keys in byte order:
// {"name":…,"payload":…,"t":"event"}.
[[nodiscard]] std::string event_message_text(std::string_view name, const nlohmann::json& payload);

// Tests only: empties the cache, the client list and the window sink.
void reset_event_emission_for_tests();

} // namespace qv::desktop
