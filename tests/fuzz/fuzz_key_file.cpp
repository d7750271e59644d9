// The stored device key: a seed that reads is the strict base64 of its 32 bytes, found in the
// text as it was stored (white space around it aside).
#include "base/base64.hpp"
#include "core/session/key_store.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = qv::session::decode_device_seed(text);
    if (!key) return 0;
    QV_FUZZ_REQUIRE(text.find(qv::base::encode_base64(key->seed())) != std::string_view::npos);
    return 0;
}
