/*
 * Implements the owned descriptor, loops that read or write a whole buffer through POSIX read and
 * write, and folder listing through a DIR stream. Each loop repeats a call interrupted by a signal
 * (EINTR) and turns any other failure into an Error from errno. DirStream::open takes ownership
 * from a UniqueFd only once fdopendir has accepted the descriptor, and duplicate first gives the
 * stream a descriptor of its own, so names_in lists a folder while the caller's descriptor stays
 * open.
 */
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace hearth::common {

void UniqueFd::reset(int fd) noexcept {
    // A failed close is ignored here; close() is the way to see that error.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> UniqueFd::close() {
    // The held number is set to -1 before close's result is known, so after a failed close the
    // destructor never closes the same number a second time.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(Error::from_errno(errno));
    return {};
}

int write_all_errno(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Only a zero-length write may write nothing; never spin on one that does.
        if (n == 0) return EIO;
        // A short write only moves the view forward: 100 of 300 bytes written leaves 200 for the
        // next call.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Result<void> write_all(int fd, std::string_view data) {
    if (const int err = write_all_errno(fd, data); err != 0) return fail(Error::from_errno(err));
    return {};
}

Result<std::string> read_all(int fd, std::size_t max) {
    std::string text;
    std::array<char, 64 * 1024> buf;
    while (text.size() < max) {
        // Each read asks for no more than the room left under max, so text never grows past max;
        // with max 100, one read wants 100 bytes, and max 0 reads nothing.
        const std::size_t want = std::min(buf.size(), max - text.size());
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        // End of file ends the loop early with what has been gathered.
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    return text;
}

Result<void> copy_to_end(int in, int out) {
    std::array<char, 128 * 1024> buf;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) return {};
        // A failed write leaves the chunks before it already in out.
        if (auto r = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !r)
            return r;
    }
}

Result<DirStream> DirStream::open(UniqueFd fd) {
    // fdopendir only borrows the number; ownership is released from fd only after it succeeds, so
    // on failure the UniqueFd still closes the descriptor.
    DIR* d = ::fdopendir(fd.get());
    if (!d) return fail(Error::from_errno(errno));
    (void)fd.release();
    // A descriptor shared with another may have been read from already.
    ::rewinddir(d);
    return DirStream(d);
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
    if (this != &other) {
        // Closes this stream's own folder before taking the other's; the other is left empty so
        // its destructor closes nothing.
        if (dir_) ::closedir(static_cast<DIR*>(dir_));
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

DirStream::~DirStream() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

int DirStream::fd() const {
    return ::dirfd(static_cast<DIR*>(dir_));
}

Result<std::optional<std::string>> DirStream::next() {
    for (;;) {
        // readdir reports both the end and an error with null, so errno is cleared first and only
        // a nonzero value afterwards means failure.
        errno = 0;
        const dirent* ent = ::readdir(static_cast<DIR*>(dir_));
        if (!ent) {
            if (errno != 0) return fail(Error::from_errno(errno));
            return std::optional<std::string>{};
        }
        const std::string_view name = ent->d_name;
        if (name != "." && name != "..") return std::optional<std::string>(name);
    }
}

void DirStream::rewind() {
    ::rewinddir(static_cast<DIR*>(dir_));
}

Result<DirStream> DirStream::duplicate(int dir_fd) {
    // F_DUPFD_CLOEXEC gives a new number that is closed across exec, so the stream's descriptor is
    // not handed to child programs.
    UniqueFd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) return fail(Error::from_errno(errno));
    return open(std::move(dup));
}

Result<std::vector<std::string>> names_in(int dir_fd) {
    auto dir = DirStream::duplicate(dir_fd);
    if (!dir) return fail(std::move(dir.error()));
    std::vector<std::string> names;
    for (;;) {
        auto name = dir->next();
        if (!name) return fail(std::move(name.error()));
        // An absent name is the end of the folder; an error part way through drops the names
        // gathered so far.
        if (!*name) return names;
        names.push_back(std::move(**name));
    }
}

}  // namespace hearth::common
