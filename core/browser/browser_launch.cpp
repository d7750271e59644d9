/*
 * Finds or starts the Chrome or Edge that browser tools drive, and keeps one of them in a slot
 * shared by the whole process. A request first reuses the live browser in the slot, then tries to
 * reconnect to one left running on the same profile folder, and starts a new one only after that.
 * Leftovers are recognised through /proc by their command line, and their port is asked for a
 * DevTools address only once the listening socket is shown to be theirs. A failed launch is
 * remembered for a while, so that further requests are refused quickly. The slot's asynchronous
 * lock covers the whole sequence, while ordinary mutexes guard the failure record and the child
 * handle.
 */
#include "core/browser/browser_launch.hpp"

#include "base/os_error.hpp"
#include "protocol/json_reader.hpp"
#include "runtime/blocking.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view no_browser_text =
    "no Chrome or Edge was found on this computer; install Google Chrome or Microsoft Edge to let "
    "Claude use a browser";
constexpr std::string_view profile_busy_text =
    "another Chrome or Edge is already using QV's browser profile and could not be reached; close "
    "every Chrome window QV opened earlier, then try again";

// Tried in this order on PATH, so an installed Google Chrome wins over Chromium and Edge.
constexpr std::string_view candidates[] = {"google-chrome", "google-chrome-stable", "chromium",
                                           "chromium-browser", "microsoft-edge"};

// Guards last_launch_failure, which get_browser reads and record_failure and clear_failure change.
std::mutex failure_mutex;
std::optional<LaunchFailure> last_launch_failure;

