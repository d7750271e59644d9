// What local MCP servers send back: a line of a child's output, the head of an HTTP response
// and an event stream, and a server definition as the front end stores it.
#include "core/mcp/http_transport.hpp"
#include "core/mcp/registry.hpp"
#include "core/mcp/server.hpp"
#include "protocol/json_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mcp = qv::mcp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    mcp::PendingReplies pending;
    auto [slot, answer] = qv::runtime::make_oneshot<nlohmann::json>();
    pending.slots.emplace(1, std::move(slot));
    mcp::deliver_output_line(pending, text);
    if (auto delivered = answer.try_receive()) {
        QV_FUZZ_REQUIRE(delivered->is_object() && (*delivered)["id"] == 1 && !delivered->contains("method"));
    }

    const auto head = mcp::read_response_head(text);
    QV_FUZZ_REQUIRE(head.status_line.size() <= text.size());
    if (auto found = mcp::sse_find_answer(text, 7)) {
        QV_FUZZ_REQUIRE((*found)["id"] == 7 && !found->contains("method"));
    }
    (void)mcp::sse_find_answer(text, std::nullopt);

    if (auto value = qv::protocol::json::read_text(text)) {
        if (auto config = mcp::read_server_config(*value)) {
            auto kept = mcp::normalise_server_config(*config);
            if (kept) QV_FUZZ_REQUIRE(!kept->name.empty() && kept->name.size() <= 24);
        }
    }
    return 0;
}
