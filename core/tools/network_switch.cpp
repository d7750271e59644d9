#include "core/tools/network_switch.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::tools {

namespace {

std::atomic<bool> user_switch{true};
std::atomic<bool> policy_switch{true};
std::once_flag environment_read;

// Runs once per process, before any store or read, so the environment can only ever set the
// starting value.
void read_environment_once() {
    std::call_once(environment_read, [] {
        const char* value = std::getenv("QAVO_SANDBOX_NET");
        if (value != nullptr && std::strcmp(value, "off") == 0) (void)user_switch.exchange(false);
    });
}

} // namespace

void set_network_switch(bool allowed) {
    read_environment_once();
    (void)user_switch.exchange(allowed);
}

void set_network_policy(bool allowed) {
    // The policy is the server's alone: it leaves the one-time read of the user's start-up
    // value to the first use of the user's switch.
    (void)policy_switch.exchange(allowed);
}

bool network_allowed() {
    read_environment_once();
    return policy_switch.load() && user_switch.load();
}

bool user_network_switch() {
    read_environment_once();
    return user_switch.load();
}

} // namespace qv::tools
