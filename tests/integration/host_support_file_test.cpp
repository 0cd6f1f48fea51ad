// Host diagnostics and the camera step with real child processes and files.
#include "common/support/host_support_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/log.hpp"
#include "common/support/support.hpp"
#include "common/user_utils.hpp"
#include "support/fake_podman.hpp"
#include "support/namespace_runner.hpp"
#include "support/proc_status.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace {

using namespace hearth::common;
using hearth::test::FileSizeLimit;
using hearth::test::listing;
using hearth::test::peak_rss_kib;
using hearth::test::read_file;
using hearth::test::read_zip;
using hearth::test::reset_peak_rss;
using hearth::test::TempDir;
using hearth::test::write_file;
using hearth::test::ZipListing;
namespace fs = std::filesystem;

const auto NOW = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{14} +
                 std::chrono::minutes{2} + std::chrono::seconds{3};
constexpr const char* STAMP = "2025-03-01T14-02-03Z";

// 4 MiB on each stream, written in turns of 64 KiB: far more than a pipe holds, so reading one
// stream to its end before the other would stall the child for ever.
constexpr const char* CHATTY_SCRIPT =
    "i=0; while [ $i -lt 64 ]; do "
    "head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2; "
    "i=$((i+1)); done";

struct Owner {
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
};
// Uses lstat, so a symbolic link reports its own bits and owner rather than its target's. If the
// call fails it returns all zeros, so a later mode check fails instead of reading garbage.
Owner owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Fixture giving each test six commands plus fresh logs and out folders under one temp dir. The
// commands cover a pipe-filling writer, a missing program, a file without execute permission, a
// nonzero exit that writes to both streams, a silent run, and a probe of the child's working
// directory, stdin and arguments.
class HostSupportFileTest : public ::testing::Test {
  protected:
    HostSupportFileTest() {
        not_executable_ = (tmp_ / "not-executable").string();
        write_file(not_executable_, "#!/bin/sh\necho never\n");
        // Only owner read and write, so starting it fails with "Permission denied (os error 13)",
        // as not_executable.log expects.
        fs::permissions(not_executable_, fs::perms::owner_read | fs::perms::owner_write);
        // Each entry is name, arguments, program, and the name becomes "<name>.log" in the
        // archive. Later tests take subspan(3, 2), which is failing and silent. In context the
        // extra "sh" becomes $0, so "$@" is "a b" and "c" and prints "a b|c|".
        commands_ = {
            {"chatty", {"-c", CHATTY_SCRIPT}, "sh"},
            {"missing", {}, "hearth-no-such-program"},
            {"not_executable", {}, not_executable_},
            {"failing", {"-c", "printf out; printf err >&2; exit 3"}, "sh"},
            {"silent", {"-c", "exit 0"}, "sh"},
            {"context",
             {"-c", "pwd; readlink /proc/self/fd/0; printf '%s|' \"$@\"", "sh", "a b", "c"},
             "sh"},
        };
        // Both folders exist before any run; tests that need a missing log folder remove logs()
        // themselves.
        fs::create_directory(logs());
        fs::create_directory(out());
        settings_.commands = commands_;
        settings_.logs_dir = logs();
        settings_.dir = out();
        settings_.now = NOW;
        settings_.zip_time = NOW;
    }

    fs::path logs() const { return tmp_ / "logs"; }
    // Where the run makes its private folder; nothing else writes there.
    fs::path out() const { return tmp_ / "out"; }
    // With STAMP this gives "host-support-2025-03-01T14-02-03Z.zip".
    static std::string archive_name() { return std::string("host-support-") + STAMP + ".zip"; }

    // The expected content of each command's log file.
    static std::vector<std::pair<std::string, std::string>> expected_logs() {
        // 4 << 20 is 4194304, which is 64 turns of 65536 bytes on each stream. The stderr header
        // appears only when stderr has output, so silent.log is empty and failing.log does not
        // show exit status 3. A program that cannot start gives a header and the OS error text.
        // context.log shows that the child runs in /tmp with stdin on /dev/null.
        return {
            {"chatty.log",
             std::string(4 << 20, 'o') + "\n=== STDERR ===\n" + std::string(4 << 20, 'e')},
            {"missing.log",
             "\n=== COMMAND EXECUTION FAILED  ===\nNo such file or directory (os error 2)"},
            {"not_executable.log",
             "\n=== COMMAND EXECUTION FAILED  ===\nPermission denied (os error 13)"},
            {"failing.log", "out\n=== STDERR ===\nerr"},
            {"silent.log", ""},
            {"context.log", "/tmp\n/dev/null\na b|c|"},
        };
    }

