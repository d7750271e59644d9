/*
 * Checks the wire form of a frame: one header byte, whose high bit marks a compressed body and
 * whose low seven bits hold the plane, followed by the payload as it is or as a raw deflate
 * stream. Encoder output is compared byte for byte with streams built here by plain zlib at level
 * 1. The decoder is given hand-built messages, both good and broken. The closing tests join the
 * two sides, first by round trips and then against Python's zlib.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qv::protocol {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated. Bytes like these hardly compress.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// A reference raw deflate, independent of the encoder's buffer handling.
std::string raw_deflate(std::string_view payload, int level) {
    z_stream stream{};
    // Negative window bits select raw deflate, without the zlib header and checksum, over a 32 KiB
    // window. Byte-for-byte comparison with the encoder holds only while level, window, memory
    // level and strategy give the same stream on both sides.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound depends on the settings, so it is asked for after the init. With that much room a
    // single Z_FINISH call can reach Z_STREAM_END.
    std::string out(deflateBound(&stream, payload.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string with_header(std::uint8_t header, std::string_view body) {
    return std::string(1, static_cast<char>(header)) + std::string(body);
}

// A run of one letter shrinks to a few bytes, so at 1023 bytes only the length rule can explain
// the plain body. One byte more turns header 0x00 into 0x80.
TEST(Frame, compresses_only_payloads_of_1024_bytes_or_more) {
    const std::string short_payload(1023, 'a');
    EXPECT_EQ(encode_frame(0, short_payload, Compression::on), with_header(0x00, short_payload));

    const std::string long_payload(1024, 'a');
    const std::string frame = encode_frame(0, long_payload, Compression::on);
    EXPECT_EQ(frame, with_header(0x80, raw_deflate(long_payload, 1)));
}

TEST(Frame, compresses_only_when_it_saves_17_bytes) {
    // Random bytes followed by a growing run of one letter: each letter adds a byte to the
    // payload and next to nothing to the deflated form, so the saving passes 16 and 17.
    const std::string noise = random_bytes(1024, 7);
    std::optional<std::string> saves_16;
    std::optional<std::string> saves_17;
    for (std::size_t run = 0; run < 400 && !(saves_16 && saves_17); ++run) {
        std::string payload = noise + std::string(run, 'a');
        const std::size_t compressed = raw_deflate(payload, 1).size();
        // With no run the noise saves nothing, so the search climbs towards 16 and 17. A payload
        // of 1060 bytes that deflates to 1044 saves 16. All candidates have at least 1024 bytes,
        // which keeps the length rule out of the result.
        if (compressed + 16 == payload.size() && !saves_16) saves_16 = payload;
        if (compressed + 17 == payload.size() && !saves_17) saves_17 = payload;
    }
    ASSERT_TRUE(saves_16 && saves_17) << "no payload with the wanted saving was found";

    EXPECT_EQ(encode_frame(1, *saves_16, Compression::on), with_header(0x01, *saves_16));
    EXPECT_EQ(encode_frame(1, *saves_17, Compression::on),
              with_header(0x81, raw_deflate(*saves_17, 1)));
}

TEST(Frame, sends_any_payload_uncompressed_when_compression_is_off) {
    // The last two sizes would compress very well, so a plain body there shows that the switch
    // overrides the saving.
    for (std::size_t size : {0u, 1u, 1024u, 1u << 20}) {
        const std::string payload(size, 'z');
        EXPECT_EQ(encode_frame(1, payload, Compression::off), with_header(0x01, payload));
    }
}

TEST(Frame, never_compresses_a_payload_the_peer_could_not_inflate) {
    const std::string at_limit(max_inflated_payload, '\0');
    const std::string frame_at_limit = encode_frame(0, at_limit, Compression::on);
    EXPECT_EQ(static_cast<std::uint8_t>(frame_at_limit[0]), 0x80);
    // Zeros shrink by up to about a thousand to one in deflate, so a frame under 1 MiB confirms
    // that the body really was compressed.
    EXPECT_LT(frame_at_limit.size(), 1u << 20);

    const std::string over_limit(max_inflated_payload + 1, '\0');
    const std::string frame_over_limit = encode_frame(0, over_limit, Compression::on);
    EXPECT_EQ(static_cast<std::uint8_t>(frame_over_limit[0]), 0x00);
    EXPECT_EQ(frame_over_limit.size(), over_limit.size() + 1);
}

TEST(Frame, is_never_longer_than_the_payload_and_its_header) {
    // 1023 and 1024 lie on either side of the length rule, and 1041 is 1024 + 17. Random bytes do
    // not shrink, so the encoder has to fall back to the plain body and its single header byte.
    for (std::size_t size : {0u, 17u, 1023u, 1024u, 1041u, 5000u, 70000u}) {
        const std::string payload = random_bytes(size, static_cast<std::uint32_t>(size));
        EXPECT_LE(encode_frame(0, payload, Compression::on).size(), size + 1) << size;
        EXPECT_LE(encode_frame(1, payload, Compression::off).size(), size + 1) << size;
    }
}

TEST(Frame, masks_plane_numbers_above_127_so_they_do_not_read_as_compressed) {
    // 0x85 is binary 1000 0101. Without its top bit it becomes 0x05; kept whole, it would make the
    // decoder try to inflate "abc".
    const std::string frame = encode_frame(0x85, "abc", Compression::on);
    EXPECT_EQ(frame, with_header(0x05, "abc"));
}

TEST(Frame, decodes_the_cases_of_the_header_byte) {
    const std::string inflated = "device plane payload " + std::string(2000, 'x');
    struct Case {
        const char* name;
        std::string message;
        std::optional<Frame> expected;
    };
    // The explicit length 3 keeps the zero byte inside "a\0c". A deflated empty payload is still a
    // stream of its own, unlike 0x80 with nothing after it, which the next test expects to be
    // refused. Level 9 shows that the decoder does not depend on the encoder's level.
    const Case cases[] = {
        {"empty message", "", std::nullopt},
        {"header alone", std::string(1, '\0'), Frame{0, ""}},
        {"plane 1 with three bytes", with_header(0x01, std::string("a\0c", 3)), Frame{1, std::string("a\0c", 3)}},
        {"plane 5 is still a frame", with_header(0x05, "x"), Frame{5, "x"}},
        {"compressed plane 1", with_header(0x81, raw_deflate(inflated, 9)), Frame{1, inflated}},
        {"compressed plane 0, level 1", with_header(0x80, raw_deflate(inflated, 1)),
         Frame{0, inflated}},
        {"compressed empty payload", with_header(0x80, raw_deflate("", 1)), Frame{0, ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_frame(c.message), c.expected) << c.name;
}

TEST(Frame, gives_nothing_for_a_compressed_payload_that_does_not_inflate) {
    // Raw deflate has no length field or checksum, so a cut shows only because the end of the
    // final block is never reached. Dropping even the last byte removes part of that end.
    const std::string stream = raw_deflate(random_bytes(5000, 3) + std::string(5000, 'q'), 1);
    const std::string cases[] = {
        with_header(0x80, ""),                                 // no stream at all
        with_header(0x80, "\xff\xff\xff\xff"),                 // invalid block type
        with_header(0x81, stream.substr(0, stream.size() / 2)), // stops before its last block
        with_header(0x81, stream.substr(0, stream.size() - 1)),
        with_header(0x80, random_bytes(300, 11)),
    };
    for (const std::string& message : cases)
        EXPECT_EQ(decode_frame(message), std::nullopt) << message.size();
}

TEST(Frame, inflates_exactly_64_MiB_but_not_one_byte_more) {
    const std::string at_limit(max_inflated_payload, 'b');
    const auto decoded = decode_frame(with_header(0x80, raw_deflate(at_limit, 1)));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->plane, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 64 MiB.
    EXPECT_TRUE(decoded->payload == at_limit);

    const std::string over_limit(max_inflated_payload + 1, 'b');
    // A few hundred kilobytes that would inflate past the limit: refused, never held whole.
    EXPECT_EQ(decode_frame(with_header(0x80, raw_deflate(over_limit, 1))), std::nullopt);
}

TEST(Frame, round_trips_random_payloads_on_both_planes_with_either_switch) {
    std::mt19937 engine(42);
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 0 to 8999 and so fall on both sides of 1024. Payloads of up to 64 bytes
        // get no run, because the loop condition fails at once.
        const std::size_t size = engine() % 9000;
        std::string payload = random_bytes(size, engine());
        // Mix in runs so that a good share of the payloads compress.
        for (std::size_t at = 0; at + 64 < size; at += 200 + engine() % 300)
            std::fill_n(payload.begin() + at, 64, static_cast<char>('a' + engine() % 3));
        const std::uint8_t plane = static_cast<std::uint8_t>(round % 2);
        // Taken modulo 2 and 3, six consecutive rounds cover both planes with both switch
        // settings.
        const Compression compress = round % 3 == 0 ? Compression::off : Compression::on;
        const auto decoded = decode_frame(encode_frame(plane, payload, compress));
        ASSERT_TRUE(decoded.has_value()) << size;
        EXPECT_EQ(decoded->plane, plane);
        EXPECT_TRUE(decoded->payload == payload) << size;
    }
}

// Runs the Python zlib peer on `input` and returns what it wrote.
std::optional<std::string> python_zlib(const std::string& mode, const std::string& input) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("qv-frame-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto in_path = folder / "in";
    const auto out_path = folder / "out";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the command starts.
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string command = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/peers/raw_deflate.py " +
                                mode + " 6 < '" + in_path.string() + "' > '" +
                                out_path.string() + "'";
    const int status = std::system(command.c_str());
    std::stringstream out;
    out << std::ifstream(out_path, std::ios::binary).rdbuf();
    std::filesystem::remove_all(folder);
    // A failed command gives nullopt, which stays distinct from a successful run that wrote no
    // bytes.
    if (status != 0) return std::nullopt;
    return out.str();
}

TEST(Frame, agrees_with_pythons_zlib_in_both_directions) {
    std::string payload = random_bytes(3000, 5);
    for (int i = 0; i < 100; ++i) payload += "{\"t\":\"chat_event\",\"text\":\"hello\"}";

    const std::string frame = encode_frame(1, payload, Compression::on);
    ASSERT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    EXPECT_EQ(python_zlib("inflate", frame.substr(1)), payload);

    // Another deflate may choose different bytes for the same payload, so this stream is checked
    // by decoding it, not by comparing it with the encoder's.
    const auto theirs = python_zlib("deflate", payload);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(decode_frame(with_header(0x80, *theirs)), (Frame{0, payload}));
}

} // namespace
} // namespace qv::protocol
