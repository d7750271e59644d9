// Whether commands run by the device tools may reach the network: only while both the
// server's policy and the user's own switch allow it. Both start on, except that
// "QAVO_SANDBOX_NET" set to "off" starts the user's switch off. That start-up value is read
// once, on first use, and never overrides a value the front end has already stored.
#pragma once

namespace qv::tools {

// Stores the user's switch (the front end's network setting).
void set_network_switch(bool allowed);

// Stores the server's policy.
void set_network_policy(bool allowed);

// Both switches on.
[[nodiscard]] bool network_allowed();

// The user's switch alone.
[[nodiscard]] bool user_network_switch();

} // namespace qv::tools
