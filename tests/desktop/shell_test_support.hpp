// Shared pieces of the shell tests: calling a command and catching its one answer, and a
// window stand-in that records every event emitted.
#pragma once

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_emitter.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// Collects the answers of calls, from whichever thread they arrive.
class Answers {
public:
    desktop::Reply reply() {
        auto slot = std::make_shared<std::optional<desktop::Answer>>();
        {
            std::lock_guard lock(mutex_);
            slots_.push_back(slot);
        }
        return desktop::Reply([this, slot](desktop::Answer answer) {
            std::lock_guard lock(mutex_);
            if (slot->has_value()) ++extra_answers_;
            *slot = std::move(answer);
            changed_.notify_all();
        });
    }

    std::optional<desktop::Answer> answer(std::size_t index) {
        std::lock_guard lock(mutex_);
        return *slots_.at(index);
    }

    // Waits (generously) for the answer of call `index`.
    std::optional<desktop::Answer> wait(std::size_t index,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return slots_.at(index)->has_value(); });
        return *slots_.at(index);
    }

    int extra_answers() {
        std::lock_guard lock(mutex_);
        return extra_answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<std::optional<desktop::Answer>>> slots_;
    int extra_answers_ = 0;
};

// Dispatches one call and hands back its answer; for synchronous commands the answer is
// there when dispatch returns.
inline std::optional<desktop::Answer> call_now(const desktop::CommandContext& context,
                                               const std::string& command,
                                               nlohmann::json arguments) {
    std::optional<desktop::Answer> caught;
    desktop::dispatch(context, command, std::move(arguments),
                      desktop::Reply([&](desktop::Answer answer) { caught = std::move(answer); }));
    return caught;
}

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Plugs itself in as the window sink for its lifetime.
class EventRecorder {
public:
    EventRecorder() {
        desktop::reset_event_emission_for_tests();
        desktop::set_window_sink([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(RecordedEvent{name, payload});
            changed_.notify_all();
        });
    }
    ~EventRecorder() { desktop::reset_event_emission_for_tests(); }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<RecordedEvent> named(const std::string& name) {
        std::vector<RecordedEvent> out;
        std::lock_guard lock(mutex_);
        for (const auto& event : events_) {
            if (event.name == name) out.push_back(event);
        }
        return out;
    }

    // Waits until `condition` holds over the events so far; false after a generous limit.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(events_); });
    }

    bool wait_for_event(const std::string& name, const nlohmann::json& payload) {
        return wait_until([&](const std::vector<RecordedEvent>& events) {
            for (const auto& event : events) {
                if (event.name == name && event.payload == payload) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

} // namespace qv::test
