// An owned file descriptor, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"

namespace hearth::common {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Closes now and reports the error a delayed write may only show here.
    Result<void> close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return fail(Error::from_errno(errno));
        return {};
    }

private:
    int fd_;
};

}  // namespace hearth::common
