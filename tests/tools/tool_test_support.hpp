// Shared helpers of the tool tests: a fresh temporary folder, an environment variable set for
// one test, a consent gate that records its questions, and a way to run one tool call to its end.
#pragma once

#include "tests/support/scoped_env.hpp"

#include "core/tools/device_root.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// Runs a coroutine on its own io_context until it ends and gives its value.
template <typename T> T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T result) {
        error = e;
        value.emplace(std::move(result));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    if (!value) throw std::runtime_error("the task never finished");
    return std::move(*value);
}

// A temporary folder, canonical (no links on the way), removed at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-tools-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tools::canonicalize_plain(pattern).value();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.native());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every question the gate was asked, and the answer it gives.
struct ConsentLog {
    enum class Answer { allow, decline };
    Answer answer = Answer::allow;
    std::vector<std::pair<std::string, std::string>> questions; // tool, summary
};

inline tools::ConsentGate recording_gate(std::shared_ptr<ConsentLog> log) {
    return [log](std::string tool, std::string summary) -> boost::asio::awaitable<Result<void>> {
        log->questions.emplace_back(tool, summary);
        if (log->answer == ConsentLog::Answer::allow) co_return Result<void>{};
        co_return fail(tools::consent_refusal_text(tool));
    };
}

// One tool call in `folder`, run to its end.
struct ToolRunner {
    std::filesystem::path folder;
    std::shared_ptr<ConsentLog> consent = std::make_shared<ConsentLog>();
    tools::ToolCallOptions options;

    tools::ToolOutcome call(std::string name, nlohmann::json arguments) const {
        tools::ToolContext context{.root = folder, .consent = recording_gate(consent)};
        return run_to_end(tools::tool_executor(std::move(name), std::move(context),
                                               std::move(arguments), options));
    }
};

// The error text of a failed outcome, or a note that it did not fail.
inline std::string error_of(const tools::ToolOutcome& outcome) {
    return outcome ? "(no error; result " + outcome->dump() + ")" : outcome.error().message();
}

} // namespace qv::test
