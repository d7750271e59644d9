/*
 * An emitted event can go to three places: the window's recorder, a cache of the latest state per
 * name, and the queue of each registered bridge client. The tests emit by name and then compare
 * what arrived in each place. The name alone decides the route: five state names are cached, three
 * drag and drop names stay with the window, and other names reach the window and the clients
 * without being cached. Clients and cache are reached through free functions, so they are shared
 * state, and the tests that emit set up a recorder first.
 */
#include "desktop/event_emitter.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

using qv::desktop::emit_event;
using qv::test::RecordedEvent;

namespace {

// Takes what is queued right now and never waits. It stops on an empty queue as well as on a
// closed one, so a test that cares about the difference has to call try_receive once more and look
// at the error.
std::vector<std::string> drain(const qv::runtime::Receiver<std::string>& queue) {
    std::vector<std::string> texts;
    while (auto text = queue.try_receive()) texts.push_back(std::move(*text));
    return texts;
}

} // namespace

TEST(EventEmitter, without_clients_an_event_still_reaches_the_window_and_the_cache) {
    qv::test::EventRecorder window;
    emit_event("qavo-status", "connecting");
    emit_event("qavo-chat", R"({"t":"event"})");
    EXPECT_EQ(window.events(), (std::vector<RecordedEvent>{{"qavo-status", "connecting"},
                                                           {"qavo-chat", R"({"t":"event"})"}}));
    // The chat event is missing here because its name is not a state name, although the window
    // received both.
    EXPECT_EQ(qv::desktop::cached_event_records(),
              nlohmann::json::parse(R"([{"name":"qavo-status","payload":"connecting"}])"));
}

TEST(EventEmitter, a_cached_name_replaces_its_entry_and_moves_to_the_end) {
    qv::test::EventRecorder window;
    emit_event("qavo-status", "connecting");
    emit_event("qavo-usage", R"({"me":"a"})");
    emit_event("qavo-status", "online");
    // The order follows the latest emit: status, usage, status leaves usage first and "online"
    // last, with "connecting" gone. A payload given as text stays a string in the record, even
    // when that text is itself JSON.
    EXPECT_EQ(qv::desktop::cached_event_records(), nlohmann::json::parse(R"([
        {"name":"qavo-usage","payload":"{\"me\":\"a\"}"},
        {"name":"qavo-status","payload":"online"}])"));
}

TEST(EventEmitter, only_the_five_state_names_are_cached_and_compared_whole) {
    qv::test::EventRecorder window;
    // Names that are never cached, followed by near misses of cached ones: a letter more, a letter
    // less, another case, a trailing blank. They catch a comparison by prefix or one that ignores
    // case.
    for (const char* name : {"qavo-consent", "qavo-log", "qavo-chat", "qavo-activity", "qavo-update",
                             "qavo-statusx", "qavo-statu", "Qavo-status", "qavo-member "}) {
        EXPECT_FALSE(qv::desktop::is_cached_event_name(name)) << name;
        emit_event(name, "x");
    }
    EXPECT_TRUE(qv::desktop::cached_event_records().empty());
    for (const char* name : {"qavo-status", "qavo-member", "qavo-usage", "qavo-policy", "qavo-endpoint"}) {
        EXPECT_TRUE(qv::desktop::is_cached_event_name(name)) << name;
        emit_event(name, name);
    }
    EXPECT_EQ(qv::desktop::cached_event_records().size(), 5u);
}

TEST(EventEmitter, text_payloads_travel_as_strings_and_json_payloads_as_values) {
    qv::test::EventRecorder window;
    auto [sender, queue] = qv::runtime::make_unbounded_channel<std::string>();
    qv::desktop::add_bridge_client(7, sender);
    emit_event("qavo-member", R"({"name":"Ana"})");
    // This payload is a JSON value, so it is nested as an object. The member event above is text
    // that happens to hold JSON, so it arrives as a string with its quotes escaped. The keys come
    // out in alphabetical order because nlohmann::json sorts them.
    emit_event("qavo-consent", nlohmann::json{{"id", 1}, {"summary", "ls"}, {"tool", "exec"}});
    EXPECT_EQ(drain(queue), (std::vector<std::string>{
                                R"({"name":"qavo-member","payload":"{\"name\":\"Ana\"}","t":"event"})",
                                R"({"name":"qavo-consent","payload":{"id":1,"summary":"ls","tool":"exec"},"t":"event"})",
                            }));
    EXPECT_TRUE(window.events().at(0).payload.is_string());
    EXPECT_TRUE(window.events().at(1).payload.is_object());
}

TEST(EventEmitter, the_windows_drag_and_drop_events_reach_the_page_and_no_bridge_client) {
    qv::test::EventRecorder window;
    auto [sender, queue] = qv::runtime::make_unbounded_channel<std::string>();
    qv::desktop::add_bridge_client(1, sender);
    const nlohmann::json drop = {{"paths", {"/home/ana/notes one.txt", "/home/ana/caf\uFFFD.txt"}}};
    emit_event("qavo-drag-enter", nlohmann::json::object());
    // An ordinary event placed between the drag events, so that the client's queue proves both
    // that the drag events are held back and that their neighbours still get through.
    emit_event("qavo-status", "online");
    emit_event("qavo-drag-leave", nlohmann::json::object());
    emit_event("qavo-drop", drop);
    EXPECT_EQ(window.events(), (std::vector<RecordedEvent>{{"qavo-drag-enter", nlohmann::json::object()},
                                                           {"qavo-status", "online"},
                                                           {"qavo-drag-leave", nlohmann::json::object()},
                                                           {"qavo-drop", drop}}));
    // Between the window's own events the client still hears the rest, in order.
    EXPECT_EQ(drain(queue), std::vector<std::string>{R"({"name":"qavo-status","payload":"online","t":"event"})"});
    // The drag and drop events are not cached either, so the status event is the sole record.
    EXPECT_EQ(qv::desktop::cached_event_records(),
              nlohmann::json::parse(R"([{"name":"qavo-status","payload":"online"}])"));
}

