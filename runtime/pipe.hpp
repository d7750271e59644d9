// Our ends of a child's standard streams, read and written asynchronously, and the bounded
// keeper of a stream's output: however much a child prints, only the first and the last bytes
// the caller asked for stay in memory, while every byte is counted.
#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::runtime {

// The read end of a pipe. Move-only; closing (or destroying) it closes the descriptor, which
// a child writing to it then sees as a broken pipe.
class PipeReader {
  public:
    PipeReader();
    // Takes ownership of `descriptor` (an open pipe end with close-on-exec set).
    PipeReader(const boost::asio::any_io_executor& executor, int descriptor);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    bool is_open() const;

    // Waits until some bytes are there and copies up to `buffer.size()` of them; 0 means the
    // writing side has closed (end of file). The reader must outlive the wait.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);

    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The write end of a pipe, usually a child's standard input.
class PipeWriter {
  public:
    PipeWriter();
    PipeWriter(const boost::asio::any_io_executor& executor, int descriptor);
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    bool is_open() const;

    // Writes every byte, waiting while the pipe is full. A reader that has gone away gives the
    // error "Broken pipe" (SIGPIPE is ignored in this program, see ignore_sigpipe()).
    boost::asio::awaitable<Result<void>> write_all(std::string_view bytes);

    // Writes what the pipe takes at once, never waiting: the count of leading bytes written,
    // 0 when the pipe is full. A caller whose short line usually fits spares itself the wait
    // (and whatever bound it keeps on it) in the common case.
    [[nodiscard]] Result<std::size_t> try_write(std::string_view bytes);

    // Closing is how the child learns that its input has ended.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How much of a stream to keep: its first `head` bytes and its last `tail` bytes.
struct OutputLimits {
    std::size_t head = 0;
    std::size_t tail = 0;
};

// A stream's output kept within OutputLimits. The tail holds the last bytes that are not in
// the head, so when the whole output fits (total <= head + tail) head + tail is exactly the
// output, byte for byte, and nothing was omitted.
class BoundedOutput {
  public:
    BoundedOutput() = default;
    explicit BoundedOutput(OutputLimits limits) : limits_(limits) {}

    void append(std::string_view bytes);

    const std::string& head() const { return head_; }
    const std::string& tail() const { return tail_; }
    // Every byte the stream carried, kept or not.
    std::uint64_t total() const { return total_; }
    // The bytes between the head and the tail that were counted but not kept.
    std::uint64_t omitted() const { return total_ - head_.size() - tail_.size(); }
    bool is_whole() const { return omitted() == 0; }
    // Head and tail together: the whole output when is_whole(), else both ends without the gap.
    std::string kept() const { return head_ + tail_; }

  private:
    OutputLimits limits_;
    std::string head_;
    std::string tail_;
    std::uint64_t total_ = 0;
};

// Reads `pipe` until end of file into `output`. A read error ends the reading and is returned;
// what was read before it stays in `output`.
boost::asio::awaitable<Result<void>> read_into(PipeReader& pipe, BoundedOutput& output);

struct CollectedOutput {
    BoundedOutput out;
    BoundedOutput err;
};

// Reads both pipes at the same time until both have ended, so a child that fills one pipe
// while we would be waiting on the other never stalls. An absent pipe gives empty output.
// The pipes are closed once read.
boost::asio::awaitable<Result<CollectedOutput>>
read_both_to_end(std::optional<PipeReader> out, std::optional<PipeReader> err, OutputLimits limits);

} // namespace qv::runtime
