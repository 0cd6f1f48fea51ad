// Host diagnostics and the camera step with real child processes and files.
#include "common/support/host_support_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/support/support.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace {

using namespace hearth::common;
using hearth::test::read_file;
using hearth::test::read_zip;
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

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class HostSupportFileTest : public ::testing::Test {
  protected:
    HostSupportFileTest() {
        not_executable_ = (tmp_ / "not-executable").string();
        write_file(not_executable_, "#!/bin/sh\necho never\n");
        fs::permissions(not_executable_, fs::perms::owner_read | fs::perms::owner_write);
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
        fs::create_directory(logs());
        settings_.commands = commands_;
        settings_.logs_dir = logs();
        settings_.dir = tmp_.path();
        settings_.now = NOW;
        settings_.zip_time = NOW;
    }

    fs::path logs() const { return tmp_ / "logs"; }
    fs::path staging() const { return tmp_ / (std::string("host-support-") + STAMP); }
    fs::path archive() const { return tmp_ / (std::string("host-support-") + STAMP + ".zip"); }

    // The expected content of each command's log file.
    static std::vector<std::pair<std::string, std::string>> expected_logs() {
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

TEST_F(HostSupportFileTest, ArchiveHoldsEveryCommandLogAndTheServiceLogs) {
    write_file(logs() / "hearthserver.log", "daemon log\n");
    write_file(logs() / "hearthserver-service.log", "service log\n");
    fs::create_directory(logs() / "archive");
    write_file(logs() / "archive" / "old.log", "not copied");
    write_file(tmp_ / "elsewhere.log", "linked log\n");
    fs::create_symlink(tmp_ / "elsewhere.log", logs() / "linked.log");
    fs::create_symlink(tmp_ / "nowhere.log", logs() / "broken.log");

    auto r = generate_host_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, archive());
    EXPECT_FALSE(fs::exists(staging()));

    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    auto names = z.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "chatty.log", "context.log", "failing.log", "missing.log", "not_executable.log",
                  "service_logs/", "service_logs/hearthserver-service.log",
                  "service_logs/hearthserver.log", "service_logs/linked.log", "silent.log"}));
    for (const auto& [name, content] : expected_logs()) {
        const auto* e = z.find(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_TRUE(e->content == content)
            << name << ": " << e->content.size() << " bytes, expected " << content.size();
    }
    EXPECT_EQ(z.find("service_logs/hearthserver.log")->content, "daemon log\n");
    EXPECT_EQ(z.find("service_logs/hearthserver-service.log")->content, "service log\n");
    EXPECT_EQ(z.find("service_logs/linked.log")->content, "linked log\n");
}

TEST_F(HostSupportFileTest, MissingLogFolderWarnsAndLeavesServiceLogsOut) {
    fs::remove(logs());
    settings_.commands = std::span(commands_).subspan(3, 2);
    hearth::log::CaptureForTest capture;

    auto r = generate_host_support_file(settings_);
    ASSERT_TRUE(r) << r.error().what();

    const auto events = capture.events();
    const auto warn = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.level == hearth::log::Level::Warn;
    });
    ASSERT_NE(warn, events.end());
    EXPECT_EQ(warn->message, "Log directory does not exist: " + logs().string());
    EXPECT_EQ(warn->target, "hearth_app::common::support::host_support_file");
    auto names = read_zip(*r).names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"failing.log", "silent.log"}));
}

TEST_F(HostSupportFileTest, FailedArchiveLeavesStagingWithEverythingWritten) {
    write_file(logs() / "hearthserver.log", "daemon log\n");
    fs::permissions(logs() / "hearthserver.log",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_file(logs() / "tool.log", "tool\n");
    fs::permissions(logs() / "tool.log", fs::perms::all);
    // The archive's name is taken by a folder, so writing it fails after everything else.
    fs::create_directory(archive());

    auto r = generate_host_support_file(settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Is a directory (os error 21)");

    for (const auto& [name, content] : expected_logs()) {
        const std::string written = read_file(staging() / name);
        EXPECT_TRUE(written == content) << name;
    }
    EXPECT_EQ(read_file(staging() / "service_logs" / "hearthserver.log"), "daemon log\n");
    // Copies keep the permission bits of their sources.
    EXPECT_EQ(mode_of(staging() / "service_logs" / "hearthserver.log"), 0640u);
    EXPECT_EQ(mode_of(staging() / "service_logs" / "tool.log"), 0777u);
}

TEST_F(HostSupportFileTest, LogFileThatCannotBeWrittenEndsTheRun) {
    fs::create_directories(staging() / "failing.log");
    auto r = generate_host_support_file(settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Is a directory (os error 21)");
    // Commands before it were written; the ones after never ran.
    EXPECT_TRUE(fs::exists(staging() / "not_executable.log"));
    EXPECT_FALSE(fs::exists(staging() / "silent.log"));
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(HostSupportFileTest, StagingFolderThatCannotBeCreatedFails) {
    write_file(tmp_ / "blocker", "");
    settings_.dir = tmp_ / "blocker";
    auto r = generate_host_support_file(settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Not a directory (os error 20)");
}

class CameraSupportFileTest : public ::testing::Test {
  protected:
    CameraSupportFileTest() {
        settings_.program = (tmp_ / "support").string();
        settings_.dir = tmp_.path();
        settings_.now = NOW;
    }
    void script(const std::string& body) {
        write_file(settings_.program, "#!/bin/sh\n" + body);
        fs::permissions(settings_.program, fs::perms::owner_all);
    }

    TempDir tmp_;
    CameraSupportSettings settings_;
};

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
    const fs::path expected = tmp_ / (std::string("camera-support-") + STAMP + ".tar.gz");
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(read_file(record), "/tmp\n1:" + expected.string() + "\n/dev/null\n");
}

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
