// A folder put first on PATH with small scripts standing in for the desktop's programs: each
// run writes one line (its name, its arguments, and how many secret-looking variables it was
// given, separated by 0x1F) to a FIFO that the test reads, so a test waits for the run itself
// and nothing real is started.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::test {

class OutsideRecorder {
public:
    OutsideRecorder() {
        char pattern[] = "/tmp/qv-outside-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        fifo_ = folder_ / "record";
        ::mkfifo(fifo_.c_str(), 0600);
        reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Our own writer keeps the FIFO from reporting a hang-up between two runs.
        keeper_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (folder_.native() + ":" + old_path_).c_str(), 1);
    }
    ~OutsideRecorder() {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::close(reader_);
        ::close(keeper_);
        std::filesystem::remove_all(folder_);
    }

    const std::filesystem::path& folder() const { return folder_; }

    // A recording script named `name`; `extra` runs after the record is written.
    void add(const std::string& name, const std::string& extra = "") {
        const auto path = folder_ / name;
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "sep=$(printf '\\037')\n"
               << "line=\"" << name << "\"\n"
               << "for a in \"$@\"; do line=\"$line$sep$a\"; done\n"
               << "secrets=$(env | grep -c -e '^QAVO_' -e 'TOKEN' -e 'SECRET')\n"
               << "printf '%s\\n' \"$line${sep}secrets=$secrets\" > '" << fifo_.native() << "'\n"
               << extra << "\n";
        script.close();
        ::chmod(path.c_str(), 0755);
    }
    void remove(const std::string& name) { std::filesystem::remove(folder_ / name); }

    // The next recorded run, split into its fields; none after a generous limit.
    std::optional<std::vector<std::string>> next(int limit_ms = 20000) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                std::vector<std::string> fields;
                std::size_t start = 0;
                for (;;) {
                    const auto sep = line.find('\x1f', start);
                    fields.push_back(line.substr(start, sep - start));
                    if (sep == std::string::npos) break;
                    start = sep + 1;
                }
                return fields;
            }
            pollfd wait{reader_, POLLIN, 0};
            if (::poll(&wait, 1, limit_ms) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(reader_, chunk, sizeof chunk);
            if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path fifo_;
    std::string old_path_;
    std::string buffer_;
    int reader_ = -1;
    int keeper_ = -1;
};

} // namespace qv::test
