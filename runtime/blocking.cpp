#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace qv::runtime {

boost::asio::thread_pool& blocking_pool() {
    // Blocking work mostly waits on disks and other processes, so a few more threads than
    // cores keeps one slow walk from holding up the rest.
    static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

} // namespace qv::runtime
