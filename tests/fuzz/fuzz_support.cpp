// Linked into every fuzz target. The libraries are built by g++ with trace-pc coverage (see the
// fuzz section of CMakeLists.txt): g++ cannot emit libFuzzer's inline 8-bit counters, but it
// calls __sanitizer_cov_trace_pc at every edge. Each caller is hashed into a counter table that
// libFuzzer is told to watch. This file itself must not be instrumented, or the callback would
// call itself.
//
// libFuzzer's own __sanitizer_cov_trace_pc only reports that the mode is unsupported; the
// targets link with --allow-multiple-definition and this object comes first, so ours is kept.
#include <cstddef>
#include <cstdint>

#define QV_NOT_COVERED __attribute__((no_sanitize_coverage))

namespace {
constexpr std::size_t counter_count = 1 << 16;
std::uint8_t counters[counter_count];
} // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

// g++ traces float comparisons too; libFuzzer has no use for them.
extern "C" QV_NOT_COVERED void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" QV_NOT_COVERED void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" QV_NOT_COVERED void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & (counter_count - 1)];
}

namespace {
[[maybe_unused]] const bool registered = [] {
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
    return true;
}();
} // namespace
