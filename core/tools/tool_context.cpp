/*
 * Turns failures into answer text and puts the owner's decision between a tool's request and its
 * effect; the gate's own verdict passes through unchanged.
 */
#include "core/tools/tool_context.hpp"

namespace qv::tools {

std::string reported_text(const Error& error) {
    return error.context().empty() ? error.text() : error.context();
}

std::string consent_refusal_text(std::string_view tool) {
    return "the device owner declined this " + std::string(tool) +
           " call; do not retry it \u2014 continue another way or say what you need and why";
}

boost::asio::awaitable<Result<void>> ask_consent(ConsentGate gate, std::string tool,
                                                 std::string summary) {
    // Calling an empty std::function throws, so a missing gate is turned into an ordinary refusal
    // first.
    if (!gate) co_return fail(consent_refusal_text(tool));
    co_return co_await gate(std::move(tool), std::move(summary));
}

bool call_was_dropped(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

} // namespace qv::tools