// One leading "+" allowed, like the number readers of the system's process list.
template <typename Number>
std::optional<Number> read_decimal(std::string_view text) {
    // The whole text must be a number that fits: "+9222" gives 9222, while "+", "92a" and, for a
    // 16-bit Number, "70000" all give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The short form of an error kept for the cool-down message: its context when it has one,
// otherwise its own text.
std::string outermost(const Error& error) {
    return error.context().empty() ? error.text() : error.context();
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A small file of /proc, whole, up to `limit` bytes.
std::optional<std::string> read_proc_file(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Files in /proc do not report a usable size, so the buffer starts at the limit and is cut to
    // what was really read. A longer file is silently truncated.
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The kernel ends each argument with a zero byte, so "sh\0-c\0" gives "sh" and "-c" with no empty
// argument after them. Empty arguments in the middle are kept. A process that has gone gives an
// empty list.
std::vector<std::string> process_arguments(std::uint32_t pid) {
    std::vector<std::string> arguments;
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", 256 * 1024);
    if (!text) return arguments;
    std::size_t from = 0;
    while (from < text->size()) {
        const auto end = text->find('\0', from);
        const auto stop = end == std::string::npos ? text->size() : end;
        arguments.emplace_back(text->substr(from, stop - from));
        from = stop + 1;
    }
    return arguments;
}

bool owned_by_this_user(std::uint32_t pid) {
    struct stat info{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
    return info.st_uid == ::geteuid();
}

// Reads the command line anew on each call, so the answer describes whoever holds the pid now.
// Both the listing and kill_process depend on that, because a pid can pass to another program in
// between.
std::optional<ProfileProcess> profile_process_at(std::uint32_t pid, const std::string& profile) {
    if (!owned_by_this_user(pid)) return std::nullopt;
    const auto arguments = process_arguments(pid);
    return process_uses_profile(pid, arguments, profile);
}

std::string profile_text() {
    // Bytes that are no valid text are kept as they are: the exact argument comparison
    // compares bytes, and the browser got the same bytes.
    return browser_profile_dir().string();
}

// The inodes of the sockets listening on 127.0.0.1:`port` (or on every IPv4 address).
std::set<std::string> listening_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    auto table = read_proc_file("/proc/net/tcp", 8 * 1024 * 1024);
    if (!table) return inodes;
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        if (state != "0A") continue; // LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        const std::string address = local.substr(0, colon);
        if (local_port != port || (address != "0100007F" && address != "00000000")) continue;
        inodes.insert(inode);
    }
    return inodes;
}

// Sends a request for the DevTools address with one time limit over all of it.
asio::awaitable<std::optional<std::string>> ask_version(std::uint16_t port) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once before connecting and not renewed, so a peer that answers slowly at every step
    // still cannot hold the caller beyond the limit.
    stream.expires_after(browser_timings().discovery_request);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [connect_error] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return std::nullopt;
    http::request<http::empty_body> request{http::verb::get, "/json/version", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return std::nullopt;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // The body counts whatever the status; a body cut short by the peer's close is fine too.
    if (read_error && read_error != http::error::end_of_stream && read_error != http::error::partial_message) {
        co_return std::nullopt;
    }
    auto value = protocol::json::read_text(parser.get().body());
    if (!value || !value->is_object()) co_return std::nullopt;
    auto address = value->find("webSocketDebuggerUrl");
    if (address == value->end() || !address->is_string()) co_return std::nullopt;
    co_return address->get<std::string>();
}

// Starts the cool-down that get_browser checks before it tries another launch.
void record_failure(const Error& error) {
    std::lock_guard lock(failure_mutex);
    last_launch_failure = LaunchFailure{runtime::Clock::now(), outermost(error)};
}

void clear_failure() {
    std::lock_guard lock(failure_mutex);
    last_launch_failure.reset();
}

// Gives a connected browser, or null when the caller should start its own. The first leftover that
// answers is taken and the rest are left running; only when none can be reached are they asked to
// end.
asio::awaitable<std::shared_ptr<Browser>> reconnect_leftover() {
    auto listing = [] { return list_processes(); };
    std::vector<ProfileProcess> leftovers;
    try {
        leftovers = co_await runtime::run_blocking(std::move(listing));
    } catch (const std::exception&) {
        // A listing that fails counts as no leftovers, so a new browser is still tried.
        leftovers.clear();
    }
    if (leftovers.empty()) co_return nullptr;
    for (const auto& leftover : leftovers) {
        if (!leftover.port) continue;
        // Only the browser's own listener is asked: a port that another program took after the
        // browser lost it must not receive our connection.
        auto check = [pid = leftover.pid, port = *leftover.port] { return listener_belongs_to(pid, port); };
        if (!co_await runtime::run_blocking(std::move(check))) continue;
        auto address = co_await cdp_discover(*leftover.port);
        if (!address) continue;
        // There is no child handle for a process this program run did not spawn. The pid is passed
        // instead, and stop_browser_process later uses it to end the browser.
        auto browser = co_await cdp_connection(std::nullopt, *address, leftover.pid);
        if (browser) co_return std::move(*browser);
    }
    // A browser started on a profile that is in use hands its request to the running one and
    // exits, so the unreachable ones have to go first. The pause gives them time to end and
    // release the profile.
    for (const auto& leftover : leftovers) kill_process(leftover.pid);
    co_await runtime::sleep_for(browser_timings().leftover_pause);
    co_return nullptr;
}

// Binding to port 0 lets the kernel pick an unused port. The acceptor never listens and closes on
// return, which frees the port for the browser to bind.
Result<std::uint16_t> free_loopback_port(const asio::any_io_executor& executor) {
    boost::system::error_code error;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (error) return fail(error.message());
    auto local = acceptor.local_endpoint(error);
    if (error) return fail(error.message());
    return local.port();
}

// The mode is set on every start, so a folder that already existed with wider permissions is
// narrowed too.
void create_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Cookies and sign-ins of the assistant's browsing live here.
    ::chmod(folder.c_str(), 0700);
}

// Spawns the browser and then polls its DevTools port until it answers, the process exits or the
// start limit passes.
asio::awaitable<Result<std::shared_ptr<Browser>>> start_browser() {
    auto executable = find_browser_executable();
    if (!executable) co_return fail(std::string(no_browser_text));
    auto executor = co_await asio::this_coro::executor;
    auto port = free_loopback_port(executor);
    if (!port) co_return fail(port.error());
    const auto profile = browser_profile_dir();
    create_private_folder(profile);

    runtime::SpawnOptions options;
    // The port and profile arguments must keep this exact "--name=value" spelling:
    // process_uses_profile looks for the same text when a later run searches for leftovers.
    options.argv = {*executable,
                    "--remote-debugging-port=" + std::to_string(*port),
                    "--user-data-dir=" + profile.string(),
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-sync",
                    "--disable-background-networking",
                    "--disable-background-mode",
                    "--disable-features=Translate,MediaRouter",
                    "--window-size=1280,900",
                    "--new-window",
                    "about:blank"};
    options.environment = runtime::current_environment();
    options.stdin_mode = runtime::Stdio::null_device;
    options.stdout_mode = runtime::Stdio::null_device;
    options.stderr_mode = runtime::Stdio::null_device;
    // A bare program name is looked up on PATH, as a path is taken as it is.
    options.path_search = executable->find('/') == std::string::npos ? runtime::PathSearch::on
                                                                     : runtime::PathSearch::off;
    int os_error = 0;
    auto child = runtime::Process::spawn(executor, options, &os_error);
    if (!child) {
        const std::string cause = os_error != 0 ? base::os_error_text(os_error) : child.error().message();
        co_return fail(Error("starting " + *executable, cause));
    }
    // A negative pid becomes 0, which kill_process ignores.
    const auto pid = static_cast<std::uint32_t>(std::max<pid_t>(child->pid(), 0));
    const auto timings = browser_timings();
    const auto started = runtime::Clock::now();
    for (;;) {
        // The port is asked before the exit and time checks, so a browser that is ready in the
        // last moment is still accepted. The limit can be overrun by one request.
        if (auto address = co_await cdp_discover(*port)) {
            co_return co_await cdp_connection(std::move(*child), *address, pid);
        }
        auto exited = child->try_wait();
        // An exit before DevTools answers is reported as a busy profile, since a browser that
        // finds its profile in use hands over and quits. A failed wait is treated the same way.
        if (!exited || *exited) co_return fail(std::string(profile_busy_text));
        if (runtime::Clock::now() - started > timings.start_limit) co_return fail("the browser did not start in time");
        co_await runtime::sleep_for(timings.discovery_pause);
    }
}

} // namespace

