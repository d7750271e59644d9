// libFuzzer target for every reader of outside bytes in protocol/: the JSON reader, server
// messages (server_msg_from_json and their printable form), device-plane requests
// (rpc_request_from_json), client messages and the shared records read from a JSON value.
// It also checks that what the value writer writes reads back to the same text, and that a
// record written as a value reads back equal.
//
// Built with the others by the "fuzz" preset; `make fuzz` runs it (see tests/fuzz/run.sh).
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
