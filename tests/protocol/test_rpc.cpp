/*
 * Checks how RPC requests are read from JSON text and how responses are written to it. Requests
 * are compared as whole structs, failures by their exact text with line and column, and responses
 * by the bytes written. The reader takes text and not a parsed value, so syntax errors, repeated
 * keys and trailing characters are covered as well.
 */
#include "protocol/rpc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qv::protocol {

namespace {

// A request that is read by mistake gives "no error", which no case expects, so the comparison
// fails instead of asking for an error that is not there.
std::string error_of(std::string_view payload) {
    auto request = rpc_request_from_json(payload);
    return request ? "no error" : request.error().text();
}

std::string written(const RpcResponse& response) {
    std::string out;
    rpc_response_to_json(response, out);
    return out;
}

} // namespace

TEST(RpcRequest, reads_object_and_array_forms) {
    const RpcRequest expected{7, "tools/list", nullptr};
    // Missing params and null params give the same request. The jsonrpc key is skipped as unknown,
    // and an array may end after the method.
    const std::string same[] = {
        R"({"id":7,"method":"tools/list"})",
        R"({"id":7,"method":"tools/list","params":null})",
        R"({"jsonrpc":"2.0","method":"tools/list","id":7})",
        R"( [7,"tools/list"] )",
        R"([7,"tools/list",null])",
    };
    for (const std::string& payload : same) {
        auto request = rpc_request_from_json(payload);
        ASSERT_TRUE(request) << payload << ": " << request.error().text();
        EXPECT_EQ(*request, expected) << payload;
    }
    auto with_params = rpc_request_from_json(R"({"id":0,"method":"m","params":{"b":[1,2.5],"a":"x"}})");
    ASSERT_TRUE(with_params);
    EXPECT_EQ(with_params->id, 0u);
    // Both sides are compared as values, so the different order of the keys does not matter.
    EXPECT_EQ(with_params->params, nlohmann::json::parse(R"({"a":"x","b":[1,2.5]})"));
}

// The request's nodes are freed as its params become a value: params of many blocks of nodes
// must come out whole (under the sanitizers a node read after it was freed fails the test).
TEST(RpcRequest, reads_params_of_many_node_blocks_into_the_same_value) {
    std::string params = "{\"lines\":[";
    for (int i = 0; i < 5000; ++i) {
        params += i ? "," : "";
        params += "{\"n\":" + std::to_string(i) + ",\"text\":\"l\\u00e9" + std::to_string(i) + "\",\"at\":[" +
                  std::to_string(-i) + ",0.5,null]}";
    }
    params += "],\"path\":\"a\"}";
    // The params come first, so they must stay intact while the id and method after them are read.
    auto request = rpc_request_from_json(R"({"params":)" + params + R"(,"id":3,"method":"m"})");
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(*request, (RpcRequest{3, "m", nlohmann::json::parse(params)}));
}

TEST(RpcRequest, ends_every_error_with_its_position) {
    struct Case {
        std::string payload;
        std::string error;
    };
    // The column is where reading stopped: the last character of a bad value (1.5 ends at column
    // 9), the end of a repeated key (12), or the closing brace when a field is missing (14). An id
    // of 18446744073709551616 is one past the u64 range and is read as floating point, so it fails
    // by type, while -1 fails by value.
    const Case cases[] = {
        {R"({"method":"m"})", "missing field `id` at line 1 column 14"},
        {R"({"id":1})", "missing field `method` at line 1 column 8"},
        {R"({"id":1.5,"method":"m"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {R"({"id":-1,"method":"m"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {R"({"id":18446744073709551616,"method":"m"})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
        {R"({"id":"7","method":"m"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
        {R"({"id":1,"method":2})", "invalid type: integer `2`, expected a string at line 1 column 18"},
        {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 12"},
        {R"([7])", "invalid length 1, expected struct RpcRequest with 3 elements at line 1 column 3"},
        {R"([7,"m",null,1])", "invalid length 4, expected 3 elements in sequence at line 1 column 14"},
        {"null", "invalid type: null, expected struct RpcRequest at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"id":1,"method":"m"} {})", "trailing characters at line 1 column 23"},
        {"{\"id\":1,\n\"method\":\"m\",\n\"params\":[}", "expected value at line 3 column 11"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.payload), c.error) << c.payload;
}

TEST(RpcResponse, writes_only_what_is_present) {
    EXPECT_EQ(written(RpcResponse{1, nlohmann::json::parse(R"({"b":1,"a":[]})"), std::nullopt}),
              R"({"id":1,"result":{"a":[],"b":1}})");
    EXPECT_EQ(written(RpcResponse{2, std::nullopt, RpcError{-32601, "unknown method: x"}}),
              R"({"id":2,"error":{"code":-32601,"message":"unknown method: x"}})");
    // A result that is null is present and gets written; only an empty optional leaves the key
    // out, as the next case shows.
    EXPECT_EQ(written(RpcResponse{3, nlohmann::json(nullptr), std::nullopt}), R"({"id":3,"result":null})");
    EXPECT_EQ(written(RpcResponse{4, std::nullopt, std::nullopt}), R"({"id":4})");
    // The writer does not choose between result and error: when both are set, both are written.
    // The id covers the top of the u64 range.
    EXPECT_EQ(written(RpcResponse{18446744073709551615ULL, nlohmann::json(1.0), RpcError{9223372036854775807LL, "\"q\""}}),
              R"({"id":18446744073709551615,"result":1.0,"error":{"code":9223372036854775807,"message":"\"q\""}})");
}

} // namespace qv::protocol
