// Time in this program is steady time, and every wait a module makes is a named, injectable
// duration, so tests can shrink a 45-second silence to a few milliseconds instead of waiting.
//
// The pattern: each module declares one struct of its durations, with the system's defaults as
// member initialisers, and takes it from its caller:
//
//   struct MuxTimings {
//       std::chrono::milliseconds ping{15000};     // how often we ping the server
//       std::chrono::milliseconds silence{45000};  // how long without traffic before we give up
//   };
//   class Mux {
//   public:
//       explicit Mux(Socket socket, MuxTimings timings = {});
//   };
//
//   Mux production(socket);                                       // the defaults
//   Mux under_test(socket, MuxTimings{.ping = 20ms, .silence = 60ms});
//
// Code waits with `co_await sleep_for(timings.ping)` or `with_timeout(op, timings.silence)`
// (runtime/timeout.hpp); nothing reads a wall clock to decide how long to wait.
#pragma once

#include <chrono>

namespace qv::runtime {

using Clock = std::chrono::steady_clock;

} // namespace qv::runtime
