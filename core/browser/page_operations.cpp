/*
 * Builds page scripts and input events, sends them through cdp_send and turns the answers into
 * readings, spots or errors. Scripts go through cdp_evaluate, which unwraps the value or the
 * page's exception; the reading and locating scripts answer with JSON text, which parsed_answer
 * decodes before the tolerant getters pick out fields. The mouse and key functions send input
 * commands directly, one awaited after another. Nothing is kept here between calls, so an element
 * number has to match the page as it is now.
 */
#include "core/browser/page_operations.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::browser {

namespace scripts {
// Embedded at build time from core/browser/scripts/*.js.
extern const std::string_view read_page;
// A template: __REF__ marks where with_ref writes the element number, here and in the next two;
// pick_option also has __TEXT__.
extern const std::string_view locate_ref;
extern const std::string_view pick_option;
extern const std::string_view select_contents;
} // namespace scripts

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Goes through the text once from left to right and never looks inside a value it has put in. The
// placeholder must not be empty, or the position would not advance. For example "a(__REF__)" with
// 7 becomes "a(7)".
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(placeholder, from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + placeholder.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string with_ref(std::string_view script, std::uint64_t ref) {
    return replace_all(script, "__REF__", std::to_string(ref));
}

// A missing key, a value of another type or a reading that is not an object gives the fallback, so
// a script's odd answer does not throw.
double number_or(const json& reading, const char* key, double otherwise) {
    if (!reading.is_object()) return otherwise;
    auto value = reading.find(key);
    if (value == reading.end() || !value->is_number()) return otherwise;
    return value->get<double>();
}

std::string text_or_empty(const json& reading, const char* key) {
    if (!reading.is_object()) return {};
    auto value = reading.find(key);
    if (value == reading.end() || !value->is_string()) return {};
    return value->get<std::string>();
}

json value_or_null(const json& reading, const char* key) {
    if (!reading.is_object()) return nullptr;
    auto value = reading.find(key);
    return value == reading.end() ? json(nullptr) : *value;
}

// A script's answer that is JSON text, parsed; `otherwise` for any other value.
json parsed_answer(const json& value, std::string_view otherwise) {
    // Text that does not parse ends as null whatever the fallback, so callers have to cope with
    // null; cdp_locate_ref takes it as a missing element.
    auto parsed = protocol::json::read_text(value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                                                        : otherwise);
    return parsed ? std::move(*parsed) : json(nullptr);
}

} // namespace

std::string read_page_expression(int budget) {
    return "(" + std::string(scripts::read_page) + ")(" + std::to_string(budget) + ")";
}

std::string pick_option_script(std::uint64_t ref, std::string_view wanted) {
    // The number goes in first, so a wanted text that itself contains __REF__ stays as it is. The
    // JSON literal brings its own quotes and escapes, so a quote in the text cannot end the string
    // early.
    return replace_all(with_ref(scripts::pick_option, ref), "__TEXT__", protocol::json::value_text(json(std::string(wanted))));
}

std::string select_contents_script(std::uint64_t ref) { return with_ref(scripts::select_contents, ref); }

asio::awaitable<Result<json>> cdp_evaluate(std::shared_ptr<Browser> browser, std::string expression) {
    json params{{"awaitPromise", true}, {"expression", std::move(expression)}, {"returnByValue", true}};
    auto reply = co_await cdp_send(browser, "Runtime.evaluate", std::move(params));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_object()) co_return json(nullptr);
    // A script that throws still gets a successful reply from the browser, with exceptionDetails
    // in it. The exception's description is preferred, then the general text, then plain "error".
    if (auto details = reply->find("exceptionDetails"); details != reply->end()) {
        std::string why = "error";
        const json* exception = details->is_object() && details->contains("exception") ? &(*details)["exception"] : nullptr;
        if (exception && exception->is_object() && exception->contains("description") &&
            (*exception)["description"].is_string()) {
            why = (*exception)["description"].get<std::string>();
        } else if (details->is_object() && details->contains("text") && (*details)["text"].is_string()) {
            why = (*details)["text"].get<std::string>();
        }
        co_return fail("page script failed: " + why);
    }
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) co_return json(nullptr);
    auto value = result->find("value");
    co_return value == result->end() ? json(nullptr) : *value;
}

asio::awaitable<void> cdp_wait_ready(std::shared_ptr<Browser> browser) {
    const auto timings = browser_timings();
    const auto start = runtime::Clock::now();
    // Right after a navigation the old document may still report "complete"; the first pause gives
    // the new one time to take over. It counts towards the limit, which is checked between polls
    // and does not cut a running evaluation short.
    co_await runtime::sleep_for(timings.ready_first);
    while (runtime::Clock::now() - start < timings.ready_limit) {
        auto state = co_await cdp_evaluate(browser, "document.readyState");
        if (!state || *state == "complete") break;
        co_await runtime::sleep_for(timings.ready_poll);
    }
    co_await runtime::sleep_for(timings.ready_poll);
}

