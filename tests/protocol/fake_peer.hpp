// Drives tests/peers/fake_ws_peer.py: a WebSocket server in its own process that the test
// scripts through its standard input and watches through the event lines it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::testing {

class FakePeer {
public:
    struct Options {
        bool small_receive_buffer = false;
        std::string tls_certificate = {}; // PEM files; both empty for plain ws://
        std::string tls_key = {};
    };

    explicit FakePeer(Options options);
    FakePeer() : FakePeer(Options{}) {}
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::uint16_t port() const { return port_; }

    void command(const std::string& line);

    // The earliest event line starting with `prefix` that no call returned yet; nothing when
    // none came within `timeout`.
    std::optional<std::string> next(std::string_view prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Every event line so far.
    std::vector<std::string> lines() const;

private:
    void read_events();

    pid_t pid_ = -1;
    int to_peer_ = -1;
    int from_peer_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    bool ended_ = false;
};

// Splits an event line at spaces.
std::vector<std::string> words_of(const std::string& line);

} // namespace qv::testing
