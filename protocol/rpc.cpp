/*
 * Turns one payload into a request and appends one response as text. Reading stops at the first
 * failure, in the order syntax, fields, trailing text.
 */
#include "protocol/rpc.hpp"

#include "protocol/json_reader.hpp"

namespace qv::protocol {

Result<RpcRequest> rpc_request_from_json(std::string_view payload) {
    auto document = json::parse_value(payload);
    if (!document) return fail(json::with_position(document.error().text, payload, document.error().offset));
    // Read front to back and dropped once the request is read.
    document->mark_read_once();
    auto request = Codec<RpcRequest>::read(ValueRef(*document, 0));
    // The error holds an offset into payload, which is why payload is passed again to get line and
    // column.
    if (!request) return fail(json::with_position(request.error().text, payload, request.error().offset));
    // Checked last, so a bad field is reported ahead of extra text after the value.
    if (auto trailing = json::check_trailing(payload, document->value_end()); !trailing) {
        return fail(json::with_position(trailing.error().text, payload, trailing.error().offset));
    }
    return std::move(*request);
}

void rpc_response_to_json(const RpcResponse& response, std::string& out) {
    Codec<RpcResponse>::write_text(out, response);
}

} // namespace qv::protocol
