#include "protocol/frame.hpp"

#include <zlib.h>

#include <algorithm>

namespace qv::protocol {
namespace {

// Raw deflate: no zlib header, no trailer, no checksum.
constexpr int raw_window_bits = -15;
constexpr int compression_level = 1;
constexpr int default_memory_level = 8;

// Deflate and inflate state is large (a quarter of a megabyte for deflate) and costly to set
// up, so each thread keeps one of each and resets it per frame. Nothing of one frame survives
// the reset, so encode_frame and decode_frame stay pure functions of their arguments.
class Deflater {
public:
    Deflater() {
        ready_ = deflateInit2(&stream_, compression_level, Z_DEFLATED, raw_window_bits,
                              default_memory_level, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    z_stream* reset() {
        if (!ready_ || deflateReset(&stream_) != Z_OK) return nullptr;
        return &stream_;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

class Inflater {
public:
    Inflater() { ready_ = inflateInit2(&stream_, raw_window_bits) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream* reset() {
        if (!ready_ || inflateReset(&stream_) != Z_OK) return nullptr;
        return &stream_;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

Bytef* bytes_of(std::string_view text) {
    // zlib's next_in is not const-qualified but is only read.
    return reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
}

Bytef* bytes_of(std::string& text, std::size_t offset) {
    return reinterpret_cast<Bytef*>(text.data() + offset);
}

// Writes the compressed frame into `frame` and returns true when the raw deflate stream of
// `payload` is at most `longest` bytes. Gives up as soon as the output passes that length, so
// incompressible payloads cost no more than one pass and no large buffer.
bool deflate_into(std::string& frame, std::uint8_t header, std::string_view payload,
                  std::size_t longest) {
    static thread_local Deflater deflater;
    z_stream* stream = deflater.reset();
    if (stream == nullptr) return false;

    // One byte of room past the longest acceptable output: zlib reports the end of the stream
    // only when it has room left over, and a full buffer then means "too long".
    const std::size_t room = longest + 1;
    std::size_t capacity = std::min(room, std::max<std::size_t>(payload.size() / 3, 64));
    frame.resize(1 + capacity);
    frame[0] = static_cast<char>(header);

    stream->next_in = bytes_of(payload);
    stream->avail_in = static_cast<uInt>(payload.size());
    for (;;) {
        const std::size_t produced = stream->total_out;
        stream->next_out = bytes_of(frame, 1 + produced);
        stream->avail_out = static_cast<uInt>(capacity - produced);
        const int status = deflate(stream, Z_FINISH);
        if (status == Z_STREAM_END) {
            if (stream->total_out > longest) return false;
            frame.resize(1 + stream->total_out);
            return true;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
        if (stream->avail_out != 0) return false; // no progress with room to spare: a fault
        if (capacity == room) return false;
        capacity = std::min(room, capacity * 2);
        frame.resize(1 + capacity);
    }
}

} // namespace

std::optional<std::string> compressed_frame(std::uint8_t plane, std::string_view payload,
                                            Compression compress) {
    if (compress == Compression::off || payload.size() < min_compressed_payload ||
        payload.size() > max_inflated_payload)
        return std::nullopt;
    std::string frame;
    const std::size_t longest = payload.size() - min_compression_saving;
    const auto header = static_cast<std::uint8_t>((plane & plane_mask) | compressed_flag);
    if (!deflate_into(frame, header, payload, longest)) return std::nullopt;
    return frame;
}

std::string encode_frame(std::uint8_t plane, std::string_view payload, Compression compress) {
    if (auto compressed = compressed_frame(plane, payload, compress)) return std::move(*compressed);
    const auto header = static_cast<std::uint8_t>(plane & plane_mask);
    std::string frame;
    frame.resize(1 + payload.size());
    frame[0] = static_cast<char>(header);
    std::copy(payload.begin(), payload.end(), frame.begin() + 1);
    return frame;
}

std::optional<Frame> decode_frame(std::string_view message) {
    if (message.empty()) return std::nullopt;
    const auto header = static_cast<std::uint8_t>(message[0]);
    const std::string_view body = message.substr(1);
    if ((header & compressed_flag) == 0) return Frame{header, std::string(body)};

    static thread_local Inflater inflater;
    z_stream* stream = inflater.reset();
    if (stream == nullptr) return std::nullopt;

    // Inflate at most one byte past the limit: enough to tell "too big" without holding more.
    const std::size_t room = max_inflated_payload + 1;
    std::size_t capacity = std::min(room, std::max<std::size_t>(body.size() * 4, 4096));
    std::string payload(capacity, '\0');
    stream->next_in = bytes_of(body);
    stream->avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), UINT32_MAX));
    std::size_t unread = body.size() - stream->avail_in;
    for (;;) {
        const std::size_t produced = stream->total_out;
        stream->next_out = bytes_of(payload, produced);
        stream->avail_out = static_cast<uInt>(capacity - produced);
        const int status = inflate(stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            if (stream->total_out > max_inflated_payload) return std::nullopt;
            payload.resize(stream->total_out);
            return Frame{static_cast<std::uint8_t>(header & plane_mask), std::move(payload)};
        }
        if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
        if (stream->avail_in == 0 && unread > 0) {
            // Messages beyond 4 GiB arrive in pieces; zlib's counters are 32-bit.
            const std::size_t next = std::min<std::size_t>(unread, UINT32_MAX);
            stream->avail_in = static_cast<uInt>(next);
            unread -= next;
            continue;
        }
        if (stream->avail_out != 0) {
            // Room to spare and nothing more to read: the stream stops before its last block.
            return std::nullopt;
        }
        if (capacity == room) return std::nullopt; // more than the limit
        capacity = std::min(room, capacity * 2);
        payload.resize(capacity);
    }
}

} // namespace qv::protocol
