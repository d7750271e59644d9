/*
 * Runs the Python peer as a child process with its standard input and output on two pipes. The
 * constructor returns only once the peer's "ready" line has given the port. After that, command()
 * writes down one pipe while a reader thread splits the other into lines, which next() hands out
 * at most once each. The lines, their taken marks and the end flag share one mutex and one
 * condition variable.
 */
#include "tests/protocol/fake_peer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv::testing {

FakePeer::FakePeer(Options options) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 below
    // do not carry the flag.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    if (options.small_receive_buffer) environment.emplace_back("FAKE_PEER_SMALL_BUFFER=1");
    if (!options.tls_certificate.empty()) {
        environment.push_back("FAKE_PEER_TLS_CERT=" + options.tls_certificate);
        environment.push_back("FAKE_PEER_TLS_KEY=" + options.tls_key);
    }
    std::vector<char*> envp;
    // These pointers refer into the strings, so the list must be complete first: a later push_back
    // could move them.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string python = "/usr/bin/python3";
    std::string script = QV_SOURCE_DIR "/tests/peers/fake_ws_peer.py";
    char* argv[] = {python.data(), script.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // The parent must drop its copy of the write end, or the reader would never see the end of the
    // peer's output.
    close(output[1]);
    to_peer_ = input[1];
    from_peer_ = output[0];
    if (spawned != 0) throw std::runtime_error("cannot start the fake peer");

    reader_ = std::thread([this] { read_events(); });
    const auto ready = next("ready ", std::chrono::seconds(30));
    if (!ready) throw std::runtime_error("the fake peer did not start");
    // For example, "ready 40123" splits into two words and the second becomes the port.
    port_ = static_cast<std::uint16_t>(std::stoi(words_of(*ready).at(1)));
}

FakePeer::~FakePeer() {
    if (to_peer_ >= 0) close(to_peer_);
    if (pid_ > 0) {
        // The kill comes before the join, because the reader thread stops only when the output
        // pipe ends. The descriptor it reads is closed last.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_peer_ >= 0) close(from_peer_);
}

void FakePeer::command(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the loop continues from what was written.
        const ssize_t count = write(to_peer_, text.data() + written, text.size() - written);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) continue;
            ADD_FAILURE() << "the fake peer no longer takes commands";
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

void FakePeer::read_events() {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t count = read(from_peer_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(count));
        std::size_t end;
        // One read can hold several lines or part of one: "a\nb" delivers "a" and keeps "b" until
        // its newline arrives.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            // Both vectors grow under the same lock, so an index always means the same line in
            // each.
            taken_.push_back(false);
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Wakes waiting callers so that they need not sit out their timeout.
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> FakePeer::next(std::string_view prefix,
                                          std::chrono::milliseconds timeout) {
    // A fixed deadline keeps unrelated lines from extending the wait each time they wake it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (std::size_t at = 0; at < lines_.size(); ++at) {
            if (!taken_[at] && lines_[at].starts_with(prefix)) {
                taken_[at] = true;
                return lines_[at];
            }
        }
        // Tested after the scan, so lines that came before the end can still be taken.
        if (ended_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::vector<std::string> FakePeer::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

} // namespace qv::testing
