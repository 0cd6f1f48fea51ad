/*
 * Checks run_in_mount_namespace and run_program_in_mount_namespace. Each one runs a body or a
 * program in a private mount namespace with listed bind mounts, then reports a wait status and a
 * report string. Program runs also report captured out and err and whether they timed out. SetUp
 * skips every case when mount namespaces are unavailable, and each case gets a fresh TempDir to
 * use as a bind source. A body returns an empty string to pass or a short label naming the check
 * that failed, and that label becomes the run's report. After each run, the test looks at the host
 * side to show that no bind or created mount point leaked out of the namespace.
 */
#include "support/namespace_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/test_env.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NamespaceRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp stops the test body, so no case tries to mount on a host without
        // root.
        if (!mount_namespace_available()) GTEST_SKIP() << "needs root and mount namespaces";
    }
    // Bind source shared by the case; TempDir removes it when the fixture is destroyed.
    TempDir src_;
};

TEST_F(NamespaceRunnerTest, BindsOverExistingAndMissingTargetsWithoutTouchingTheHost) {
    write_file(src_ / "tool", "fake tool");
    fs::create_directories(src_ / "state");
    write_file(src_ / "state" / "data", "kept");
    TempDir tmp_root;
    // Both targets must be absent on the host, so the runner has to create the mount points
    // itself; for the folder, even the parent is missing.
    const fs::path missing_file = "/usr/bin/hearth-ns-test-absent";
    const fs::path missing_dir = "/var/lib/hearth-ns-test-absent/sub";
    ASSERT_FALSE(fs::exists(missing_file));
    ASSERT_FALSE(fs::exists(missing_dir.parent_path()));
    // Taken before the run so the body can confirm that making a mount point under /usr/bin kept
    // the folder's mode and owner.
    struct stat usr_bin_before {};
    ASSERT_EQ(::stat("/usr/bin", &usr_bin_before), 0);

    // The third bind carries true, and the write attempt below expects it to be read-only; /tmp is
    // bound to tmp_root so the marker lands there.
    const auto run = run_in_mount_namespace(
        {{src_ / "tool", missing_file},
         {src_ / "state", missing_dir},
         {src_ / "tool", "/etc/hostname", true},
         {tmp_root.path(), "/tmp"}},
        [&]() -> std::string {
            if (read_file(missing_file) != "fake tool") return "file bind";
            if (read_file(missing_dir / "data") != "kept") return "folder bind";
            // If creating the missing target had hidden /usr/bin's own contents, /usr/bin/env
            // would be gone.
            if (!fs::exists("/usr/bin/env")) return "overlay hides the folder's files";
            struct stat st {};
            if (::stat("/usr/bin", &st) != 0 || st.st_mode != usr_bin_before.st_mode ||
                st.st_uid != usr_bin_before.st_uid)
                return "overlay changed the folder's mode or owner";
            if (read_file("/etc/hostname") != "fake tool") return "existing target";
            // The write may fail quietly; what matters is that the bound file still reads as the
            // tool's text afterwards.
            if (std::ofstream("/etc/hostname") << "x"; read_file("/etc/hostname") != "fake tool")
                return "read-only bind was written";
            write_file("/tmp/marker", "inside");
            return "";
        });
    ASSERT_TRUE(run.ok()) << run.report;
    // The marker reached tmp_root through the /tmp bind, and the host's /tmp never saw it.
    EXPECT_EQ(read_file(tmp_root / "marker"), "inside");
    EXPECT_FALSE(fs::exists("/tmp/marker"));
    // Mount points created inside the namespace must not appear on the host.
    EXPECT_FALSE(fs::exists(missing_file));
    EXPECT_FALSE(fs::exists(missing_dir.parent_path()));
    EXPECT_EQ(read_file(src_ / "tool"), "fake tool");
}

TEST_F(NamespaceRunnerTest, ReportsBodyAndSetupFailures) {
    auto thrown =
        run_in_mount_namespace({}, []() -> std::string { throw std::runtime_error("no"); });
    EXPECT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.report, "exception: no");

    auto bad =
        run_in_mount_namespace({{"/nonexistent/source", "/tmp/x"}}, [] { return std::string(); });
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.report, "namespace setup: bind source /nonexistent/source missing");
    // Setup failures exit the child with 125, which keeps them apart from the body's own result.
    EXPECT_EQ(WEXITSTATUS(bad.wait_status), 125);

    // A target directly under / would mean overlaying the root itself, which setup refuses.
    auto root_overlay = run_in_mount_namespace({{src_.path(), "/hearth-ns-test-top"}},
                                               [] { return std::string(); });
    EXPECT_EQ(root_overlay.report,
              "namespace setup: refusing to overlay / for /hearth-ns-test-top");
}

TEST_F(NamespaceRunnerTest, RunsProgramsWithCapturedOutput) {
    write_file(src_ / "passwd", "hearthserver:x:4242:4242::/home/hearthserver:/bin/false\n");
    auto run =
        run_program_in_mount_namespace({{src_ / "passwd", "/etc/passwd"}},
                                       {"/bin/sh", "-c", "cat /etc/passwd; echo err >&2; exit 3"});
    EXPECT_EQ(run.out, "hearthserver:x:4242:4242::/home/hearthserver:/bin/false\n");
    EXPECT_EQ(run.err, "err\n");
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 3);
    EXPECT_FALSE(run.timed_out);

    // The 200 ms limit ends the 10 s sleep early, with SIGKILL as the wait status shows.
    auto slow = run_program_in_mount_namespace({}, {"/bin/sleep", "10"}, {}, 200ms);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_TRUE(WIFSIGNALED(slow.wait_status) && WTERMSIG(slow.wait_status) == SIGKILL);
}

// The checkout may lie under /tmp (which tests bind their own folder over) or in a folder
// only root may enter (/root): the program run and the programs bound must still be found,
// and the service user must be able to run the bound ones.
TEST_F(NamespaceRunnerTest, WhereTheProgramsLiveDoesNotMatter) {
    const fs::path private_dir = src_ / "private";
    // A folder that only root may enter: the program bound out of it must still be reachable and
    // runnable by uid 4242.
    fs::create_directories(private_dir);
    ::chmod(private_dir.c_str(), 0700);
    write_file(private_dir / "tool", "#!/bin/sh\necho \"tool ran as $(id -u)\"\n");
    ::chmod((private_dir / "tool").c_str(), 0700);
    // main drops to uid and gid 4242 and runs the tool through its bound path, so the output
    // proves both the bind and the user switch.
    write_file(private_dir / "main",
               "#!/bin/sh\nsetpriv --reuid 4242 --regid 4242 --clear-groups "
               "/usr/bin/hearth-ns-test-tool\n");
    ::chmod((private_dir / "main").c_str(), 0700);
    TempDir tmp_root;
    // /tmp first: the tool's source, under the host's /tmp, is hidden from then on.
    const auto run = run_program_in_mount_namespace(
        {{tmp_root.path(), "/tmp"}, {private_dir / "tool", "/usr/bin/hearth-ns-test-tool"}},
        {(private_dir / "main").string()});
    EXPECT_EQ(run.err, "");
    // The tool prints the uid it ran as, so 4242 here shows the switched user could execute it.
    EXPECT_EQ(run.out, "tool ran as 4242\n");
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0);
    // The host's program is left as it was.
    struct stat st {};
    ASSERT_EQ(::stat((private_dir / "tool").c_str(), &st), 0);
    // Binding must not change the host file's permission bits, which stay 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace hearth::test