BrowserSlot& browser_slot() {
    static BrowserSlot slot;
    return slot;
}

// With a cool-down of 10 seconds, a failure at second 100 refuses a request at second 104 and lets
// one at second 110 through.
std::optional<std::string> cool_down_refusal(const std::optional<LaunchFailure>& failure,
                                             runtime::Clock::time_point now,
                                             runtime::Clock::duration cool_down) {
    if (!failure || now - failure->at >= cool_down) return std::nullopt;
    return failure->text + " (not trying again for a moment)";
}

std::optional<ProfileProcess> process_uses_profile(std::uint32_t pid, std::span<const std::string> arguments,
                                                   std::string_view profile) {
    const std::string profile_argument = "--user-data-dir=" + std::string(profile);
    bool uses_profile = false;
    std::optional<std::string_view> port_text;
    for (const auto& argument : arguments) {
        // Renderer, GPU and other helper processes carry this argument. Only the main browser
        // process is wanted, as it owns the port and the helpers end with it.
        if (argument.starts_with("--type=")) return std::nullopt;
        if (argument == profile_argument) uses_profile = true;
        constexpr std::string_view port_prefix = "--remote-debugging-port=";
        if (!port_text && argument.starts_with(port_prefix)) {
            port_text = std::string_view(argument).substr(port_prefix.size());
        }
    }
    if (!uses_profile) return std::nullopt;
    ProfileProcess process{pid, std::nullopt};
    // An unreadable port still leaves the process in the result: it cannot be reconnected to, but
    // it can be told to end.
    if (port_text) process.port = read_decimal<std::uint16_t>(*port_text);
    return process;
}

// Reads many small files and may block, so reconnect_leftover runs it through run_blocking. This
// process is left out, and the ascending order of pids fixes which leftover is tried first.
std::vector<ProfileProcess> list_processes() {
    std::vector<ProfileProcess> found;
    const std::string profile = profile_text();
    std::error_code error;
    std::vector<std::uint32_t> pids;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        if (auto pid = read_decimal<std::uint32_t>(entry->path().filename().string())) {
            // read_decimal would accept a leading plus sign, but process folders have bare digits
            // as names.
            if (!entry->path().filename().string().starts_with('+')) pids.push_back(*pid);
        }
    }
    std::ranges::sort(pids);
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (auto pid : pids) {
        if (pid == self) continue;
        if (auto process = profile_process_at(pid, profile)) found.push_back(*process);
    }
    return found;
}

