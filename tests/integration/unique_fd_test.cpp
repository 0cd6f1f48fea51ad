// The owned descriptor and the whole-buffer reads, writes and copies, on real pipes and files.
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/test_env.hpp"

namespace hearth::common {
namespace {

// Asks the kernel for the descriptor flags, which fails with a negative result once the number is
// no longer open, so this tells a closed descriptor from an open one without changing it.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// Both ends are close-on-exec, and each is owned by its own UniqueFd from here on.
std::pair<UniqueFd, UniqueFd> pipe_pair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFdTest, EachDescriptorIsClosedOnceByItsLastOwner) {
    auto [a, b] = pipe_pair();
    const int a_fd = a.get();
    const int b_fd = b.get();
    {
        UniqueFd moved(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.get(), a_fd);
        UniqueFd other(std::move(b));
        other = std::move(moved);  // closes what `other` held
        EXPECT_FALSE(is_open(b_fd));
        EXPECT_TRUE(is_open(a_fd));
        // Self-move-assignment: the next check requires that it neither closes nor drops a_fd.
        other = std::move(other);
        EXPECT_TRUE(is_open(a_fd)) << "self-assignment keeps the descriptor";
    }
    // Leaving the block destroys `other`, the last owner of a_fd, which closes it.
    EXPECT_FALSE(is_open(a_fd));

    auto [c, d] = pipe_pair();
    const int kept = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
    // close() on an owning UniqueFd reports success and leaves it empty.
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d);
    EXPECT_EQ(UniqueFd(kept).close().error().what(), "Bad file descriptor (os error 9)");
}

TEST(WholeBufferIoTest, LargeBuffersCrossAPipeWholeAndReadsStopAtTheirMaximum) {
    // Far more than a pipe holds: the writer goes on after each short write.
    std::string data(1 << 20, '\0');
    // Multiplying by 7 and truncating to char gives varied byte values rather than all zeros, so
    // the comparison checks content and not only length.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto [in, out] = pipe_pair();
    // The write end moves into the thread's lambda and closes when that lambda is destroyed at the
    // thread's end; that closing is what lets the second read_all see end of file.
    std::thread writer(
        [&, fd = std::move(out)]() mutable { EXPECT_TRUE(write_all(fd.get(), data)); });
    // At most 10 bytes; the head check below shows the read stops there instead of draining the
    // pipe.
    auto head = read_all(in.get(), 10);
    auto rest = read_all(in.get());
    writer.join();
    ASSERT_TRUE(head && rest);
    EXPECT_EQ(*head, data.substr(0, 10));
    EXPECT_TRUE(*head + *rest == data) << rest->size();

    // A descriptor open for reading only: the write's own error, as errno and as an Error.
    EXPECT_EQ(write_all_errno(in.get(), "x"), EBADF);
    EXPECT_EQ(write_all(in.get(), "x").error().what(), "Bad file descriptor (os error 9)");
    // An empty buffer succeeds even on a descriptor that cannot be written.
    EXPECT_TRUE(write_all(in.get(), "")) << "nothing to write is no write";
}

TEST(WholeBufferIoTest, CopyToEndTakesWhatIsLeftOfTheSource) {
    test::TempDir tmp;
    std::string data(300 * 1024, 'a');
    data += "end";
    test::write_file(tmp / "in", "skip" + data);
    UniqueFd in(::open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC));
    // O_EXCL makes the open fail if the file already exists, so the copy lands in a fresh file.
    UniqueFd out(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out);
    // Moves the source past "skip", so copy_to_end must start at the current offset and not at 0.
    ASSERT_EQ(::lseek(in.get(), 4, SEEK_SET), 4);
    ASSERT_TRUE(copy_to_end(in.get(), out.get()));
    EXPECT_TRUE(test::read_file(tmp / "out") == data);

    // Roles swapped: reading from the write-only `out` fails with EBADF.
    auto failed = copy_to_end(out.get(), in.get());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace hearth::common
