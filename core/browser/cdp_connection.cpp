/*
 * Speaks the DevTools protocol over one WebSocket that many commands can share. cdp_connection
 * opens the socket, starts a writer and a reader task and attaches to a page before it hands out
 * the record. cdp_await_reply numbers a command, registers that number, queues the text for the
 * writer and waits for the reader to deliver the matching reply. cdp_send adds the page's session
 * and attaches anew once if the session or target is gone. The two tasks hold the socket, queue
 * and pending replies but not the record, so dropping the record lets both end.
 */
#include "core/browser/cdp_connection.hpp"

#include "core/session/connect.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>

namespace qv::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;
using nlohmann::json;

// Returns a reference to the one set of time limits, which callers can change. The reply limit is
// read anew for each command, so a change holds from the next command on.
BrowserTimings& browser_timings() {
    static BrowserTimings timings;
    return timings;
}

namespace {

using CommandQueue = runtime::Receiver<std::string>;

// The only writer on the socket: sends the queued commands in order. It ends when every
// sender is gone (the record was dropped), when a send fails, or when the reader closed the
// queue because the connection ended.
asio::awaitable<void> cdp_writer(std::shared_ptr<CommandQueue> queue, std::shared_ptr<Socket> socket) {
    for (;;) {
        auto text = co_await queue->receive();
        if (!text) break;
        // Commands are JSON and go out as text frames. Each write is awaited before the next
        // command is taken, because a WebSocket stream allows one write at a time, and the text
        // stays alive in this coroutine until its write is done.
        socket->text(true);
        auto [error, written] =
            co_await socket->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (error) break;
    }
    // Later commands fail at once with "the browser was closed".
    queue->close();
    // Nobody can send any more, so the reader has nobody to answer: end our side of the
    // connection too, so its task and the socket do not outlive the record.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The only reader: hands replies to their commands and drops everything else. When the
// connection ends every waiting command fails, and the queue is closed so that the record
// counts as dead at once.
asio::awaitable<void> cdp_reader(std::shared_ptr<Socket> socket, std::shared_ptr<PendingReplies> pending,
                                 std::shared_ptr<CommandQueue> queue) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) break;
        // Replies come as text messages; a binary one is skipped. The view points into the buffer,
        // so delivery has to happen before the buffer is emptied for the next message.
        if (socket->got_text()) {
            const auto data = buffer.cdata();
            (void)pending->deliver(std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer.consume(buffer.size());
    }
    pending->close_all();
    queue->close();
}

// Resolves, connects and upgrades to a WebSocket, and gives the socket only when all of it worked.
// Each failure carries the same outer words with the particular cause beneath. Addresses that ask
// for TLS are refused, as the socket type here is plain TCP.
asio::awaitable<Result<std::shared_ptr<Socket>>> open_socket(std::string address) {
    auto parsed = session::parse_server_address(address);
    if (!parsed || parsed->tls) {
        co_return fail(Error(std::string(connecting_text),
                             parsed ? "the debugger address is not a ws:// address"
                                    : parsed.error().message()));
    }
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(
        parsed->host, parsed->port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return fail(Error(std::string(connecting_text), resolve_error.message()));
    auto socket = std::make_shared<Socket>(executor);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(*socket).async_connect(
        results, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(Error(std::string(connecting_text), connect_error.message()));
    boost::system::error_code ignored;
    // Commands are small and each waits for its answer, so they are sent at once instead of being
    // gathered into larger packets. A failure to set this costs only speed and is ignored.
    beast::get_lowest_layer(*socket).socket().set_option(tcp::no_delay(true), ignored);
    // The session has no idle limit of its own: each command has its own time limit.
    socket->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    // A message over this limit makes the read fail, which ends the connection for all waiting
    // commands. Large replies such as screenshots arrive as one message and must fit.
    socket->read_message_max(read_message_max);
    auto [handshake_error] = co_await socket->async_handshake(
        parsed->host_header, parsed->target, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return fail(Error(std::string(connecting_text), handshake_error.message()));
    co_return socket;
}

// Copies the session id out under the mutex, so that no caller holds the lock while it waits for a
// reply. Nothing is returned before the first attach.
std::optional<std::string> current_session(Browser& browser) {
    std::lock_guard lock(browser.page_mutex);
    if (!browser.page) return std::nullopt;
    return browser.page->session_id;
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The outermost words of a failure, without its causes.
std::string outermost(const Error& error) {
    return error.context().empty() ? error.text() : error.context();
}

} // namespace

// Builds a usable record from a debugger address, or fails without leaving tasks behind. The
// record takes over child, which is empty when there is no process handle to keep; pid is stored
// as given.
asio::awaitable<Result<std::shared_ptr<Browser>>> cdp_connection(std::optional<runtime::Process> child,
                                                                 std::string address,
                                                                 std::uint32_t pid) {
    auto socket = co_await open_socket(std::move(address));
    if (!socket) co_return fail(socket.error());
    auto [sender, receiver] = runtime::make_unbounded_channel<std::string>();
    // The receiving end is shared because both tasks need it: the writer takes commands from it,
    // and the reader closes it when the connection ends.
    auto queue = std::make_shared<CommandQueue>(std::move(receiver));
    auto browser = std::make_shared<Browser>();
    browser->commands = std::move(sender);
    browser->pending = std::make_shared<PendingReplies>();
    browser->child = std::move(child);
    browser->pid = pid;
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn_reporting(executor, cdp_writer(queue, *socket), "browser writer");
    runtime::spawn_reporting(executor, cdp_reader(*socket, browser->pending, queue), "browser reader");
    // Attaching needs both tasks running, as it sends commands and waits for replies. If it fails,
    // the record's last owner goes with this coroutine, the writer's queue ends, and its shutdown
    // of the socket ends the reader too.
    auto attached = co_await cdp_attach_page(browser);
    if (!attached) co_return fail(attached.error());
    co_return browser;
}

// Sends one command and waits for its own reply, so several calls may wait at the same time.
// Without a session id the command is addressed to the browser itself, not to a page.
asio::awaitable<Result<json>> cdp_await_reply(std::shared_ptr<Browser> browser, std::string method,
                                              json params, std::optional<std::string> session_id) {
    const std::uint64_t id = browser->next_id.fetch_add(1);
    // The reply slot must exist before the command is queued; otherwise a fast reply could reach
    // the reader with nobody registered for its id and be dropped.
    auto slot = browser->pending->expect(id);
    auto text = command_text(id, method, params, session_id);
    if (!browser->commands.send(std::move(text))) {
        browser->pending->forget(id);
        co_return fail(std::string(browser_closed_text));
    }
    // The result has two layers: an empty outer one means that the time ran out, an empty inner
    // one that the slot was closed because the connection ended. On a timeout the id is forgotten,
    // so a late reply finds no waiting command.
    auto reply = co_await runtime::with_timeout(slot.receive(), browser_timings().reply);
    if (!reply) {
        browser->pending->forget(id);
        co_return fail(std::string(no_answer_text));
    }
    if (!*reply) {
        browser->pending->forget(id);
        co_return fail(std::string(browser_closed_text));
    }
    co_return reply_outcome(**reply);
}

// Chooses the page that later commands go to and stores its session. The first target of type
// "page" is taken; if there is none, or it has no readable id, a blank page is created. Calling it
// again replaces the stored session.
asio::awaitable<Result<void>> cdp_attach_page(std::shared_ptr<Browser> browser) {
    auto targets = co_await cdp_await_reply(browser, "Target.getTargets", json::object(), std::nullopt);
    if (!targets) co_return fail(targets.error());
    std::optional<std::string> target_id;
    if (targets->is_object()) {
        auto infos = targets->find("targetInfos");
        if (infos != targets->end() && infos->is_array()) {
            for (const auto& info : *infos) {
                auto type = info.find("type");
                if (!info.is_object() || type == info.end() || *type != "page") continue;
                auto id = info.find("targetId");
                if (id != info.end() && id->is_string()) target_id = id->get<std::string>();
                break;
            }
        }
    }
    if (!target_id) {
        json params{{"url", "about:blank"}};
        auto created = co_await cdp_await_reply(browser, "Target.createTarget", std::move(params), std::nullopt);
        if (!created) co_return fail(created.error());
        auto id = created->is_object() ? created->find("targetId") : created->end();
        if (!created->is_object() || id == created->end() || !id->is_string()) co_return fail("no page");
        target_id = id->get<std::string>();
    }
    // With flatten, the page's commands and replies travel on this same socket, marked with the
    // session id, instead of being wrapped in messages to the target.
    json params{{"flatten", true}, {"targetId", *target_id}};
    auto attached = co_await cdp_await_reply(browser, "Target.attachToTarget", std::move(params), std::nullopt);
    if (!attached) co_return fail(attached.error());
    auto session = attached->is_object() ? attached->find("sessionId") : attached->end();
    if (!attached->is_object() || session == attached->end() || !session->is_string()) {
        co_return fail("could not attach to the page");
    }
    // Taken only after the last wait, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(browser->page_mutex);
    browser->page = PageSession{*target_id, session->get<std::string>()};
    co_return Result<void>{};
}

// Sends a command to the current page. A lost page or session is recognised by "session" or
// "target" in the failure's outermost words, in any letter case; then a page is attached and the
// command sent once more. Other failures go straight back to the caller, so a command that merely
// timed out, for example, is not repeated by a loop here.
asio::awaitable<Result<json>> cdp_send(std::shared_ptr<Browser> browser, std::string method, json params) {
    if (auto session = current_session(*browser)) {
        // method and params are passed as copies, because the second attempt below may still need
        // them; that one can move them.
        auto first = co_await cdp_await_reply(browser, method, params, session);
        if (first) co_return first;
        const std::string words = lower(outermost(first.error()));
        if (words.find("session") == std::string::npos && words.find("target") == std::string::npos) {
            co_return first;
        }
    }
    auto attached = co_await cdp_attach_page(browser);
    if (!attached) co_return fail(attached.error());
    co_return co_await cdp_await_reply(browser, std::move(method), std::move(params), current_session(*browser));
}

} // namespace qv::browser
