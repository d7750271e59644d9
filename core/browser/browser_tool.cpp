/*
 * Turns browser tool calls into DevTools commands for the one shared browser. browser_tool gets a
 * live browser and hands it to the handler for the call's name, while closing works on the browser
 * slot directly. Clicking and typing first look up the numbered element, then act at the point
 * found for it. Opening a page, clicking and pressing Enter wait for the page and answer with a
 * fresh reading of it; plain typing answers with a short note.
 */
#include "core/browser/browser_tool.hpp"

#include "core/browser/browser_launch.hpp"
#include "core/browser/page_operations.hpp"
#include "core/tools/tool_arguments.hpp"

#include <cstdio>

namespace qv::browser {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view ref_required_text = "ref (the element's number from browser_read) is required";

// Both positions are inclusive, hence the + 1: in " ab " the first kept index is 1 and the last 2,
// which gives length 2. Text of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// A string argument trimmed, or nothing when it is missing, not a string or only blanks.
std::optional<std::string> trimmed_text(const json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    auto value = arguments.find(key);
    if (value == arguments.end() || !value->is_string()) return std::nullopt;
    auto text = trimmed(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as the "no option named" message shows it.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    // The byte must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would pass the c <
    // 0x20 test and be escaped. As it is, such bytes are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char code[16];
                std::snprintf(code, sizeof code, "\\u{%x}", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The shared ending of calls that may load or alter a page. The wait comes first so that the
// reading describes the page after the change; what the wait returns is not looked at, and the
// page is read in either case.
asio::awaitable<Result<json>> read_after_change(std::shared_ptr<Browser> browser) {
    co_await cdp_wait_ready(browser);
    co_return co_await cdp_read_page(browser, std::nullopt);
}

asio::awaitable<Result<json>> browser_open(std::shared_ptr<Browser> browser, json arguments) {
    auto url = trimmed_text(arguments, "url");
    if (!url) co_return fail("url is required");
    std::string address = url->find("://") == std::string::npos ? "https://" + *url : *url;
    if (!address.starts_with("http://") && !address.starts_with("https://") && !address.starts_with("file://")) {
        co_return fail("only http, https and file links can be opened");
    }
    json params{{"url", address}};
    auto navigated = co_await cdp_send(browser, "Page.navigate", std::move(params));
    if (!navigated) co_return fail(navigated.error());
    // Page.navigate can answer without a protocol error although the page did not load. The reason
    // is then in errorText, which has to be checked before the page is read.
    if (navigated->is_object()) {
        auto error = navigated->find("errorText");
        if (error != navigated->end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
            co_return fail("could not open " + address + ": " + error->get<std::string>());
        }
    }
    co_return co_await read_after_change(browser);
}

asio::awaitable<Result<json>> browser_click(std::shared_ptr<Browser> browser, json arguments) {
    auto ref = tools::arg_u64(arguments, "ref");
    if (!ref) co_return fail(std::string(ref_required_text));
    auto spot = co_await cdp_locate_ref(browser, *ref);
    if (!spot) co_return fail(spot.error());
    // A drop-down list is turned away before any click is sent, and the message names the call
    // that can choose from it, so the caller can go on without guessing.
    if (spot->tag == "select") {
        co_return fail("[" + std::to_string(*ref) +
                       "] is a drop-down list: use browser_type with the option's text instead of clicking it");
    }
    auto clicked = co_await cdp_click(browser, spot->x, spot->y);
    if (!clicked) co_return fail(clicked.error());
    co_return co_await read_after_change(browser);
}

// Types into the element numbered ref, or picks an option when it is a drop-down list. For other
// elements the order matters: the click puts the focus there, the old contents are removed unless
// append is set, then the text goes in and Enter follows if asked for. A missing text counts as
// empty, which without append just clears the field.
asio::awaitable<Result<json>> browser_type(std::shared_ptr<Browser> browser, json arguments) {
    auto ref = tools::arg_u64(arguments, "ref");
    if (!ref) co_return fail(std::string(ref_required_text));
    std::string text;
    if (arguments.is_object() && arguments.contains("text") && arguments["text"].is_string()) {
        text = arguments["text"].get<std::string>();
    }
    const bool enter = tools::arg_bool(arguments, "enter");
    auto spot = co_await cdp_locate_ref(browser, *ref);
    if (!spot) co_return fail(spot.error());
    if (spot->tag == "select") {
        // The option is chosen by a script inside the page, with no click or key presses, so enter
        // and append have no effect here. The script's answer "none" means that no option matched.
        auto picked = co_await cdp_evaluate(browser, pick_option_script(*ref, text));
        if (!picked) co_return fail(picked.error());
        if (*picked == "none") {
            co_return fail("no option named " + quoted_text(text) + " in [" + std::to_string(*ref) +
                           "]; browser_read lists its options");
        }
        co_await cdp_wait_ready(browser);
        co_return json{{"text", "picked " + (picked->is_string() ? picked->get<std::string>() : std::string())}};
    }
    auto clicked = co_await cdp_click(browser, spot->x, spot->y);
    if (!clicked) co_return fail(clicked.error());
    if (!tools::arg_bool(arguments, "append")) {
        // Whether the selection worked shows in what the Delete key then removes.
        (void)co_await cdp_evaluate(browser, select_contents_script(*ref));
        auto deleted = co_await cdp_key(browser, "Delete", "Delete", 46, "");
        if (!deleted) co_return fail(deleted.error());
    }
    // Input.insertText puts the whole text in at once where the focus is, without a key event for
    // each character. Empty text sends nothing.
    if (!text.empty()) {
        json params{{"text", text}};
        auto inserted = co_await cdp_send(browser, "Input.insertText", std::move(params));
        if (!inserted) co_return fail(inserted.error());
    }
    // Enter may submit a form and load another page, so this path waits and returns a new reading;
    // without it the call ends with the note below.
    if (enter) {
        auto pressed = co_await cdp_key(browser, "Enter", "Enter", 13, "\r");
        if (!pressed) co_return fail(pressed.error());
        co_return co_await read_after_change(browser);
    }
    co_return json{{"text", "typed into [" + std::to_string(*ref) + "]"}};
}

asio::awaitable<Result<json>> browser_screenshot(std::shared_ptr<Browser> browser) {
    json params{{"format", "jpeg"}, {"quality", 60}};
    auto shot = co_await cdp_send(browser, "Page.captureScreenshot", std::move(params));
    if (!shot) co_return fail(shot.error());
    if (!shot->is_object() || !shot->contains("data") || !(*shot)["data"].is_string()) {
        co_return fail("no picture came back");
    }
    json picture = json::object();
    // DevTools delivers the picture already in base64, so the string is moved into the result
    // without being decoded or copied.
    picture["base64"] = std::move((*shot)["data"]);
    picture["media_type"] = "image/jpeg";
    co_return picture;
}

// Closes the recorded browser without starting one, and succeeds also when there is none. The
// slot's lock is held to the end, so a call that needs a browser cannot get one half closed.
asio::awaitable<Result<json>> browser_close() {
    auto& slot = browser_slot();
    if (!co_await slot.lock.lock()) co_return fail(std::string(browser_closed_text));
    runtime::AsyncMutex::Guard guard(slot.lock);
    // The slot is emptied before the first wait on the browser, so it no longer records this one
    // whatever the closing steps return.
    auto browser = std::move(slot.browser);
    slot.browser.reset();
    // The polite request comes first and its outcome is ignored, since the connection may end
    // before an answer arrives. Stopping the process afterwards covers a browser that did not
    // react.
    if (browser) {
        (void)co_await cdp_await_reply(browser, "Browser.close", json::object(), std::nullopt);
        stop_browser_process(*browser);
    }
    co_return json{{"text", "browser closed"}};
}

} // namespace

asio::awaitable<Result<json>> browser_tool(std::string name, json arguments) {
    // Handled before get_browser, which would otherwise start a browser just to close it.
    if (name == "browser_close") co_return co_await browser_close();
    auto browser = co_await get_browser();
    if (!browser) co_return fail(browser.error());
    if (name == "browser_open") co_return co_await browser_open(std::move(*browser), std::move(arguments));
    if (name == "browser_read") co_return co_await cdp_read_page(std::move(*browser), trimmed_text(arguments, "scroll"));
    if (name == "browser_click") co_return co_await browser_click(std::move(*browser), std::move(arguments));
    if (name == "browser_type") co_return co_await browser_type(std::move(*browser), std::move(arguments));
    if (name == "browser_screenshot") co_return co_await browser_screenshot(std::move(*browser));
    co_return fail("unknown browser tool " + name);
}

} // namespace qv::browser
