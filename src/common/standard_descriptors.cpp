#include "common/standard_descriptors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace hearth::common {

namespace {

// /dev/null opened with `flags`, or -1 unless it is the null device itself: a regular file
// left in its place could be read by whoever can reach it.
int open_null_device(int flags) {
    const int fd = ::open("/dev/null", flags | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3)) return fd;
    ::close(fd);
    return -1;
}

// One end of a fresh pipe, the other closed: the read end cannot be written to, the write
// end cannot be read from. -1 if no pipe can be made.
int pipe_end(bool read_end) {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    ::close(ends[read_end ? 1 : 0]);
    return ends[read_end ? 0 : 1];
}

}  // namespace

void reserve_standard_descriptors() noexcept {
    // In ascending order: every lower number is open by then, so what is opened for one
    // number lands on it unless that number is already taken.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool input = fd == STDIN_FILENO;
        int placeholder = open_null_device(input ? O_WRONLY : O_RDONLY);
        if (placeholder < 0) placeholder = pipe_end(/*read_end=*/!input);
        if (placeholder < 0 || placeholder == fd) continue;
        ::dup2(placeholder, fd);
        ::close(placeholder);
    }
}

}  // namespace hearth::common