    TempDir tmp_;
    std::string not_executable_;
    std::vector<SupportCommand> commands_;
    HostSupportSettings settings_;
};

// The log folder holds two regular logs, a subfolder, a link to a file outside it, a dangling link
// and a FIFO. Only the regular files and the followed link end up under service_logs/. The
// subfolder, the broken link and the FIFO are left out; opening a FIFO for reading would block
// with no writer.
TEST_F(HostSupportFileTest, ArchiveHoldsEveryCommandLogAndTheServiceLogs) {
    write_file(logs() / "hearthserver.log", "daemon log\n");
    write_file(logs() / "hearthserver-service.log", "service log\n");
    fs::create_directory(logs() / "archive");
    write_file(logs() / "archive" / "old.log", "not copied");
    write_file(tmp_ / "elsewhere.log", "linked log\n");
    fs::create_symlink(tmp_ / "elsewhere.log", logs() / "linked.log");
    fs::create_symlink(tmp_ / "nowhere.log", logs() / "broken.log");
    ASSERT_EQ(::mkfifo((logs() / "pipe.log").c_str(), 0644), 0);

    {
        // Kept inside a block, so once r is destroyed the check below can see that out() is empty
        // again.
        auto r = generate_host_support_file(settings_);
        ASSERT_TRUE(r) << r.error().what();
        // host-support-{time}.zip alone in a private folder of its own.
        EXPECT_EQ(r->path.filename(), archive_name());
        EXPECT_EQ(r->path.parent_path(), r->dir.path());
        EXPECT_EQ(r->dir.path().parent_path(), out());
        EXPECT_EQ(listing(r->dir.path()), std::set<std::string>{archive_name()});

        const ZipListing z = read_zip(r->path);
        EXPECT_FALSE(z.bad_entry);
        auto names = z.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(
            names,
            (std::vector<std::string>{
                "chatty.log", "context.log", "failing.log", "missing.log", "not_executable.log",
                "service_logs/", "service_logs/hearthserver-service.log",
                "service_logs/hearthserver.log", "service_logs/linked.log", "silent.log"}));
        for (const auto& [name, content] : expected_logs()) {
            const auto* e = z.find(name);
            ASSERT_NE(e, nullptr) << name;
            // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch on the 4 MiB chatty log prints only
            // the two sizes.
            EXPECT_TRUE(e->content == content)
                << name << ": " << e->content.size() << " bytes, expected " << content.size();
        }
        EXPECT_EQ(z.find("service_logs/hearthserver.log")->content, "daemon log\n");
        EXPECT_EQ(z.find("service_logs/hearthserver-service.log")->content, "service log\n");
        EXPECT_EQ(z.find("service_logs/linked.log")->content, "linked log\n");
    }
    // The private folder went with the archive.
    EXPECT_TRUE(fs::is_empty(out()));
}

// A run without reader_group must leave the folder at 0700 and the archive at 0600. Root is needed
// because the second run hands both to group 4243.
TEST_F(HostSupportFileTest, ArchiveIsRootsAloneUnlessSharedForReading) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another group needs root";
    // Only failing and silent, which keeps the run short.
    settings_.commands = std::span(commands_).subspan(3, 2);
    auto own = generate_host_support_file(settings_);
    ASSERT_TRUE(own) << own.error().what();
    EXPECT_EQ(owner_of(own->dir.path()).mode, 0700u);
    EXPECT_EQ(owner_of(own->path).mode, 0600u);

    // Moves the clock on one second, so the second archive's stamp differs from the first.
    settings_.now += std::chrono::seconds(1);
    settings_.reader_group = 4243;
    auto shared = generate_host_support_file(settings_);
    ASSERT_TRUE(shared) << shared.error().what();
    // Podman as the service user may pass through the folder and read the archive: no more.
    const Owner dir = owner_of(shared->dir.path());
    EXPECT_EQ(dir.mode, 0710u);
    EXPECT_EQ(dir.uid, 0u);
    EXPECT_EQ(dir.gid, 4243u);
    const Owner file = owner_of(shared->path);
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_EQ(file.uid, 0u);
    EXPECT_EQ(file.gid, 4243u);
    EXPECT_EQ(listing(shared->dir.path()), std::set<std::string>{shared->path.filename()});
}

