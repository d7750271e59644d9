// What a tool call works in, and what it gives back. The device session builds a ToolContext
// for every call: the work folder the call's paths are resolved against, and the gate that asks
// the owner before a command runs or a file changes.
//
//   ToolContext context{.root = folder, .consent = gate};
//   ToolOutcome outcome = co_await tool_executor(name, context, arguments, options);
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::tools {

// A tool's answer: a JSON result (every built-in tool gives an object) or the error text that
// goes back to the server as an ordinary answer.
using ToolOutcome = Result<nlohmann::json>;

// Asks the owner whether the call may go on. `tool` is the name the owner sees ("exec" or
// "fs_write"), `summary` one line saying what would happen. Succeeds when the call may go on
// (also when the consent mode asks nothing); otherwise fails with the refusal text, which
// becomes the call's outcome. Both texts are copies the gate may keep.
using ConsentGate =
    std::function<boost::asio::awaitable<Result<void>>(std::string tool, std::string summary)>;

struct ToolContext {
    // The work folder: the device root, or the project folder the request named.
    std::filesystem::path root;
    // Empty means nobody can be asked: every call that must ask is refused.
    ConsentGate consent;
};

// The text a failed call answers with: only the outermost step's words (its context when it
// has one), never the underlying cause.
[[nodiscard]] std::string reported_text(const Error& error);

// The refusal that tells the assistant not to try the same call again.
[[nodiscard]] std::string consent_refusal_text(std::string_view tool);

// Passes the gate, or refuses when there is none.
[[nodiscard]] boost::asio::awaitable<Result<void>> ask_consent(ConsentGate gate, std::string tool,
                                                               std::string summary);

// True once the caller has dropped the running call (a "cancel", the end of the session).
// Checked between the owner's answer and the change, so a dropped call changes nothing:
//   if (call_was_dropped(co_await boost::asio::this_coro::cancellation_state)) ...
// (Read in the tool's own frame: awaiting a nested coroutine after a cancellation throws.)
[[nodiscard]] bool call_was_dropped(const boost::asio::cancellation_state& state);

} // namespace qv::tools
