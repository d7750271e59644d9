// What the browser tools do on the attached page, each a short sequence of DevTools commands:
// run a script, wait for a load, read the page as numbered text, find a numbered element,
// move and click the mouse, press a key; and the two small scripts for typing (picking a
// drop-down option, selecting an element's content).
#pragma once

#include "base/error.hpp"
#include "core/browser/cdp_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::browser {

// The size budget of one page reading, in the page's text units.
inline constexpr int read_budget = 12000;

struct ElementSpot {
    double x = 0;
    double y = 0;
    std::string tag;
};

// The expression's value as JSON (promises awaited), or "page script failed: {}".
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> cdp_evaluate(
    std::shared_ptr<Browser> browser, std::string expression);

// Waits until document.readyState is "complete", an evaluation fails, or the load limit
// passes; never fails.
[[nodiscard]] boost::asio::awaitable<void> cdp_wait_ready(std::shared_ptr<Browser> browser);

// The page as {"text", "url", "title"}, scrolled first when `scroll` is "down", "up", "top"
// or "bottom".
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> cdp_read_page(
    std::shared_ptr<Browser> browser, std::optional<std::string> scroll);

// The scrolling script of a scroll word, or the refusal of any other word.
[[nodiscard]] Result<std::string_view> scroll_script(std::string_view word);

// The reading's JSON text (or any other value the script gave) made into the tool's result.
[[nodiscard]] nlohmann::json assemble_page_text(const nlohmann::json& script_value);

[[nodiscard]] boost::asio::awaitable<Result<ElementSpot>> cdp_locate_ref(
    std::shared_ptr<Browser> browser, std::uint64_t ref);

[[nodiscard]] boost::asio::awaitable<Result<void>> cdp_mouse(std::shared_ptr<Browser> browser,
                                                             std::string type, double x, double y);

[[nodiscard]] boost::asio::awaitable<Result<void>> cdp_click(std::shared_ptr<Browser> browser,
                                                             double x, double y);

[[nodiscard]] boost::asio::awaitable<Result<void>> cdp_key(std::shared_ptr<Browser> browser,
                                                           std::string key, std::string code,
                                                           std::uint32_t virtual_key_code,
                                                           std::string text);

// The option-picking script for list `ref` and the wanted text (written here as a JSON
// string literal), and the select-contents script for element `ref`.
[[nodiscard]] std::string pick_option_script(std::uint64_t ref, std::string_view wanted);
[[nodiscard]] std::string select_contents_script(std::uint64_t ref);
// The page-reading script applied to `budget`.
[[nodiscard]] std::string read_page_expression(int budget);

} // namespace qv::browser