// Plants a directory link and a file link at host-support-<STAMP> and its .zip name directly in
// out(). The run must write somewhere else and leave both link targets untouched.
TEST_F(HostSupportFileTest, LinksPlantedAtTheOldWorkingNamesAreNeverUsed) {
    // Someone expects the run at this second and prepares its names in the shared folder.
    fs::create_directory(tmp_ / "victim");
    write_file(tmp_ / "victim" / "keep.txt", "untouched");
    write_file(tmp_ / "victim.conf", "root's file\n");
    const std::string staging = std::string("host-support-") + STAMP;
    fs::create_directory_symlink(tmp_ / "victim", out() / staging);
    fs::create_symlink(tmp_ / "victim.conf", out() / (staging + ".zip"));
    settings_.commands = std::span(commands_).subspan(3, 2);

    auto r = generate_host_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_NE(r->path, out() / (staging + ".zip"));
    EXPECT_EQ(listing(tmp_ / "victim"), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(tmp_ / "victim" / "keep.txt"), "untouched");
    EXPECT_EQ(read_file(tmp_ / "victim.conf"), "root's file\n");
}

// Without a log folder the run still succeeds. It emits a warning naming the folder and its module
// target, and the archive holds the command logs only, with no service_logs/ entry.
TEST_F(HostSupportFileTest, MissingLogFolderWarnsAndLeavesServiceLogsOut) {
    fs::remove(logs());
    settings_.commands = std::span(commands_).subspan(3, 2);
    hearth::log::CaptureForTest capture;

    auto r = generate_host_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();

    const auto events = capture.events();
    // Takes the first Warn event, since other levels may also be captured.
    const auto warn = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.level == hearth::log::Level::Warn;
    });
    ASSERT_NE(warn, events.end());
    EXPECT_EQ(warn->message, "Log directory does not exist: " + logs().string());
    EXPECT_EQ(warn->target, "hearth_app::common::support::host_support_file");
    auto names = read_zip(r->path).names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"failing.log", "silent.log"}));
}

// What `seq from to` prints.
std::string seq_text(long from, long to) {
    // For example, seq_text(8, 10) gives "8\n9\n10\n".
    std::string text;
    for (long n = from; n <= to; ++n) text += std::to_string(n) + "\n";
    return text;
}
// Same length as seq_text without building the string, needed for 8,000,000 numbers. For example,
// seq_size(8, 10) = 2 + 2 + 3 = 7.
std::uint64_t seq_size(long from, long to) {
    std::uint64_t size = 0;
    for (long n = from; n <= to; ++n) size += std::to_string(n).size() + 1;
    return size;
}

