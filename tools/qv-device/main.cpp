// qv-device: the device session without the window, for tests and benchmarks. It starts the
// session the way the shell's `start` command does (same settings, same supervisor, same
// status lines) and prints every status line on standard output, one a line. Each line read
// on standard input is a client message in the front end's JSON, sent like the `control`
// command. SIGINT or SIGTERM stops the run ("status:stopped") and the program exits with 0.
//
//   qv-device --url URL [--invite TEXT] [--root DIR] [--pin HEX] [--profile NAME]
//             [--wait SECONDS] [--consent MODE]      (--help lists every option)
//
// With --consent MODE (a mode word of `set_consent`: off, exec, all ...) tool calls ask as the
// mode says: each question is printed as a line consent:{"id":N,"summary":…,"tool":…}, and a
// line "consent N yes" or "consent N no" on standard input answers it.
//
// For tests only: the session's long durations can be shortened: --ping-ms, --silence-ms,
// --probe-ms (the connection's keep-alive and silence limits), --step-ms (the supervisor's
// wait step) and --consent-ms (how long a question waits); --test-tools serves a small tool
// set (sleep, fail, ask) instead of the built-in tools; --release-key BASE64 checks release
// notices with that key instead of the build's; --folders A:B sets the project folders. A
// line "network_back" on standard input does what the front end's `network_back` does.
//
// qv-device --shell [--url URL ...] runs the shell's command dispatcher without the window
// instead: each input line {"id":N,"cmd":"…","args":{…}} is one command call, answered with a
// line {"id":N,"ok":…,"value":…}, and every event the shell emits is printed as a line
// {"event":"qavo-…","payload":…}. Given --url, the options become a first `start` call. The
// end of the input ends the program once the calls in flight are answered, as a stop would.

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "core/browser/browser_launch.hpp"
#include "core/session/key_store.hpp"
#include "core/session/login.hpp"
#include "core/session/outbound.hpp"
#include "core/session/pinned_cert.hpp"
#include "core/session/consent_gate.hpp"
#include "core/session/run_control.hpp"
#include "desktop/headless_host.hpp"
#include "desktop/https_get.hpp"
#include "desktop/screen_grab/screen_grab.hpp"
#include "runtime/timeout.hpp"
#include "core/tools/project_folders.hpp"
#include "protocol/json_writer.hpp"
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

constexpr const char* usage_text =
    "usage: qv-device --url URL [--invite TEXT] [--root DIR] [--pin HEX] [--profile NAME]\n"
    "                 [--wait SECONDS] [--consent MODE] [--folders A:B] [--release-key BASE64]\n"
    "                 [--test-tools] [--ping-ms N] [--silence-ms N] [--probe-ms N] [--step-ms N]\n"
    "                 [--consent-ms N]\n"
    "       qv-device --shell [--url URL [--invite TEXT] [--root DIR] [--pin HEX]\n"
    "                 [--profile NAME] [--wait SECONDS]] [--ping-ms N] [--silence-ms N]\n"
    "                 [--probe-ms N] [--step-ms N]\n"
    "       qv-device --help\n"
    "\n"
    "Runs the device session without the window and prints its status lines. Input lines are\n"
    "front-end messages in JSON, \"consent N yes|no\" answers and \"network_back\".\n"
    "With --shell, each input line {\"id\":N,\"cmd\":\"...\",\"args\":{...}} is one command call,\n"
    "answered on its own line; the end of the input stops the session and ends the program.\n";

