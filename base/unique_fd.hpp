// An owned file descriptor: closed when its owner goes away, moved but never copied, so a
// descriptor cannot leak on an early return nor be closed twice.
#pragma once

#include <unistd.h>

#include <utility>

namespace qv::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor away; this owner holds none afterwards.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held (its close error has nowhere to go: a caller that needs to
    // know whether written data reached the disk calls fsync first) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace qv::base