TEST_F(HostSupportFileTest, LongOutputKeepsItsStartAndItsEndAndSaysHowMuchIsLeftOut) {
    // A log keeps the first HEAD and the last TAIL bytes of a stream. Output of exactly HEAD +
    // TAIL = 4000 bytes is kept whole, while 4001 bytes loses exactly one.
    constexpr std::uint64_t HEAD = 1000, TAIL = 3000;
    settings_.head_bytes = HEAD;
    settings_.tail_bytes = TAIL;
    // About 62 MB: far past what a log keeps.
    constexpr long LONG = 8'000'000;
    const std::vector<SupportCommand> commands = {
        {"exactly_kept", {"-c", "seq 1 2000 | head -c 4000"}, "sh"},
        {"one_byte_over", {"-c", "seq 1 2000 | head -c 4001"}, "sh"},
        {"both_streams", {"-c", "seq 1 100000; seq 200001 300000 >&2"}, "sh"},
        {"long", {"-c", "seq 1 " + std::to_string(LONG) + "; exit 3"}, "sh"},
    };
    settings_.commands = commands;
    fs::remove(logs());

    // Resets the peak first, so the difference reflects only this run and not earlier tests.
    reset_peak_rss();
    const long before = peak_rss_kib(::getpid()).value_or(-1);
    auto r = generate_host_support_file(settings_);
    const long grown = peak_rss_kib(::getpid()).value_or(-1) - before;
    ASSERT_TRUE(r) << r.error().what();
    // Only the tail waits in memory; the rest passes through a fixed buffer.
    EXPECT_LT(grown, 6 * 1024) << "KiB";

    // The log of one stream of `seq from to`, longer than head and tail together.
    const auto kept = [&](long from, long to) {
        // The first 1001 numbers give 3898 bytes, more than HEAD. The last 1001 give at least
        // 6006, more than TAIL. For seq 1 100000 the total is 18 + 270 + 3600 + 45000 + 540000 + 7
        // = 588895, so 584895 bytes are reported left out.
        const std::string head = seq_text(from, from + 1000).substr(0, HEAD);
        const std::string end = seq_text(to - 1000, to);
        const std::uint64_t left_out = seq_size(from, to) - HEAD - TAIL;
        return head + "\n... " + std::to_string(left_out) + " bytes left out ...\n" +
               end.substr(end.size() - TAIL);
    };
    const std::string short_seq = seq_text(1, 2000);
    // one_byte_over drops byte 1000 only: it keeps bytes 0–999, then the marker, then bytes
    // 1001–4000. long.log ends the same way despite exit 3.
    const std::pair<std::string, std::string> expected[] = {
        {"exactly_kept.log", short_seq.substr(0, 4000)},
        {"one_byte_over.log",
         short_seq.substr(0, 1000) + "\n... 1 bytes left out ...\n" + short_seq.substr(1001, 3000)},
        {"both_streams.log", kept(1, 100000) + "\n=== STDERR ===\n" + kept(200001, 300000)},
        {"long.log", kept(1, LONG)},
    };
    const ZipListing z = read_zip(r->path);
    EXPECT_FALSE(z.bad_entry);
    for (const auto& [name, content] : expected) {
        const auto* e = z.find(name);
        ASSERT_NE(e, nullptr) << name;
        // Shown in full only when it is short: a log cut wrongly can be tens of megabytes.
        if (e->content.size() < 64 * 1024)
            EXPECT_EQ(e->content, content) << name;
        else
            EXPECT_TRUE(e->content == content)
                << name << ": " << e->content.size() << " bytes, expected " << content.size();
    }
}

// The sleep child keeps the pipe open after the shell is stopped, so the run must stop reading at
// the limit rather than wait for end of file. The 4-second bound is below the 5-second sleep. The
// limit of 300 ms appears as "0.3 SECONDS", and the next command still runs.
TEST_F(HostSupportFileTest, CommandThatHangsIsStoppedAtItsTimeLimit) {
    const std::vector<SupportCommand> commands = {
        // The shell's child keeps the output open after the shell is killed.
        {"hanging", {"-c", "echo started; sleep 5; echo never"}, "sh"},
        {"after", {"-c", "echo still here"}, "sh"},
    };
    settings_.commands = commands;
    settings_.time_limit = std::chrono::milliseconds(300);
    fs::remove(logs());

    const auto start = std::chrono::steady_clock::now();
    auto r = generate_host_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const ZipListing z = read_zip(r->path);
    EXPECT_EQ(z.find("hanging.log")->content,
              "started\n\n=== OUTPUT CUT AFTER 0.3 SECONDS, COMMAND STOPPED ===\n");
    EXPECT_EQ(z.find("after.log")->content, "still here\n");
}