int usage(const std::string& problem) {
    std::fprintf(stderr, "qv-device: %s\n%s", problem.c_str(), usage_text);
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

// The questions asked and not answered yet, by number.
struct PendingQuestions {
    std::mutex mutex;
    std::uint64_t last = 0;
    std::map<std::uint64_t, qv::runtime::OneShotSender<bool>> replies;
};

PendingQuestions& pending_questions() {
    static PendingQuestions* instance = new PendingQuestions();
    return *instance;
}

// What the shell's consent forwarder does: number each question, keep its reply slot, show it.
boost::asio::awaitable<void> show_questions(qv::session::ConsentReceiver questions) {
    for (;;) {
        auto question = co_await questions.receive();
        if (!question) co_return;
        auto& pending = pending_questions();
        std::uint64_t number = 0;
        {
            std::lock_guard lock(pending.mutex);
            number = ++pending.last;
            pending.replies.emplace(number, std::move(question->reply));
        }
        nlohmann::json shown = {{"id", number}, {"summary", question->summary}, {"tool", question->tool}};
        std::string line = "consent:";
        qv::protocol::json::write_value(line, shown);
        print_line(line);
    }
}

// "consent N yes|no"; true when the line was such an answer.
bool answer_question(const std::string& line) {
    if (!line.starts_with("consent ")) return false;
    const std::string rest = trimmed(line.substr(8));
    const auto space = rest.find(' ');
    if (space == std::string::npos) return false;
    auto number = number_of(rest.substr(0, space));
    const std::string word = trimmed(rest.substr(space + 1));
    if (!number || (word != "yes" && word != "no")) return false;
    auto& pending = pending_questions();
    std::optional<qv::runtime::OneShotSender<bool>> reply;
    {
        std::lock_guard lock(pending.mutex);
        if (auto found = pending.replies.find(*number); found != pending.replies.end()) {
            reply = std::move(found->second);
            pending.replies.erase(found);
        }
    }
    // An unknown number, or a question whose call has stopped waiting: nothing happens.
    if (reply) (void)reply->send(word == "yes");
    return true;
}

// A small tool set for tests: "sleep" waits {"ms"} milliseconds, "fail" fails, "ask" passes
// the consent gate under the name {"as"} (default "exec") with the summary {"summary"}.
qv::session::ToolSet test_tool_set() {
    qv::session::ToolSet set;
    set.catalog = [] {
        return nlohmann::json::array({{{"description", "Wait a while"}, {"name", "sleep"}},
                                      {{"description", "Fail on purpose"}, {"name", "fail"}},
                                      {{"description", "Ask the owner"}, {"name", "ask"}}});
    };
    set.call = [](std::string name, qv::tools::ToolContext context, nlohmann::json arguments,
                  qv::tools::ToolCallOptions) -> boost::asio::awaitable<qv::tools::ToolOutcome> {
        if (name == "sleep") {
            const std::uint64_t ms = arguments.is_object() ? arguments.value("ms", 0ull) : 0ull;
            if (!co_await qv::runtime::sleep_for(std::chrono::milliseconds(ms))) {
                co_return qv::fail("stopped while sleeping");
            }
            co_return nlohmann::json{{"slept", ms}};
        }
        if (name == "fail") co_return qv::fail("the tool failed on purpose");
        if (name == "ask") {
            std::string as = "exec";
            std::string summary;
            if (arguments.is_object()) {
                as = arguments.value("as", as);
                summary = arguments.value("summary", summary);
            }
            auto allowed = co_await qv::tools::ask_consent(context.consent, as, summary);
            if (!allowed) co_return qv::fail(allowed.error());
            co_return nlohmann::json{{"allowed", true}};
        }
        co_return qv::fail("unknown tool: " + name);
    };
    return set;
}

// The headless shell: the options become the arguments of a first `start`.
int run_shell(std::map<std::string, std::string>& options,
              qv::session::SupervisorTimings supervisor_timings, qv::protocol::MuxTimings mux_timings) {
    qv::desktop::HeadlessOptions host;
    host.supervisor_timings = supervisor_timings;
    host.connection_timings = mux_timings;
    if (options.contains("--url")) {
        nlohmann::json start{{"url", options["--url"]},
                             {"invite", options["--invite"]},
                             {"root", options.contains("--root") ? options["--root"]
                                                                 : std::filesystem::current_path().string()},
                             {"pin", options["--pin"]}};
        if (options.contains("--profile")) start["profile"] = options["--profile"];
        if (options.contains("--wait")) {
            auto seconds = number_of(options["--wait"]);
            if (!seconds) return usage("--wait needs a whole number of seconds");
            start["wait"] = *seconds;
        }
        host.start_arguments = std::move(start);
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    int code = 0;
    {
        qv::runtime::Runtime runtime;
        code = qv::desktop::run_headless_host(host, std::cin, print_line, [stop_signals] {
            int signal = 0;
            sigwait(&stop_signals, &signal);
        });
        std::fflush(stdout);
        // The browser the browser tools started ends with the program.
        runtime.block_on(qv::browser::shutdown_browser());
        runtime.stop();
    }
    qv::runtime::blocking_pool().stop();
    qv::runtime::blocking_pool().join();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    qv::tools::set_screen_capture_step(qv::desktop::screen_grab::headless_capture_step());
    // The shell's HTTPS fetches: their library's one-time set-up on this thread, before any other.
    qv::desktop::load_https_client();
    std::map<std::string, std::string> options;
    const std::set<std::string> known = {"--url",  "--invite",  "--root",      "--pin",
                                         "--profile", "--wait", "--ping-ms",   "--silence-ms",
                                         "--probe-ms", "--step-ms", "--consent",
                                         "--consent-ms", "--release-key", "--folders"};
    bool use_test_tools = false;
    bool shell = false;
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (name == "--test-tools" || name == "--shell") {
            (name == "--shell" ? shell : use_test_tools) = true;
            --i;
            continue;
        }
        if (!known.contains(name)) return usage("unknown option " + name);
        if (i + 1 >= argc) return usage(name + " needs a value");
        options[name] = argv[i + 1];
    }
    if (!shell && !options.contains("--url")) return usage("--url is required");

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

    if (shell) return run_shell(options, supervisor_timings, mux_timings);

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

    std::chrono::milliseconds consent_wait = qv::session::default_consent_wait;
    if (options.contains("--consent-ms")) {
        auto ms = number_of(options["--consent-ms"]);
        if (!ms) return usage("--consent-ms needs a number");
        consent_wait = std::chrono::milliseconds(*ms);
    }
    auto consent = std::make_shared<qv::session::ConsentPolicy>(
        qv::session::ConsentMode::nothing_asks, consent_wait);
    if (options.contains("--consent")) {
        auto mode = qv::session::parse_consent_mode(options["--consent"]);
        if (!mode) return usage("unknown permission mode " + options["--consent"]);
        consent->set_mode(*mode);
    }
    auto [questions_out, questions] = qv::runtime::make_unbounded_channel<qv::session::ConsentRequest>();
    consent->replace_channel(std::move(questions_out));
    settings.consent = consent;
    if (use_test_tools) settings.tools = test_tool_set();
    if (options.contains("--release-key")) settings.release_key = options["--release-key"];
    if (options.contains("--folders")) {
        std::vector<std::string> folders;
        std::string list = options["--folders"];
        for (std::size_t start = 0; start <= list.size();) {
            auto colon = list.find(':', start);
            if (colon == std::string::npos) colon = list.size();
            folders.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
        qv::tools::set_allowed_folders(folders);
    }

    // The signals are taken by one thread with sigwait; every other thread, the runtime's
    // included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto run = qv::session::run_control_new();
    qv::runtime::Runtime runtime;
    qv::runtime::spawn_reporting(runtime.executor(), show_questions(std::move(questions)),
                                 "consent questions");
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
    std::thread([run] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // What the front end's `network_back` command does.
            if (trimmed(line) == "network_back") {
                run->signal_network_back();
                continue;
            }
            if (trimmed(line).empty() || answer_question(line)) continue;
            send_from_stdin(line);
        }
    }).detach();

    finished.wait();
    std::fflush(stdout);
    // The browser the browser tools started ends with the program.
    runtime.block_on(qv::browser::shutdown_browser());
    // The question task waits on the runtime: its channel is closed while the runtime exists.
    consent->replace_channel(std::nullopt);
    // The pool's threads end here rather than at exit, so what they hold is released.
    runtime.stop();
    qv::runtime::blocking_pool().stop();
    qv::runtime::blocking_pool().join();
    return 0;
}
