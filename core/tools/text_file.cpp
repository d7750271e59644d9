#include "core/tools/text_file.hpp"

#include "runtime/blocking.hpp"
#include "core/tools/file_io.hpp"

namespace qv::tools {

boost::asio::awaitable<Result<DecodedText>> text_file_read(ToolPath path) {
    try {
        // Decoded on the pool too: a large file in another encoding takes long enough to hold
        // up every other request if the runtime thread did it.
        // Kept in a variable: g++ 12 mishandles a lambda temporary inside a co_await.
        auto job = [path = std::move(path)]() -> Result<DecodedText> {
            auto bytes = read_whole_regular_file(path);
            if (!bytes) return fail(bytes.error());
            return decode_text_file(std::move(*bytes));
        };
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (...) {
        // The job itself broke (memory ran out for a huge file): no text, and no cause that
        // would mean anything to the assistant.
        co_return fail(std::string(background_task_failed_text));
    }
}

boost::asio::awaitable<Result<void>> text_file_write(ToolPath path,
                                                     std::string bytes) {
    try {
        auto job = [path = std::move(path), bytes = std::move(bytes)] {
            return replace_file_contents(path, bytes);
        };
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (...) {
        co_return fail(std::string(background_task_failed_text));
    }
}

} // namespace qv::tools