TEST(EventEmitter, only_the_three_drag_and_drop_names_are_the_pages_alone_compared_whole) {
    for (const char* name : {"qavo-drag-enter", "qavo-drag-leave", "qavo-drop"}) {
        EXPECT_TRUE(qv::desktop::is_page_only_event_name(name)) << name;
    }
    // Near misses in length, case and blanks, then ordinary event names and the empty name. None
    // of them may be held back from the clients.
    for (const char* name : {"qavo-drops", "qavo-dro", "Qavo-drop", "qavo-drop ", "qavo-drag", "drop",
                             "qavo-drag-over", "qavo-status", "qavo-log", ""}) {
        EXPECT_FALSE(qv::desktop::is_page_only_event_name(name)) << name;
    }
}

TEST(EventEmitter, a_client_whose_writer_stopped_is_dropped_and_the_others_keep_their_order) {
    qv::test::EventRecorder window;
    auto [first_sender, first] = qv::runtime::make_unbounded_channel<std::string>();
    auto [gone_sender, gone] = qv::runtime::make_unbounded_channel<std::string>();
    auto [last_sender, last] = qv::runtime::make_unbounded_channel<std::string>();
    // Moved, unlike the two below, so the test keeps no sending end of its own. Otherwise the
    // queue would stay open after the client is removed, and the closed check at the end would
    // fail.
    qv::desktop::add_bridge_client(1, std::move(first_sender));
    qv::desktop::add_bridge_client(2, gone_sender);
    qv::desktop::add_bridge_client(3, last_sender);
    // Closes the receiving end, as a writer that has stopped would. The client is still registered
    // at this point.
    gone.close();

    emit_event("qavo-log", "one");
    // The failed send to client 2 removes it during this emit, so the count falls from 3 to 2.
    // Clients 1 and 3, on either side of it, must still get this event and the next one.
    EXPECT_EQ(qv::desktop::bridge_client_count(), 2u);
    emit_event("qavo-log", "two");
    const std::vector<std::string> expected = {
        R"({"name":"qavo-log","payload":"one","t":"event"})",
        R"({"name":"qavo-log","payload":"two","t":"event"})",
    };
    EXPECT_EQ(drain(first), expected);
    EXPECT_EQ(drain(last), expected);

    qv::desktop::remove_bridge_client(1);
    EXPECT_EQ(qv::desktop::bridge_client_count(), 1u);
    // The removed entry held the last sending end: its queue is now closed.
    EXPECT_EQ(first.try_receive().error(), qv::runtime::ChannelError::closed);
}

TEST(EventEmitter, dropping_the_clients_at_exit_closes_every_queue_and_keeps_none) {
    qv::test::EventRecorder window;
    auto [first_sender, first] = qv::runtime::make_unbounded_channel<std::string>();
    auto [second_sender, second] = qv::runtime::make_unbounded_channel<std::string>();
    // Both senders are moved into the table, so dropping the clients releases the last sending
    // ends and the queues can report closed.
    qv::desktop::add_bridge_client(1, std::move(first_sender));
    qv::desktop::add_bridge_client(2, std::move(second_sender));
    emit_event("qavo-log", "before");

    qv::desktop::drop_bridge_clients();
    EXPECT_EQ(qv::desktop::bridge_client_count(), 0u);
    // What was queued before is still read, then each queue ends.
    EXPECT_EQ(drain(first), std::vector<std::string>{R"({"name":"qavo-log","payload":"before","t":"event"})"});
    EXPECT_EQ(first.try_receive().error(), qv::runtime::ChannelError::closed);
    EXPECT_EQ(drain(second).size(), 1u);
    EXPECT_EQ(second.try_receive().error(), qv::runtime::ChannelError::closed);
    emit_event("qavo-log", "after");
    // "before" and "after" both reach the window: dropping the clients does not stop later events
    // from being emitted.
    EXPECT_EQ(window.events().size(), 2u);
}

TEST(EventEmitter, events_from_many_threads_all_reach_every_client) {
    qv::test::EventRecorder window;
    auto [sender, queue] = qv::runtime::make_unbounded_channel<std::string>();
    qv::desktop::add_bridge_client(1, sender);
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([t] {
            // Odd rounds emit the cached name and even rounds the uncached one, so the cache is
            // rewritten 400 times while the threads compete for it.
            for (int i = 0; i < 200; ++i) emit_event(i % 2 ? "qavo-status" : "qavo-log", std::to_string(t));
        });
    }
    // Joining comes before counting because drain does not wait for events still on their way.
    for (auto& thread : emitters) thread.join();
    // Four threads with 200 events each make 800. The 400 status events share one cache entry, so
    // the cache ends with a single record.
    EXPECT_EQ(drain(queue).size(), 800u);
    EXPECT_EQ(window.events().size(), 800u);
    EXPECT_EQ(qv::desktop::cached_event_records().size(), 1u);
}
