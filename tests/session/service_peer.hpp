// Test peers for the device session: tests/peers/fake_service.py (the stand-in for the cloud
// service, in its own process) and build/qv-device (the device session, driven through its
// standard streams).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::session::testing {

// A child process with its standard input and output piped; its output is collected line by
// line on a thread of its own.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_line(const std::string& line);
    // Closes the child's standard input: it reads the end of its input.
    void close_input();
    // The first output line at or after `from` that `match` accepts, within a generous time.
    std::optional<std::size_t> wait_for(const std::function<bool(const std::string&)>& match,
                                        std::size_t from = 0,
                                        std::chrono::seconds timeout = std::chrono::seconds(60));
    std::vector<std::string> lines() const;
    void signal(int number);
    // Waits for the exit; the exit code, or -signal.
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::optional<int> exit_;
};

// Matchers for Child::wait_for: an output line that is exactly `want`, or begins with `prefix`.
inline auto equals(std::string want) {
    return [want = std::move(want)](const std::string& line) { return line == want; };
}
inline auto starts(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

std::filesystem::path fake_service_script();
std::filesystem::path qv_device_program();

// A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ServiceOptions {
    nlohmann::json script = nlohmann::json::object();
    std::filesystem::path cert; // with key: wss
    std::filesystem::path key;
    bool stall = false;
    std::uint16_t port = 0;
};

class FakeService {
public:
    FakeService(const std::filesystem::path& folder, ServiceOptions options);
    std::uint16_t port() const { return port_; }
    // Every record entry so far.
    std::vector<nlohmann::json> record() const;
    // The frames that connection `conn` received, in order.
    std::vector<nlohmann::json> frames(int conn) const;
    // Waits until the record holds an entry that `match` accepts.
    bool wait_record(const std::function<bool(const nlohmann::json&)>& match,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) const;

private:
    std::filesystem::path record_path_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
};

// "cert DIR": a self-signed certificate made with openssl; gives its pin.
std::string make_certificate(const std::filesystem::path& folder, bool expired);

// qv-device with a key file of its own in `folder` and no pin in its environment.
std::unique_ptr<Child> start_device(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& extra_environment = {});

} // namespace qv::session::testing