Result<std::string_view> scroll_script(std::string_view word) {
    // Moves by 85 percent of the window so that some text stays in view: at a height of 800 it
    // scrolls 680 and keeps 120.
    if (word == "down") return std::string_view("window.scrollBy(0, innerHeight * 0.85)");
    if (word == "up") return std::string_view("window.scrollBy(0, -innerHeight * 0.85)");
    if (word == "top") return std::string_view("window.scrollTo(0, 0)");
    if (word == "bottom") return std::string_view("window.scrollTo(0, document.documentElement.scrollHeight)");
    return fail("scroll must be down, up, top or bottom, not " + std::string(word));
}

json assemble_page_text(const json& script_value) {
    const json reading = parsed_answer(script_value, "{}");
    if (reading.is_object() && reading.contains("url") && reading["url"] == "about:blank") {
        return json{{"text", "(the browser shows a blank page: it was just started or reopened; use "
                             "browser_open with the address you want)"},
                    {"title", ""},
                    {"url", "about:blank"}};
    }
    std::string text = text_or_empty(reading, "title") + "\n" + text_or_empty(reading, "url") + "\n";
    const double scroll_y = number_or(reading, "scrollY", 0);
    const double scroll_h = number_or(reading, "scrollH", 0);
    const double inner_h = number_or(reading, "innerH", 1);
    if (scroll_h > 1.2 * inner_h) {
        // The share of the scrollable distance, not of the whole height: height 3000, window 1000
        // and offset 500 give 50000 / 2000, so "3.0 screens tall; at 25%". The lower bound of 1
        // keeps the divisor positive.
        const double at = std::round(scroll_y * 100 / std::max(scroll_h - inner_h, 1.0));
        char line[128];
        std::snprintf(line, sizeof line, "(page is %.1f screens tall; at %.0f%%)\n", scroll_h / inner_h, at);
        text += line;
    }
    text += "\n";
    text += text_or_empty(reading, "text");
    if (reading.is_object() && reading.contains("more") && reading["more"] == true) {
        text += "\n(… more text was cut; scroll or search within the page)";
    }
    return json{{"text", std::move(text)}, {"title", value_or_null(reading, "title")},
                {"url", value_or_null(reading, "url")}};
}

asio::awaitable<Result<json>> cdp_read_page(std::shared_ptr<Browser> browser, std::optional<std::string> scroll) {
    if (scroll) {
        // The word is checked before anything is sent, so a wrong one leaves the page unmoved.
        auto script = scroll_script(*scroll);
        if (!script) co_return fail(script.error());
        auto scrolled = co_await cdp_evaluate(browser, std::string(*script));
        if (!scrolled) co_return fail(scrolled.error());
        co_await runtime::sleep_for(browser_timings().scroll_settle);
    }
    auto value = co_await cdp_evaluate(browser, read_page_expression(read_budget));
    if (!value) co_return fail(value.error());
    co_return assemble_page_text(*value);
}

asio::awaitable<Result<ElementSpot>> cdp_locate_ref(std::shared_ptr<Browser> browser, std::uint64_t ref) {
    auto value = co_await cdp_evaluate(browser, with_ref(scripts::locate_ref, ref));
    if (!value) co_return fail(value.error());
    const json spot = parsed_answer(*value, "null");
    if (spot.is_null()) {
        co_return fail("there is no element [" + std::to_string(ref) +
                       "] on the page now; call browser_read again and use its numbers");
    }
    co_return ElementSpot{number_or(spot, "x", 0), number_or(spot, "y", 0), text_or_empty(spot, "tag")};
}

asio::awaitable<Result<void>> cdp_mouse(std::shared_ptr<Browser> browser, std::string type, double x, double y) {
    // Chosen before type is moved into params below; a plain move carries no button.
    const std::string button = type == "mouseMoved" ? "none" : "left";
    json params{{"button", button}, {"clickCount", 1}, {"type", std::move(type)}, {"x", x}, {"y", y}};
    auto sent = co_await cdp_send(browser, "Input.dispatchMouseEvent", std::move(params));
    if (!sent) co_return fail(sent.error());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> cdp_click(std::shared_ptr<Browser> browser, double x, double y) {
    // The order matters: the pointer arrives, then presses and releases at one point, which the
    // page sees as a click. The first failure ends the sequence, so a failed press sends no
    // release.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        auto done = co_await cdp_mouse(browser, type, x, y);
        if (!done) co_return done;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> cdp_key(std::shared_ptr<Browser> browser, std::string key, std::string code,
                                      std::uint32_t virtual_key_code, std::string text) {
    // code and key are copied here because the release needs them again; text goes with the press
    // alone and can be moved.
    json down{{"code", code}, {"key", key}, {"text", std::move(text)}, {"type", "keyDown"},
              {"windowsVirtualKeyCode", virtual_key_code}};
    auto pressed = co_await cdp_send(browser, "Input.dispatchKeyEvent", std::move(down));
    if (!pressed) co_return fail(pressed.error());
    json up{{"code", std::move(code)}, {"key", std::move(key)}, {"type", "keyUp"},
            {"windowsVirtualKeyCode", virtual_key_code}};
    auto released = co_await cdp_send(browser, "Input.dispatchKeyEvent", std::move(up));
    if (!released) co_return fail(released.error());
    co_return Result<void>{};
}

} // namespace qv::browser
