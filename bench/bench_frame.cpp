// Frame encoding and decoding of a 1 MiB base64 payload with compression on, side by side with
// zlib alone doing the same raw deflate (level 1) and inflate of the same bytes with buffers
// prepared in advance: the floor that no frame codec built on zlib can beat.
#include "protocol/frame.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

// 768 KiB of random bytes as base64: 1 MiB of text that deflate shrinks by about a quarter,
// like the file contents that travel on the device plane.
std::string base64_payload() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 engine(1);
    std::string text(1u << 20, '\0');
    for (char& c : text) c = alphabet[engine() & 63];
    return text;
}

void BM_frame_encode_decode_1MiB_base64(benchmark::State& state) {
    const std::string payload = base64_payload();
    for (auto _ : state) {
        std::string frame = qv::protocol::encode_frame(1, payload, qv::protocol::Compression::on);
        auto decoded = qv::protocol::decode_frame(frame);
        if (!decoded || decoded->payload.size() != payload.size()) state.SkipWithError("round trip");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_frame_encode_decode_1MiB_base64)->Unit(benchmark::kMillisecond);

void BM_zlib_alone_deflate_inflate_1MiB_base64(benchmark::State& state) {
    const std::string payload = base64_payload();
    z_stream deflater{};
    z_stream inflater{};
    deflateInit2(&deflater, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&inflater, -15);
    std::string compressed(deflateBound(&deflater, payload.size()), '\0');
    std::string inflated(payload.size(), '\0');
    for (auto _ : state) {
        deflateReset(&deflater);
        deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
        deflater.avail_in = static_cast<uInt>(payload.size());
        deflater.next_out = reinterpret_cast<Bytef*>(compressed.data());
        deflater.avail_out = static_cast<uInt>(compressed.size());
        deflate(&deflater, Z_FINISH);
        inflateReset(&inflater);
        inflater.next_in = reinterpret_cast<Bytef*>(compressed.data());
        inflater.avail_in = static_cast<uInt>(deflater.total_out);
        inflater.next_out = reinterpret_cast<Bytef*>(inflated.data());
        inflater.avail_out = static_cast<uInt>(inflated.size());
        if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
        benchmark::DoNotOptimize(inflated.data());
    }
    deflateEnd(&deflater);
    inflateEnd(&inflater);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_zlib_alone_deflate_inflate_1MiB_base64)->Unit(benchmark::kMillisecond);

} // namespace