// hearthd removes what a failed run wrote, so a supervisor repeating a failing export cannot
// fill /tmp; hearthctl keeps it, taken back, for the administrator who asked for it.
TEST_F(HostSupportFileTest, WriteFailureEndsTheRunAndRemovesOrKeepsWhatWasWritten) {
    // Created only if the third command ever runs.
    const fs::path marker = tmp_ / "ran";
    const std::vector<SupportCommand> commands = {
        {"small", {"-c", "echo fits"}, "sh"},
        {"large", {"-c", "head -c 2000000 /dev/zero"}, "sh"},
        {"later", {"-c", "touch '" + marker.string() + "'"}, "sh"},
    };
    settings_.commands = commands;
    // Remove runs first, then Keep; each pass starts from an empty out().
    for (const SupportFailure on_failure : {SupportFailure::Remove, SupportFailure::Keep}) {
        const bool keep = on_failure == SupportFailure::Keep;
        SCOPED_TRACE(keep ? "keep" : "remove");
        settings_.on_failure = on_failure;
        hearth::log::CaptureForTest logs;
        // Starts as a failure only so the variable exists before the scoped assignment.
        hearth::Result<SupportFile> r = hearth::fail("not run");
        {
            // 1 << 20 is 1048576 bytes, under the 2,000,000 bytes "large" writes. Writing its log
            // hits the limit and fails with error 27. The limit lasts only for the run, so the
            // checks below can write freely.
            const FileSizeLimit limit(1 << 20);
            r = generate_host_support_file(settings_);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), "File too large (os error 27)");
        EXPECT_FALSE(fs::exists(marker)) << "commands after the failure never ran";
        const auto left = listing(out());
        if (!keep) {
            EXPECT_TRUE(left.empty()) << "the private folder goes with what was written";
            EXPECT_TRUE(logs.messages().empty());
            continue;
        }
        // With Keep, exactly one folder named hearth-host-… survives and is named in the one log
        // message. Its staging subfolder still holds small.log. Both folders belong to the
        // effective user with mode 0700.
        ASSERT_EQ(left.size(), 1u);
        const fs::path kept = out() / *left.begin();
        EXPECT_TRUE(left.begin()->starts_with("hearth-host-"));
        EXPECT_EQ(logs.messages(),
                  std::vector<std::string>{
                      "Host support data written before the failure stays in " + kept.string()});
        const fs::path staging = kept / (std::string("host-support-") + STAMP);
        EXPECT_EQ(read_file(staging / "small.log"), "fits\n");
        for (const fs::path& p : {kept, staging}) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_uid, ::geteuid()) << p;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        }
        // Clears the kept folder, so out() ends empty.
        fs::remove_all(kept);
    }
}

// The destination is a regular file, so making the private folder under it fails with "Not a
// directory (os error 20)".
TEST_F(HostSupportFileTest, PrivateFolderThatCannotBeCreatedFails) {
    write_file(tmp_ / "blocker", "");
    settings_.dir = tmp_ / "blocker";
    auto r = generate_host_support_file(settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Not a directory (os error 20)");
}

// Run by root, the podman entries go through the podman command builder: podman asks as the
// service user, in whose rootless storage the container lives, with only PATH set, so it
// reads none of the podman settings that user can write. Host entries still run as the
// caller, with the environment it was started with (not the service user's variables). When the
// builder refuses, the entry's log says why and the other entries are still collected.
TEST(HostSupportPodmanTest, PodmanEntriesAskAsTheServiceUserAndHostEntriesAsTheCaller) {
    // Root is required because the run binds a fake podman and a test passwd over system paths,
    // and podman is asked as uid 4242.
    if (!hearth::test::mount_namespace_available())
        GTEST_SKIP() << "needs root and private mount namespaces";
    // Each case sets the expected container_list log, the caller's "uid gid CONTAINERS_CONF" line,
    // and whether podman is called at all.
    struct Case {
        const char* name;
        bool service_user;
        std::string container_list_log;
        std::string caller_log;
        bool podman_ran;
    };
    // Without the service user, container_list.log carries the resolution error and podman is
    // never started. The caller entry prints "0 0 " in both cases: root ids and an empty
    // CONTAINERS_CONF.
    const Case cases[] = {
        {"service user known", true, "PS-TABLE\n", "0 0 ", true},
        {"service user missing", false,
         "\n=== COMMAND EXECUTION FAILED  ===\n"
         "Failed to resolve uid/gid for user 'hearthserver' from passwd\n\nCaused by:\n"
         "    Failed to get uid, user 'hearthserver' not found",
         "0 0 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path tmp = dir / "tmp";
        fs::create_directories(tmp);
        write_file(dir / "passwd", hearth::test::test_passwd({.service_user = c.service_user}));
        hearth::test::FakePodman fake = hearth::test::FakePodman::for_tmp_root(tmp);
        // The fake answers "ps -a" with exit 0 and "PS-TABLE\n", which is what container_list.log
        // must hold in the first case.
        fake.on({"ps", "-a"}, {hearth::test::FakeAnswer::exit(0).with_out("PS-TABLE\n")});
        const std::vector<hearth::test::Bind> binds = {
            {hearth::test::FakePodman::program(), "/usr/bin/podman", true},
            {dir / "passwd", "/etc/passwd", true},
            {tmp, "/tmp"},
        };
        const auto run = hearth::test::run_in_mount_namespace(binds, [&]() -> std::string {
            // What both callers do first; without the service user there is nothing to export.
            if (c.service_user) {
                if (auto env = set_podman_user_env(); !env) return full_report(env.error());
            }
            std::vector<SupportCommand> commands;
            // From the full command list only container_list is kept, so exactly one podman call
            // is expected.
            for (auto& command : host_support_commands_for("hearthserver", "/var/lib/bin"))
                if (command.name == "container_list") commands.push_back(std::move(command));
            commands.push_back({"caller",
                                {"-c", "printf '%s %s %s' $(id -u) $(id -g) \"$CONTAINERS_CONF\""},
                                "sh"});
            HostSupportSettings settings;
            settings.commands = commands;
            // This path does not exist inside the namespace, so no service logs are added.
            settings.logs_dir = "/tmp/no-logs";
            settings.dir = "/tmp";
            settings.now = NOW;
            auto r = generate_host_support_file(settings);
            if (!r) return full_report(r.error());
            // The archive is read out here: the checkout may lie under the /tmp bound over.
            return "zip:" + read_file(r->path);
        });
        ASSERT_TRUE(run.report.starts_with("zip:")) << run.report;
        const ZipListing z = hearth::test::read_zip_bytes(run.report.substr(4));
        const auto* list = z.find("container_list.log");
        const auto* caller = z.find("caller.log");
        ASSERT_TRUE(list && caller);
        EXPECT_EQ(list->content, c.container_list_log);
        EXPECT_EQ(caller->content, c.caller_log);
        const auto calls = fake.calls();
        if (!c.podman_ran) {
            EXPECT_TRUE(calls.empty()) << calls.size() << " podman calls";
            continue;
        }
        // One call, made as uid, euid and gid 4242 from /tmp, with PATH as its only variable.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv0, "/usr/bin/podman");
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"ps", "-a"}));
        EXPECT_EQ(calls[0].cwd, "/tmp");
        EXPECT_EQ(calls[0].uid, 4242u);
        EXPECT_EQ(calls[0].euid, 4242u);
        EXPECT_EQ(calls[0].gid, 4242u);
        EXPECT_EQ(calls[0].env, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
    }
}

