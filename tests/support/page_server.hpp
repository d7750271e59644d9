// A small loopback HTTP server for the browser tests: it answers GET requests with the pages
// it was given, "/never" with a page that never finishes loading (the connection is held open
// until the server ends), and anything else with 404. One thread per connection; the pages
// are plain text in the test, so what the browser shows is known exactly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// An accepting thread starts the serving threads. mutex_ guards open_, threads_ and requests_,
// which several threads change; pages_ is not changed after construction and is read without the
// lock.
class PageServer {
public:
    explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0 here, so bind picks a free port and getsockname then writes
        // the real one back into the same structure.
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the page server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the port is known and every member, including those declared after
        // acceptor_, has been constructed.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~PageServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // Shutting down the listener wakes the blocked accept. Once this join returns, no
        // connection or thread can be added any more, so the lists taken below are complete.
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // This wakes threads blocked in read but leaves the descriptors open; each serving
            // thread closes its own in finish().
            for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
            threads.swap(threads_);
        }
        // Joined without the lock, because the ending threads need mutex_ in finish() and would
        // otherwise wait forever.
        for (auto& thread : threads) thread.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts are kept by path without the query. Asking for a path that was never requested
    // inserts a zero and returns it.
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }

private:
    void accept_loop() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::lock_guard lock(mutex_);
            // Listed before its thread starts, so finish() finds the descriptor even if the client
            // leaves at once.
            open_.push_back(connection);
            threads_.emplace_back([this, connection] { serve(connection); });
        }
    }

    // Serves one request after another on the same connection until the client closes it or a
    // write fails.
    void serve(int connection) {
        std::string request;
        char buffer[4096];
        for (;;) {
            // A head may arrive in several pieces, or may already be in the buffer behind the
            // previous one, in which case nothing is read.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) return finish(connection);
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const auto head_end = request.find("\r\n\r\n") + 4;
            // In "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10, so six characters from 4 give
            // "/a?x=1", and cutting the query leaves "/a".
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            std::string path = request.substr(first_space + 1, second_space - first_space - 1);
            request.erase(0, head_end);
            if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
            {
                std::lock_guard lock(mutex_);
                ++requests_[path];
            }
            if (path == "/never") {
                // The header promises 100000 bytes and far fewer follow, so the browser goes on
                // waiting for the rest.
                const std::string start =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
                    "<title>Never</title><p>still loading";
                (void)!::write(connection, start.data(), start.size());
                // Held until the server ends: the page never finishes loading.
                while (::read(connection, buffer, sizeof buffer) > 0) {
                }
                return finish(connection);
            }
            auto page = pages_.find(path);
            const std::string body = page == pages_.end() ? "not here" : page->second;
            const std::string status = page == pages_.end() ? "404 Not Found" : "200 OK";
            // The length in bytes tells the client where the answer ends, since the connection
            // stays open for its next request.
            const std::string answer = "HTTP/1.1 " + status +
                                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::write(connection, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
                return finish(connection);
            }
        }
    }

    void finish(int connection) {
        // Removing and closing happen under one lock, so the destructor cannot shut down a number
        // that was closed and has since been given to another descriptor.
        std::lock_guard lock(mutex_);
        std::erase(open_, connection);
        ::close(connection);
    }

    std::map<std::string, std::string> pages_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    // Threads that have ended stay here too, until the destructor joins them.
    std::vector<std::thread> threads_;
    std::map<std::string, int> requests_;
};

} // namespace qv::test
