// The arguments of a tool call from the service: any JSON value, each reader for a few keys.
// Required text fails only with "missing arg: {key}".
#include "core/tools/tool_arguments.hpp"
#include "protocol/json_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tools = qv::tools;
    auto arguments = qv::protocol::json::read_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!arguments) return 0;
    for (std::string_view key : {"a", "b", "path"}) {
        auto text = tools::arg_str(*arguments, key);
        if (!text) QV_FUZZ_REQUIRE(text.error().message() == "missing arg: " + std::string(key));
        (void)tools::arg_u64(*arguments, key);
        (void)tools::arg_bool(*arguments, key);
        (void)tools::arg_optional_str(*arguments, key);
    }
    return 0;
}
