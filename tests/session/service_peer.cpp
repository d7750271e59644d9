/*
 * Runs the helper programs of the session tests as child processes and talks to them through
 * pipes. Child starts a program and gathers its output lines on a reader thread, and its waiting
 * methods look at that shared list under a mutex. FakeService hands its script to the Python peer
 * in a file, learns the port from the peer's output, and afterwards follows the traffic by
 * rereading the record file. Certificates and the device program go through Child too, each
 * starting from an environment without inherited QAVO_ variables.
 */
#include "tests/session/service_peer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qv::session::testing {

namespace {

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, so those must stay alive and unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int input[2];
    int output[2];
    // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end
    // would stop the reading side from ever seeing the end of its input. The dup2 copies on 0 and
    // 1 do not carry the flag and stay open in the child.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default in case
    // the test process ignores it. The empty mask below does the same for blocked signals.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    auto args = argv;
    auto env = environment;
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    const int failed = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes,
                                   arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends. If it kept the output's write end, the reader thread
    // would never reach the end of the output and the join in the destructor would hang.
    close(input[0]);
    close(output[1]);
    to_child_ = input[1];
    from_child_ = output[0];
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(from_child_, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            // A read may stop in the middle of a line or bring several. With "rea" and then "dy
            // 80\n", nothing is stored at first and then the single line "ready 80"; an unfinished
            // rest waits in pending.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        // Wakes the waiters one last time, so that wait_for gives up at once instead of sitting
        // out its timeout.
        ended_ = true;
        changed_.notify_all();
    });
}

Child::~Child() {
    // A set exit_ means the child was already reaped and its pid may belong to another process, so
    // only an unreaped child is killed.
    if (!exit_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (to_child_ >= 0) close(to_child_);
    // The reader still uses from_child_ until it meets the end of the output, so the descriptor is
    // closed only after the join.
    reader_.join();
    close(from_child_);
}

void Child::write_line(const std::string& line) {
    std::string text = line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t wrote = write(to_child_, at, left);
        // A failed write ends the call silently; the caller notices only through the answer that
        // does not come. Short writes go on from where they stopped.
        if (wrote <= 0) return;
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

void Child::close_input() {
    if (to_child_ >= 0) close(to_child_);
    // Marks the descriptor as closed, so that the destructor or a second call does not close the
    // same number again.
    to_child_ = -1;
}

std::optional<std::size_t> Child::wait_for(const std::function<bool(const std::string&)>& match,
                                           std::size_t from, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    // Each wake scans again from `from`, and the lines are scanned before ended_ is looked at, so
    // a match printed just before the exit is still found. The matcher runs with the mutex held
    // and must not call lines() or wait_for on the same Child.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
                found = i;
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::vector<std::string> Child::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void Child::signal(int number) { kill(pid_, number); }

int Child::wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with code 3 gives 3, and a death by SIGTERM gives -15. The value is kept,
            // since a child can be reaped only once; a timeout gives -1000, which is no signal
            // number.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *exit_;
}

std::filesystem::path fake_service_script() {
    return std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/fake_service.py";
}

std::filesystem::path qv_device_program() {
    return std::filesystem::path(QV_BINARY_DIR) / "qv-device";
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-session-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::vector<std::string> base_environment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (text.starts_with("QAVO_")) continue;
        environment.push_back(text);
    }
    return environment;
}

} // namespace

FakeService::FakeService(const std::filesystem::path& folder, ServiceOptions options) {
    // Numbers the services of this process, so several in one folder get separate files:
    // service0.json, service1.json and so on.
    static int counter = 0;
    const auto name = "service" + std::to_string(counter++);
    const auto script_path = folder / (name + ".json");
    record_path_ = folder / (name + ".record");
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before the peer starts.
    std::ofstream(script_path) << options.script.dump();
    std::vector<std::string> argv = {"/usr/bin/python3", fake_service_script().string(), "serve",
                                     "--script", script_path.string(), "--record",
                                     record_path_.string()};
    if (!options.cert.empty()) {
        argv.insert(argv.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
    }
    if (options.stall) argv.push_back("--stall");
    if (options.port != 0) argv.insert(argv.end(), {"--port", std::to_string(options.port)});
    child_ = std::make_unique<Child>(argv, base_environment());
    auto ready = child_->wait_for([](const std::string& line) { return line.starts_with("ready "); });
    if (!ready) throw std::runtime_error("the fake service did not start");
    // Skips the six characters of "ready ", so "ready 8123" gives port 8123.
    port_ = static_cast<std::uint16_t>(std::stoi(child_->lines()[*ready].substr(6)));
}

std::vector<nlohmann::json> FakeService::record() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}

std::vector<nlohmann::json> FakeService::frames(int conn) const {
    std::vector<nlohmann::json> result;
    for (auto& entry : record()) {
        // An entry without a connection number counts as -1 and so does not pass for connection 0.
        if (entry.value("conn", -1) == conn && entry.contains("frame")) result.push_back(entry);
    }
    return result;
}

bool FakeService::wait_record(const std::function<bool(const nlohmann::json&)>& match,
                              std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round reads the whole file again, so entries that were there before the call match
        // too.
        for (auto& entry : record()) {
            if (match(entry)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string make_certificate(const std::filesystem::path& folder, bool expired) {
    std::vector<std::string> argv = {"/usr/bin/python3", fake_service_script().string(), "cert",
                                     folder.string()};
    if (expired) argv.push_back("--expired");
    Child maker(argv, base_environment());
    // The pin is recognised by its length of 64 characters alone; the exit code must also be 0
    // before it is used.
    auto line = maker.wait_for([](const std::string& text) { return text.size() == 64; });
    if (!line || maker.wait_exit() != 0) throw std::runtime_error("openssl could not make a certificate");
    return maker.lines()[*line];
}

std::unique_ptr<Child> start_device(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& extra_environment) {
    std::vector<std::string> argv = {qv_device_program().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = base_environment();
    environment.push_back("QAVO_KEY_FILE=" + (folder / "device.key").string());
    // A variable given here replaces the inherited one (the first of two would win).
    std::erase_if(environment, [&](const std::string& entry) {
        // The name keeps its equals sign, so an extra "PATH=..." replaces PATH but not a longer
        // name that begins the same way. The default key file added above can be replaced like
        // this too.
        const auto name = entry.substr(0, entry.find('=') + 1);
        return std::ranges::any_of(extra_environment, [&](const std::string& extra) { return extra.starts_with(name); });
    });
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    return std::make_unique<Child>(argv, environment);
}

} // namespace qv::session::testing
