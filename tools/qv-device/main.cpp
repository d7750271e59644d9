// qv-device: the device session without the window, for tests and benchmarks. It starts the
// session the way the shell's `start` command does (same settings, same supervisor, same
// status lines) and prints every status line on standard output, one a line. Each line read
// on standard input is a client message in the front end's JSON, sent like the `control`
// command. SIGINT or SIGTERM stops the run ("status:stopped") and the program exits with 0.
//
//   qv-device --url URL [--invite TEXT] [--root DIR] [--pin HEX] [--profile NAME]
//             [--wait SECONDS]
//
// For tests only, the session's long durations can be shortened: --ping-ms, --silence-ms,
// --probe-ms (the connection's keep-alive and silence limits) and --step-ms (the
// supervisor's wait step).

#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/key_store.hpp"
#include "core/session/login.hpp"
#include "core/session/outbound.hpp"
#include "core/session/pinned_cert.hpp"
#include "core/session/run_control.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "qv-device: %s\nusage: qv-device --url URL [--invite TEXT] [--root DIR] "
                 "[--pin HEX] [--profile NAME] [--wait SECONDS]\n",
                 problem.c_str());
    return 2;
}

std::optional<std::uint64_t> number_of(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(begin, end - begin + 1);
}

// Sends one front-end message like the `control` command; prints the failure text if any.
void send_from_stdin(const std::string& line) {
    auto value = qv::protocol::json::read_text(line);
    if (!value) {
        print_line("bad request: " + value.error().message());
        return;
    }
    auto message = qv::protocol::client_msg_from_json(*value);
    if (!message) {
        print_line("bad request: " + message.error().message());
        return;
    }
    if (auto sent = qv::session::send_client_msg(std::move(*message)); !sent) {
        print_line(sent.error().message());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    const std::set<std::string> known = {"--url",  "--invite",  "--root",      "--pin",
                                         "--profile", "--wait", "--ping-ms",   "--silence-ms",
                                         "--probe-ms", "--step-ms"};
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (!known.contains(name)) return usage("unknown option " + name);
        if (i + 1 >= argc) return usage(name + " needs a value");
        options[name] = argv[i + 1];
    }
    if (!options.contains("--url")) return usage("--url is required");

    qv::session::SupervisorTimings supervisor_timings;
    qv::protocol::MuxTimings mux_timings;
    for (auto [name, target] : {std::pair{"--ping-ms", &mux_timings.ping},
                                std::pair{"--silence-ms", &mux_timings.silence},
                                std::pair{"--probe-ms", &mux_timings.probe},
                                std::pair{"--step-ms", &supervisor_timings.step}}) {
        if (!options.contains(name)) continue;
        auto value = number_of(options[name]);
        if (!value) return usage(std::string(name) + " needs a number");
        *target = std::chrono::milliseconds(*value);
    }

    // What the shell's `start` does with its arguments.
    if (options.contains("--pin")) {
        qv::session::set_cert_pin(trimmed(options["--pin"]));
    } else {
        qv::session::set_cert_pin(std::nullopt);
    }
    qv::session::set_key_profile(options.contains("--profile") ? options["--profile"] : "");
    if (options.contains("--wait")) {
        auto seconds = number_of(options["--wait"]);
        if (!seconds) return usage("--wait needs a whole number of seconds");
        qv::session::set_connect_timeout(*seconds);
    }
    std::filesystem::path root =
        options.contains("--root") ? std::filesystem::path(options["--root"])
                                   : std::filesystem::current_path();
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        print_line("create root: " + error.message());
        return 1;
    }
    root = std::filesystem::canonical(root, error);
    if (error) {
        print_line("canonicalize root: " + error.message());
        return 1;
    }
    qv::session::SessionSettings settings;
    settings.url = options["--url"];
    if (options.contains("--invite")) {
        auto invite = trimmed(options["--invite"]);
        if (!invite.empty()) settings.invitation = invite;
    }
    settings.root = root.string();

    // The signals are taken by one thread with sigwait; every other thread, the runtime's
    // included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto run = qv::session::run_control_new();
    qv::runtime::Runtime runtime;
    std::promise<void> ended;
    auto finished = ended.get_future();
    boost::asio::co_spawn(runtime.executor(),
                          qv::session::supervisor_loop(settings, run, print_line,
                                                       supervisor_timings, mux_timings),
                          [&ended](std::exception_ptr failure) {
                              if (failure) {
                                  std::fprintf(stderr, "qv-device: %s\n",
                                               qv::runtime::detail::describe(failure).c_str());
                              }
                              ended.set_value();
                          });

    std::thread([run, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        run->request_stop();
    }).detach();
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!trimmed(line).empty()) send_from_stdin(line);
        }
    }).detach();

    finished.wait();
    std::fflush(stdout);
    // The pool's threads end here rather than at exit, so what they hold is released.
    runtime.stop();
    qv::runtime::blocking_pool().stop();
    qv::runtime::blocking_pool().join();
    return 0;
}
