// The device plane's JSON-RPC records: the server's requests to the device (RpcRequest,
// read) and the device's answers (RpcResponse with its RpcError, written). One record is the
// whole payload of one plane-1 frame; there is no batch or notification form.
#pragma once

#include "base/error.hpp"
#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

struct RpcRequest {
    std::uint64_t id = 0;
    std::string method;
    nlohmann::json params;  // absent reads as null

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcError {
    std::int64_t code = 0;
    std::string message;

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcResponse {
    std::uint64_t id = 0;
    std::optional<nlohmann::json> result;  // a present null result is written as null
    std::optional<RpcError> error;

    friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

template <>
struct Schema<RpcRequest> {
    using T = RpcRequest;
    static constexpr std::string_view name = "RpcRequest";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("method", &T::method, Write::always, Read::required),
        field("params", &T::params, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<RpcError> {
    using T = RpcError;
    static constexpr std::string_view name = "RpcError";
    static constexpr auto fields = std::tuple{
        field("code", &T::code, Write::always, Read::required),
        field("message", &T::message, Write::always, Read::required),
    };
};

template <>
struct Schema<RpcResponse> {
    using T = RpcResponse;
    static constexpr std::string_view name = "RpcResponse";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("result", &T::result, Write::unless_absent, Read::absent_or_null),
        field("error", &T::error, Write::unless_absent, Read::absent_or_null),
    };
};

// Reads a request from a plane-1 payload. Every error, a field's included, ends with
// " at line L column C".
[[nodiscard]] Result<RpcRequest> rpc_request_from_json(std::string_view payload);

// Appends the answer as compact JSON: id, then result and error when present.
void rpc_response_to_json(const RpcResponse& response, std::string& out);

} // namespace qv::protocol
