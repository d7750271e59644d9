// Shared pieces of the file-command tests: a temporary folder, an environment variable set for
// one test, and calls that give back a command's value or its rejection text.
#pragma once

#include "tests/support/scoped_env.hpp"

#include "desktop/dispatcher.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-files-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of a call that must succeed.
inline nlohmann::json ok_value(const desktop::CommandContext& context, const std::string& command,
                               nlohmann::json arguments) {
    auto answer = call_now(context, command, arguments);
    if (!answer) {
        ADD_FAILURE() << command << " gave no answer";
        return nullptr;
    }
    EXPECT_TRUE(answer->ok) << command << " " << arguments.dump() << ": " << answer->value.dump();
    return answer->value;
}

// The rejection text of a call that must fail ("" and a test failure when it succeeds).
inline std::string refusal(const desktop::CommandContext& context, const std::string& command,
                           nlohmann::json arguments) {
    auto answer = call_now(context, command, arguments);
    if (!answer || answer->ok || !answer->value.is_string()) {
        ADD_FAILURE() << command << " " << arguments.dump() << " did not fail: "
                      << (answer ? answer->value.dump() : "no answer");
        return "";
    }
    return answer->value.get<std::string>();
}

} // namespace qv::test
