/*
 * Tests try_acquire_pid_lock, which opens or creates a PID file, takes a flock on it and writes
 * the caller's pid. The cases cover a stale file holding other text, a second instance in a forked
 * child, and a path whose folder does not exist. Each error is checked against its exact what()
 * text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hearthd/service.hpp"
#include "support/test_env.hpp"

namespace hearthd {
namespace {

using hearth::test::read_file;
using hearth::test::TempDir;
using hearth::test::write_file;

TEST(PidLockTest, StaleFileIsReusedAndHoldsOnlyOurPid) {
    TempDir dir;
    const std::string path = (dir / "service.pid").string();
    write_file(path, "99999999 left by a process that died\n");
    auto lock = try_acquire_pid_lock(path);
    ASSERT_TRUE(lock) << lock.error().what();
    // The stale text is replaced, not appended to: only the pid digits remain, with no trailing
    // newline.
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    lock->release();
    // The file and its content stay after the lock is released.
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(PidLockTest, SecondInstanceIsRefusedAndLeavesTheFileAlone) {
    TempDir dir;
    const std::string path = (dir / "service.pid").string();
    auto first = try_acquire_pid_lock(path);
    ASSERT_TRUE(first);
    // flock locks belong to the open file description, so a second open in another process
    // is what a second instance does.
    const pid_t child = ::fork();
    if (child == 0) {
        auto second = try_acquire_pid_lock(path);
        const bool ok = !second && second.error().what() ==
                                       "FATAL: Duplicate instance detected. Lock error: EAGAIN: "
                                       "Try again. Exiting.";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refused instance must neither truncate nor rewrite the holder's pid.
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(PidLockTest, UnopenableFileNamesThePath) {
    TempDir dir;
    const std::string path = (dir / "missing" / "service.pid").string();
    auto lock = try_acquire_pid_lock(path);
    ASSERT_FALSE(lock);
    // The error names the full path, so a missing parent folder can be spotted from the message
    // alone.
    EXPECT_EQ(lock.error().what(), "FATAL: Failed to open or create PID lock file: " + path);
}

}  // namespace
}  // namespace hearthd
