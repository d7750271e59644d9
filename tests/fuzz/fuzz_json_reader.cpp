// libFuzzer target for every reader of outside bytes in protocol/: the JSON reader, server
// messages (server_msg_from_json and their printable form), device-plane requests
// (rpc_request_from_json), client messages and the shared records read from a JSON value.
// It also checks that what the value writer writes reads back to the same text, and that a
// record written as a value reads back equal.
//
// Not built by default. With a clang whose standard library has <expected> (clang 16 or
// later), from the repository root:
//
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//       tests/fuzz/fuzz_json_reader.cpp protocol/json_reader.cpp protocol/json_writer.cpp \
//       protocol/printable.cpp protocol/value_ref.cpp protocol/read_errors.cpp \
//       protocol/envelope.cpp protocol/server_msg.cpp protocol/client_msg.cpp protocol/rpc.cpp \
//       protocol/records.cpp base/utf8.cpp -o build/fuzz_json_reader
//
// Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; there, build the code with
// g++ and its trace-pc coverage, and link clang's libFuzzer runtime (this file then turns
// the trace-pc callbacks into libFuzzer's 8-bit counters, see QV_FUZZ_TRACE_PC below):
//
//   S="protocol/json_reader.cpp protocol/json_writer.cpp protocol/printable.cpp
//      protocol/value_ref.cpp protocol/read_errors.cpp protocol/envelope.cpp
//      protocol/server_msg.cpp protocol/client_msg.cpp protocol/rpc.cpp protocol/records.cpp
//      base/utf8.cpp"
//   g++ -std=c++23 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined \
//       -fsanitize-coverage=trace-pc,trace-cmp -I. -c $S        # into a scratch folder
//   g++ -std=c++23 -g -O1 -fsanitize=address,undefined -DQV_FUZZ_TRACE_PC -I. \
//       tests/fuzz/fuzz_json_reader.cpp *.o \
//       /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a \
//       -Wl,--allow-multiple-definition -o fuzz_json_reader
//
// (libFuzzer's own __sanitizer_cov_trace_pc only reports that the mode is unsupported; the
// linker keeps the first definition, this file's.)
//
// Run: ./fuzz_json_reader -max_total_time=600 -max_len=4096 corpus/
#include "protocol/client_msg.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"
#include "protocol/rpc.hpp"
#include "protocol/server_msg.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef QV_FUZZ_TRACE_PC
// g++ cannot emit libFuzzer's inline 8-bit counters, but it can call __sanitizer_cov_trace_pc
// at every edge. Hash each caller into a counter table that libFuzzer watches.
namespace {
constexpr std::size_t counter_count = 1 << 16;
std::uint8_t counters[counter_count];
} // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

// g++ traces float comparisons too; libFuzzer has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & (counter_count - 1)];
}

namespace {
[[maybe_unused]] const bool registered = [] {
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
    return true;
}();
} // namespace
#endif

namespace {

// A record that reads from a value reads back equal from what its writer gives.
template <typename Reader, typename Writer>
void check_record_round_trip(const nlohmann::json& value, Reader reader, Writer writer) {
    auto record = reader(value);
    if (!record) return;
    auto back = reader(writer(*record));
    if (!back || !(*back == *record)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace protocol = qv::protocol;

    if (auto message = protocol::server_msg_from_json(text)) {
        const std::string printed = protocol::server_msg_printable(*message);
        if (printed.find('\n') != std::string::npos) std::abort();  // the printable form is one line
    }
    (void)protocol::rpc_request_from_json(text);

    auto value = protocol::json::read_text(text);
    if (!value) return 0;
    const std::string written = protocol::json::value_text(*value);
    auto again = protocol::json::read_text(written);
    if (!again || protocol::json::value_text(*again) != written) std::abort();

    check_record_round_trip(*value, protocol::usage_summary_from_value, protocol::usage_summary_to_value);
    check_record_round_trip(*value, protocol::quota_window_from_value, protocol::quota_window_to_value);
    check_record_round_trip(*value, protocol::chat_session_info_from_value, protocol::chat_session_info_to_value);
    check_record_round_trip(*value, protocol::chat_record_from_value, protocol::chat_record_to_value);
    (void)protocol::record_list_from_value(*value, protocol::chat_hit_from_value);

    if (auto client = protocol::client_msg_from_json(*value)) {
        std::string first;
        protocol::client_msg_to_json(*client, first);
        auto reread = protocol::json::read_text(first);
        if (!reread) std::abort();
        auto back = protocol::client_msg_from_json(*reread);
        if (!back) std::abort();
        std::string second;
        protocol::client_msg_to_json(*back, second);
        if (first != second) std::abort();
    }
    return 0;
}
