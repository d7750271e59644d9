// The gate every command run and file write passes before it acts: under the owner's consent
// mode it lets the call go on at once, or asks the owner over the consent channel and waits
// for the answer. A refusal, a missing answer, the deny switch or a missing channel all fail
// the call with the same text, which tells the assistant not to try the same call again.
//
//   tools::ToolContext context{.root = root, .consent = make_consent_gate(policy)};
//   auto allowed = co_await consent_gate(policy, "exec", command_text);
#pragma once

#include "base/error.hpp"
#include "core/session/consent_policy.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qv::session {

// Asks when the mode asks for `tool`; succeeds at once otherwise. The question carries the
// summary with its control and bidirectional-override characters escaped, so that what the
// owner reads is what would run. When the call is dropped while it waits, the reply slot goes
// with it and a later answer changes nothing.
[[nodiscard]] boost::asio::awaitable<Result<void>> consent_gate(ConsentPolicyPtr policy,
                                                                std::string tool,
                                                                std::string summary);

// The gate bound to `policy`, as the tools take it. A null policy gives a gate that refuses
// every call that would ask (there is nobody to ask).
[[nodiscard]] tools::ConsentGate make_consent_gate(ConsentPolicyPtr policy);

// `summary` on one line as the owner should read it: C0 controls, DEL, C1 controls, the line
// and paragraph separators and the bidirectional formatting characters become visible escapes
// ("\n", "\t", "\r", else "\u{XXXX}"); everything else is kept. Invalid UTF-8 bytes become
// "\x{XX}".
[[nodiscard]] std::string escape_summary_for_owner(std::string_view summary);

} // namespace qv::session
