// Placeholders for closed standard descriptors, in a forked child that closes them itself:
// with the host's null device, and with a regular file in its place (inside a private mount
// namespace), where a pipe end stands in.
#include "common/standard_descriptors.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/namespace_runner.hpp"
#include "support/test_env.hpp"

namespace hearth::test {
namespace {

// What is wrong with descriptors 0 to 2 after the placeholders, "" if nothing. `closed`: the
// ones closed before; `pipe_ends`: whether a placeholder is a pipe end rather than the null
// device.
std::string check_placeholders(const std::vector<int>& closed, bool pipe_ends) {
    struct stat before[3]{};
    for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
    for (const int fd : closed) ::close(fd);
    common::reserve_standard_descriptors();

    std::string wrong;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            wrong += fmt::format("{} is closed; ", fd);
            continue;
        }
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (!was_closed) {
            if (st.st_dev != before[fd].st_dev || st.st_ino != before[fd].st_ino)
                wrong += fmt::format("{} was open and changed; ", fd);
            continue;
        }
        const bool expected_kind =
            pipe_ends ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
        if (!expected_kind) wrong += fmt::format("{} is not the expected placeholder; ", fd);
        // Children inherit it.
        if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) wrong += fmt::format("{} is close-on-exec; ", fd);
        // It cannot be used the way the descriptor is: a read or a write fails as on a closed
        // descriptor.
        char byte = 'x';
        errno = 0;
        const ssize_t n = fd == 0 ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
        if (n != -1 || errno != EBADF)
            wrong += fmt::format("{}: {} gave {} (errno {}); ", fd, fd == 0 ? "read" : "write", n,
                                 errno);
    }
    // The next file opened takes none of the standard numbers.
    const int next = ::open("/", O_RDONLY | O_CLOEXEC);
    if (next <= 2) wrong += fmt::format("a new file took {}; ", next);
    return wrong;
}

TEST(StandardDescriptors, ClosedOnesGetAnUnusablePlaceholderAndOpenOnesStay) {
    if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
    TempDir dir;
    write_file(dir / "not-null", "");
    const std::vector<std::vector<int>> closed_sets = {{0, 1, 2}, {0}, {1}, {2}, {0, 2}, {1, 2}};
    for (const bool null_replaced : {false, true}) {
        std::vector<Bind> binds;
        if (null_replaced) binds.push_back({dir / "not-null", "/dev/null"});
        for (const auto& closed : closed_sets) {
            SCOPED_TRACE(fmt::format("closed {}, /dev/null {}", fmt::join(closed, " "),
                                     null_replaced ? "a regular file" : "the null device"));
            const auto run = run_in_mount_namespace(
                binds, [&] { return check_placeholders(closed, null_replaced); });
            EXPECT_TRUE(run.ok()) << run.report;
        }
    }
    // A regular file in place of the null device is left as it was.
    EXPECT_EQ(read_file(dir / "not-null"), "");
}

}  // namespace
}  // namespace hearth::test
