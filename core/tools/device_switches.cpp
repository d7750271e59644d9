#include "core/tools/device_switches.hpp"

namespace qv::tools {

DeviceSwitches& device_switches() {
    static DeviceSwitches switches;
    return switches;
}

void set_write_switch(bool on) {
    // An exchange, not a read-modify-write on the old value: the previous state is of no use.
    (void)device_switches().writes_in_folder.exchange(on);
}

} // namespace qv::tools
