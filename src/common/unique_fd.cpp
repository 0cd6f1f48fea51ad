#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace hearth::common {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> UniqueFd::close() {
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
        const std::size_t want = std::min(buf.size(), max - text.size());
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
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
        if (auto r = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !r)
            return r;
    }
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::string>> names_in(int dir_fd) {
    const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(Error::from_errno(errno));
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(dup));
    if (!d) {
        const int err = errno;
        ::close(dup);
        return fail(Error::from_errno(err));
    }
    ::rewinddir(d.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(d.get());
        if (!ent) {
            if (errno != 0) return fail(Error::from_errno(errno));
            return names;
        }
        const std::string_view name = ent->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace hearth::common