// Joins two views of the kernel: the inodes of sockets listening on the port, and the descriptors
// the process holds open. One shared inode proves the listener is its own.
bool listener_belongs_to(std::uint32_t pid, std::uint16_t port) {
    const auto inodes = listening_inodes(port);
    if (inodes.empty()) return false;
    std::error_code error;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry->path(), link_error).string();
        if (link_error || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
        // "socket:[12345]" has 14 characters; skipping the first 8 and taking 14 - 9 = 5 leaves
        // "12345".
        if (inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

void kill_process(std::uint32_t pid) {
    // Signalling pid 0 would reach this program's whole process group, so 0 and the program's own
    // pid are turned away.
    if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return;
    // Checked again right before the signal, because the pid may since have gone to an unrelated
    // process.
    if (!profile_process_at(pid, profile_text())) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view folders(path);
    for (;;) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        auto candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::string> find_browser_executable() {
    // A non-empty override is returned without checking that it exists, so a wrong one shows up as
    // a spawn error in start_browser. An empty value counts as unset.
    if (auto chosen = environment_text("QAVO_BROWSER"); chosen && !chosen->empty()) return chosen;
    for (auto name : candidates) {
        if (auto found = find_on_path(name)) return found->string();
    }
    return std::nullopt;
}

std::filesystem::path browser_profile_dir() {
    if (auto home = environment_text("HOME")) {
        return std::filesystem::path(*home) / ".local/share" / "qavo" / "browser";
    }
    auto temporary = environment_text("TMPDIR");
    return std::filesystem::path(temporary ? *temporary : "/tmp") / "qavo" / "browser";
}

// Turns exceptions into "no address", so callers that poll or try several ports simply go on.
asio::awaitable<std::optional<std::string>> cdp_discover(std::uint16_t port) {
    try {
        co_return co_await ask_version(port);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// A spawned browser must be both running and connected. A reconnected one has no child, so only
// its command channel decides.
bool browser_alive(Browser& browser) {
    {
        std::lock_guard lock(browser.child_mutex);
        if (browser.child) {
            auto exited = browser.child->try_wait();
            if (!exited || *exited) return false;
        }
    }
    return !browser.commands.is_closed();
}

// A spawned browser is killed with its whole process group. The call by pid serves a reconnected
// one, which has no child handle and gets SIGTERM.
void stop_browser_process(Browser& browser) {
    {
        std::lock_guard lock(browser.child_mutex);
        if (browser.child) (void)browser.child->kill_group(SIGKILL);
    }
    kill_process(browser.pid);
}

asio::awaitable<Result<std::shared_ptr<Browser>>> get_browser() {
    auto& slot = browser_slot();
    // Held through the launch, so callers that arrive together wait for one browser instead of
    // starting several on the same profile.
    if (!co_await slot.lock.lock()) co_return fail(std::string(browser_closed_text));
    runtime::AsyncMutex::Guard guard(slot.lock);
    if (slot.browser && browser_alive(*slot.browser)) co_return slot.browser;
    {
        // This block ends before the next co_await, so the thread mutex is never held while the
        // coroutine is suspended. A refusal is not recorded as a new failure and so does not
        // prolong the cool-down.
        std::lock_guard lock(failure_mutex);
        if (auto refusal = cool_down_refusal(last_launch_failure, runtime::Clock::now(), browser_timings().cool_down)) {
            co_return fail(*refusal);
        }
    }
    // A dead browser this program started may have left helpers running in its process group.
    // (A reconnected one that lost its connection is left alone: it may be reconnected now.)
    if (slot.browser) {
        std::lock_guard lock(slot.browser->child_mutex);
        if (slot.browser->child) (void)slot.browser->child->kill_group(SIGKILL);
    }
    Result<std::shared_ptr<Browser>> browser = co_await reconnect_leftover();
    // reconnect_leftover returns a pointer or null but no error, so the result can be dereferenced
    // here. After start_browser it may hold an error and is tested first.
    if (!*browser) browser = co_await start_browser();
    if (!browser) {
        record_failure(browser.error());
        co_return fail(browser.error());
    }
    clear_failure();
    slot.browser = *browser;
    co_return std::move(*browser);
}

asio::awaitable<void> shutdown_browser() {
    auto& slot = browser_slot();
    // Does not wait: while get_browser holds the lock, this returns at once and leaves the slot as
    // it is.
    if (!slot.lock.try_lock()) co_return;
    auto browser = std::move(slot.browser);
    slot.browser.reset();
    // The browser has already been moved out, so the lock can be released before the process is
    // stopped; a new request then finds an empty slot.
    slot.lock.unlock();
    if (browser) stop_browser_process(*browser);
}

} // namespace qv::browser
