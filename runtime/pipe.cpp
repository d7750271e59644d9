/*
 * Wraps our ends of a child's pipes in Asio stream descriptors and gathers what arrives through
 * them in bounded memory. Bytes travel from read_some() through the loop in read_into(), which
 * hands each chunk to BoundedOutput::append(); read_both_to_end() runs one such loop per stream,
 * side by side on the same executor. Failures of the operating system come back as Result values
 * with the message text, while end of file is reported as a count of zero, and that zero is what
 * ends the loop.
 */
#include "runtime/pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace qv::runtime {

namespace asio = boost::asio;

namespace {

// Large enough that a chatty child costs few wake-ups, small enough to sit in the frame.
constexpr std::size_t read_chunk_size = 64 * 1024;

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

} // namespace

struct PipeReader::Impl {
    asio::posix::stream_descriptor stream;
};

PipeReader::PipeReader() = default;
// Asio throws when it cannot register the descriptor, and the descriptor then still belongs to the
// caller, who should give up its own handle only after this constructor has returned.
PipeReader::PipeReader(const asio::any_io_executor& executor, int descriptor)
    : impl_(std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(executor, descriptor)})) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// A default-constructed or moved-from reader has no impl_, so it counts as closed rather than
// being dereferenced.
bool PipeReader::is_open() const {
    return impl_ && impl_->stream.is_open();
}

void PipeReader::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->stream.close(ignored);
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
    if (!is_open()) co_return fail("reading from a closed pipe");
    // Asio answers an empty buffer with 0 at once, which would look like the end of the stream.
    if (buffer.empty()) co_return fail("reading a pipe into an empty buffer");
    auto [error, count] = co_await impl_->stream.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), use_result);
    // End of file becomes a normal result of zero. It cannot be confused with an empty read,
    // because empty buffers were refused above.
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return fail(error.message());
    co_return count;
}

struct PipeWriter::Impl {
    asio::posix::stream_descriptor stream;
};

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(const asio::any_io_executor& executor, int descriptor)
    : impl_(std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(executor, descriptor)})) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

bool PipeWriter::is_open() const {
    return impl_ && impl_->stream.is_open();
}

void PipeWriter::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->stream.close(ignored);
}

// The body first runs when awaited, so the open check happens then, and both the writer and the
// memory behind `bytes` must stay valid until the write completes.
asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view bytes) {
    if (!is_open()) co_return fail("writing to a closed pipe");
    if (bytes.empty()) co_return Result<void>{};
    auto [error, count] = co_await asio::async_write(
        impl_->stream, asio::buffer(bytes.data(), bytes.size()), use_result);
    (void)count;
    if (error) co_return fail(error.message());
    co_return Result<void>{};
}

Result<std::size_t> PipeWriter::try_write(std::string_view bytes) {
    if (!is_open()) return fail("writing to a closed pipe");
    if (bytes.empty()) return std::size_t{0};
    // Only this object's own synchronous writes see the flag; its asynchronous ones never
    // block the thread either way.
    boost::system::error_code error;
    // Without this mode Asio's synchronous write_some would wait for room in a full pipe instead
    // of returning would_block.
    if (!impl_->stream.non_blocking()) impl_->stream.non_blocking(true, error);
    if (error) return fail(error.message());
    auto count = impl_->stream.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return std::size_t{0};
    if (error) return fail(error.message());
    return count;
}

void BoundedOutput::append(std::string_view bytes) {
    total_ += bytes.size();
    if (head_.size() < limits_.head) {
        // With limits head 4 and tail 3, appending "abcdefghij" to an empty object puts "abcd" in
        // the head and "hij" in the tail; total is 10 and omitted() gives 3.
        auto taken = std::min(limits_.head - head_.size(), bytes.size());
        head_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
    if (bytes.empty() || limits_.tail == 0) return;
    if (bytes.size() >= limits_.tail) {
        tail_.assign(bytes.substr(bytes.size() - limits_.tail));
        return;
    }
    // Drop from the front of the old tail just what the new bytes push out, so the tail never
    // grows past its limit.
    auto still_needed = limits_.tail - bytes.size();
    // With a tail limit of 5, an old tail "abcd" and new bytes "xyz", still_needed is 2, so "ab"
    // is erased and the tail becomes "cdxyz".
    if (tail_.size() > still_needed) tail_.erase(0, tail_.size() - still_needed);
    tail_.append(bytes);
}

asio::awaitable<Result<void>> read_into(PipeReader& pipe, BoundedOutput& output) {
    std::array<char, read_chunk_size> chunk;
    for (;;) {
        auto count = co_await pipe.read_some(chunk);
        if (!count) co_return fail(count.error());
        if (*count == 0) co_return Result<void>{};
        output.append(std::string_view(chunk.data(), *count));
    }
}

namespace {

asio::awaitable<Result<void>> read_stream(std::optional<PipeReader>& pipe, BoundedOutput& output,
                                          const char* what) {
    if (!pipe || !pipe->is_open()) co_return Result<void>{};
    auto done = co_await read_into(*pipe, output);
    // Closed before the result is checked, so a failed read releases the descriptor too.
    pipe->close();
    if (!done) co_return fail(done.error().with_context(what));
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<CollectedOutput>> read_both_to_end(std::optional<PipeReader> out,
                                                          std::optional<PipeReader> err,
                                                          OutputLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    CollectedOutput collected{BoundedOutput(limits), BoundedOutput(limits)};
    // Each side returns its failure as a value instead of throwing, so && does not cancel the
    // other side: after a read error on one stream, the other is still read to its end.
    auto [out_done, err_done] =
        co_await (read_stream(out, collected.out, "reading standard output") &&
                  read_stream(err, collected.err, "reading standard error"));
    // If both streams failed, only the standard output error is reported; on either failure the
    // collected bytes are discarded.
    if (!out_done) co_return fail(out_done.error());
    if (!err_done) co_return fail(err_done.error());
    co_return collected;
}

} // namespace qv::runtime