// Fixture whose support program is a shell script at tmp_/support, written fresh by script(). Runs
// write into a private folder under tmp_.
class CameraSupportFileTest : public ::testing::Test {
  protected:
    CameraSupportFileTest() {
        settings_.program = (tmp_ / "support").string();
        settings_.dir = tmp_.path();
        settings_.now = NOW;
    }
    // Overwrites the program and gives the owner all permissions, so one test can try several
    // bodies in turn.
    void script(const std::string& body) {
        write_file(settings_.program, "#!/bin/sh\n" + body);
        fs::permissions(settings_.program, fs::perms::owner_all);
    }

    TempDir tmp_;
    CameraSupportSettings settings_;
};

// The script records its working directory, its argument count with the first argument, and where
// its stdout points, then prints noise. The expected record shows /tmp, a single argument that is
// the archive path, and stdout on /dev/null. The run succeeds even though this script writes no
// archive.
TEST_F(CameraSupportFileTest, RunsProgramWithArchivePathAndQuietOutput) {
    const fs::path record = tmp_ / "record";
    script(
        "stdout=$(readlink /proc/$$/fd/1)\n"
        "printf '%s\\n' \"$PWD\" \"$#:$1\" \"$stdout\" > '" +
        record.string() +
        "'\n"
        "echo noise\n");
    auto r = camera_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();
    // The program writes into a private folder made for this run, under the usual name.
    const fs::path expected = r->dir.path() / (std::string("camera-support-") + STAMP + ".tar.gz");
    EXPECT_EQ(r->path, expected);
    EXPECT_EQ(r->dir.path().parent_path(), tmp_.path());
    EXPECT_EQ(read_file(record), "/tmp\n1:" + expected.string() + "\n/dev/null\n");
}

// A nonzero exit and a kill by signal each produce their own message. A program that cannot be
// started fails with the OS error instead.
TEST_F(CameraSupportFileTest, FailuresCarryTheExitStatusOrTheStartError) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"exit 1\n", "Camera support command failed: exit status: 1"},
        {"kill -9 $$\n", "Camera support command failed: signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        script(c.body);
        auto r = camera_support_file(settings_);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().what(), c.expected);
    }
    settings_.program = "hearth-no-such-support-program";
    auto r = camera_support_file(settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "No such file or directory (os error 2)");
}

}  // namespace
