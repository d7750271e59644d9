// What a local bridge client sends: its hello and its invokes. An invoke becomes a page call
// whose argument is one JSON string literal; read back, that literal holds the call object
// with the peer's values unchanged, so no text of the peer can escape it.
#include "desktop/bridge_protocol.hpp"
#include "protocol/json_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace desktop = qv::desktop;
    namespace json = qv::protocol::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)desktop::is_valid_hello(text, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    auto invoke = desktop::read_invoke(text);
    if (!invoke) return 0;
    (void)desktop::reply_id_of(invoke->id);

    const std::string script = desktop::invoke_call_script(7, *invoke);
    const std::string_view prefix = "window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse(";
    QV_FUZZ_REQUIRE(script.starts_with(prefix) && script.ends_with("))"));
    const std::string_view literal =
        std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2);
    QV_FUZZ_REQUIRE(literal.find("\xE2\x80\xA8") == std::string_view::npos);
    QV_FUZZ_REQUIRE(literal.find("\xE2\x80\xA9") == std::string_view::npos);
    auto call_text = json::read_text(literal);
    QV_FUZZ_REQUIRE(call_text && call_text->is_string());
    auto call = json::read_text(call_text->get_ref<const std::string&>());
    QV_FUZZ_REQUIRE(call && call->is_object() && call->size() == 4);
    QV_FUZZ_REQUIRE((*call)["args"] == invoke->args && (*call)["cmd"] == invoke->cmd &&
                    (*call)["id"] == invoke->id && (*call)["client"] == 7);
    return 0;
}
