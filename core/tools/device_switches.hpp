// The device's process-wide switches. Each is one atomic byte: the shell writes them from
// the main thread, tool calls read them once per request on the runtime thread.
#pragma once

#include <atomic>

namespace qv::tools {

struct DeviceSwitches {
    std::atomic<bool> hooks{false};           // project hooks run only while this is on
    std::atomic<bool> writes_in_folder{false}; // while on, full access counts as read access
    std::atomic<bool> mcp_configured{false};
};

DeviceSwitches& device_switches();

// Stores the write switch that the front end's "writes in folder" preference sets.
void set_write_switch(bool on);

} // namespace qv::tools
