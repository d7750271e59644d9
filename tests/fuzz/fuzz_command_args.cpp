// The arguments of a front-end command, as the page or a bridge client sends them: every kind
// of argument is taken out of any JSON value, and a refusal names the key and the command.
#include "desktop/command_args.hpp"
#include "protocol/json_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace {

template <typename Kind>
void take(const nlohmann::json& arguments, std::string_view key) {
    auto taken = Kind{key}.take(arguments, "fuzz_command");
    if (!taken) {
        QV_FUZZ_REQUIRE(taken.error().starts_with("invalid args `" + std::string(key) +
                                                  "` for command `fuzz_command`: "));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace args = qv::desktop::args;
    auto arguments = qv::protocol::json::read_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!arguments) return 0;
    for (std::string_view key : {"a", "b", "path"}) {
        take<args::Text>(*arguments, key);
        take<args::OptionalText>(*arguments, key);
        take<args::Flag>(*arguments, key);
        take<args::Count>(*arguments, key);
        take<args::OptionalCount>(*arguments, key);
        take<args::OptionalLine>(*arguments, key);
        take<args::Value>(*arguments, key);
        take<args::TextList>(*arguments, key);
    }
    return 0;
}
