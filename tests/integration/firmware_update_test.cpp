// The firmwareUpdate action. The device path (vigil-server) runs against a test firmware
// folder and a fwupdate script; the installer path runs inside a private mount namespace with
// the fake podman at /usr/bin/podman and test folders over /tmp, /var/tmp and /home, because
// its temporary folders are fixed. Free space is given per folder; the rest is real.
#include "hearthd/firmware_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/remove_stale_installers.hpp"
#include "common/tracing_utils.hpp"
#include "support/fake_podman.hpp"
#include "support/memory_ws_transport.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_env.hpp"
#include "support/test_updater.hpp"

namespace hearthd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hearth::binme::Message;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::log::Level;
using hearth::test::FakeAnswer;
using hearth::test::FakePodman;
using Args = std::vector<std::string>;

// The uid the test passwd gives the service user. check() chowns the folders in service_owned to
// it, and the expected messages name it, both as the owner that disqualifies a folder and as the
// uid podman ran as.
constexpr std::uint32_t SERVICE_UID = 4242;
// Another local user, who plants files in the shared temporary folders.
constexpr std::uint32_t OTHER_UID = 4343;
// A folder is only chosen when it has the installer's size plus M free bytes. With a 500-byte
// installer, 500 + M in /tmp is just enough, and 499 + M is one byte short.
constexpr std::uint64_t M = FREE_SPACE_MARGIN;

// Log lines of target hearthd, "I:", "W:" or "E:" and the text.
std::vector<std::string> hearthd_lines(const hearth::log::CaptureForTest& logs) {
    // Only Info, Warn and Error events of target hearthd are kept, in the order they were logged.
    // Tests compare these with expect_lines.
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
        // Any level that compares above Info is dropped, so chatter from other targets or finer
        // levels cannot shift the expected positions.
        if (e.target != "hearthd" || e.level > Level::Info) continue;
        // Every kept level other than Error and Warn gets "I:", so an Info event with message
        // "Starting update" becomes "I:Starting update".
        const char* tag = e.level == Level::Error ? "E:" : e.level == Level::Warn ? "W:" : "I:";
        out.push_back(tag + e.message);
    }
    return out;
}

// Expected lines match exactly, or, written "~T:text", when they have the level tag T: and
// contain text.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& expected,
                  const std::string& name) {
    // A count mismatch fails at once. Otherwise the loop stops at the first line that differs,
    // because it tests `same` before each step.
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) {
        const auto& e = expected[i];
        // For "~W:Failed to copy", substr(1, 2) is "W:" and must start the logged line, while
        // substr(3), "Failed to copy", may appear anywhere in it. This lets OS error texts and
        // podman output vary at the end.
        same = e.starts_with("~") ? got[i].starts_with(e.substr(1, 2)) &&
                                        got[i].find(e.substr(3)) != std::string::npos
                                  : got[i] == e;
    }
    // Both whole lists are printed on failure, so a single extra or missing line is visible in
    // context.
    EXPECT_TRUE(same) << name << "\n got: " << ::testing::PrintToString(got)
                      << "\n expected: " << ::testing::PrintToString(expected);
}

// The ids of the answers written, each checked to be the empty object.
std::vector<std::string> answered_ids(const hearth::test::MemoryWsTransport& t) {
    // Every answer must have an empty JSON object as its body, and its id is read from the header.
    // `at("id")` throws if a header has no id, which fails the test.
    std::vector<std::string> ids;
    for (const auto& m : t.written()) {
        EXPECT_EQ(json::serialize(*m.body.as_json()), "{}");
        ids.emplace_back(m.header.as_json()->as_object().at("id").as_string());
    }
    return ids;
}

// Refused before any work: not a text on every kind; a path longer than any path can be on
// the kinds that copy the installer (the device path does not use it).
TEST(FirmwareUpdateTest, BodiesRefusedBeforeAnyWork) {
    // Refusals that do not depend on the app kind are checked on all three kinds.
    const std::vector<AppKind> all = {AppKind::Hearthserver, AppKind::RosterSyncService,
                                      AppKind::VigilServer};
    // JSON and binary bodies both produce this exact line, so the handler only accepts a string
    // payload.
    const std::string not_text = "E:HubWs firmwareUpdate body not string, skipping msg";
    struct Case {
        Payload body;
        std::vector<AppKind> kinds;
        std::string error;
    };
    // The third case builds "/" plus 4095 bytes, 4096 in all, which the message reports.
    // VigilServer is left out because the device path never reads the path.
    const Case cases[] = {
        {Payload::json(json::parse(R"({"path":"/x"})")), all, not_text},
        {Payload::binary({0x2f, 0x78, 0xff}), all, not_text},
        {Payload::string("/" + std::string(4095, 'p')),
         {AppKind::Hearthserver, AppKind::RosterSyncService},
         "E:HubWs firmwareUpdate path of 4096 bytes is too long, skipping msg"},
    };
    // Each case and kind gets a fresh log capture, io_context and connection, so no lines or
    // answers carry over between runs.
    for (const auto& c : cases) {
        for (AppKind kind : c.kinds) {
            hearth::log::CaptureForTest logs;
            asio::io_context io;
            auto mc = hearth::test::start_memory_connection(io.get_executor());
            // The 20 ms pause after the handler returns gives any late answer time to be written,
            // so the emptiness check below would catch it.
            ASSERT_TRUE(hearth::test::run_until_done(io, [&]() -> asio::awaitable<void> {
                co_await handle_firmware_update_with(
                    mc.conn, "f", "firmwareUpdate", c.body,
                    firmware_settings(hearth::common::build_app_paths(kind)));
                co_await hearth::test::pause(20ms);
            }));
            // Exactly two lines are expected. Anything logged after the refusal, such as a copy or
            // stat, fails the case.
            expect_lines(hearthd_lines(logs), {"I:Starting firmware update", c.error},
                         std::string(hearth::common::to_string(kind)));
            // A refused body is never answered.
            EXPECT_TRUE(mc.transport->written().empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Device path

class DevicePathTest : public ::testing::Test {
  protected:
    // Each test starts with a firmware image named fwupdate.bin and an empty link folder. Some
    // rounds remove the image or point the link folder elsewhere.
    DevicePathTest() {
        fs::create_directories(dir_ / "firmware");
        fs::create_directories(dir_ / "link");
        hearth::test::write_file(dir_ / "firmware" / "fwupdate.bin", "image");
    }

    // The script appends its arguments, "$*", as one line to "<p>.calls" on every run. It prints
    // O1 and O2 on stdout and E1 and E2 on stderr, then exits with `code`. Because the calls file
    // is appended, runs within one test accumulate there.
    fs::path script(int code) {
        const fs::path p = dir_ / "fwupdate";
        hearth::test::write_file(
            p, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{0}.calls'\n"
                           "printf 'O1\\nO2\\n'\nprintf 'E1\\nE2\\n' >&2\nexit {1}\n",
                           p.string(), code));
        ::chmod(p.c_str(), 0755);
        return p;
    }

    // VigilServer's defaults, with the firmware folder, link folder and fwupdate program
    // redirected into the test's temporary folder.
    FirmwareSettings settings(const fs::path& fwupdate) const {
        auto s = firmware_settings(hearth::common::build_app_paths(AppKind::VigilServer));
        s.firmware_dir = (dir_ / "firmware").string();
        s.link_dir = (dir_ / "link").string();
        s.fwupdate_program = fwupdate.string();
        return s;
    }

    // Runs the update and gives the log lines; the answers are in answered(), the events in
    // events_.
    std::vector<std::string> update(const FirmwareSettings& s) {
        // Logs are captured only for the duration of this update, so each call returns just its
        // own lines, while the transport keeps every answer of the test.
        hearth::log::CaptureForTest logs;
        EXPECT_TRUE(hearth::test::run_until_done(io_, [&]() -> asio::awaitable<void> {
            co_await handle_firmware_update_with(mc_.conn, "fw1", "firmwareUpdate",
                                                 Payload::string("/ignored/by/devices"), s);
            // The handler is awaited first, and the answer may be written afterwards, so the test
            // polls the transport until something has been written.
            const bool sent = co_await hearth::test::eventually(
                [&] { return !mc_.transport->written().empty(); });
            EXPECT_TRUE(sent) << "no answer";
        }));
        // The raw events are kept so a test can format one as a log-file line.
        events_ = logs.events();
        return hearthd_lines(logs);
    }

    // This returns the ids of every answer written on mc_ so far, across all updates of the test.
    std::vector<std::string> answered() const { return answered_ids(*mc_.transport); }
    std::string fwupdate_calls() const {
        // The script writes this file next to itself, one line per run, and tests compare it with
        // "-mu\n" once per expected run.
        return hearth::test::read_file(dir_.path().string() + "/fwupdate.calls");
    }

    hearth::test::TempDir dir_;
    asio::io_context io_;
    // mc_ must be declared after io_, because its initializer takes io_'s executor.
    hearth::test::MemoryConnection mc_ = hearth::test::start_memory_connection(io_.get_executor());
    std::vector<hearth::log::Event> events_;
};

// One successful run logs three lines, points the link at the image, runs fwupdate once with
// "-mu", and answers the request's id.
TEST_F(DevicePathTest, LinksTheFirmwareRunsFwupdateAndAnswers) {
    // An older link pointing elsewhere is replaced.
    fs::create_symlink("/nonexistent/old.bin", dir_ / "link" / "fwupdate.bin");
    const auto lines = update(settings(script(0)));
    expect_lines(
        lines,
        {"I:Starting firmware update", "I:Starting update", "I:fwupdate completed successfully"},
        "success");
    // The link holds the image's full path, not a path relative to the link folder.
    EXPECT_EQ(fs::read_symlink(dir_ / "link" / "fwupdate.bin"), dir_ / "firmware" / "fwupdate.bin");
    // "$*" recorded exactly "-mu", so fwupdate gets that single argument and nothing from the
    // request.
    EXPECT_EQ(fwupdate_calls(), "-mu\n");
    EXPECT_EQ(answered(), std::vector<std::string>{"fw1"});
}

// The four rounds share one fixture and run in this order: the image is removed only in the last
// round, which would otherwise turn every round into the missing-firmware case.
TEST_F(DevicePathTest, EveryFailureIsStillAnswered) {
    {
        SCOPED_TRACE("fwupdate fails");
        // On a non-zero exit, the error line carries both streams in full, stdout first, each
        // under its own heading.
        expect_lines(update(settings(script(2))),
                     {"I:Starting firmware update", "I:Starting update",
                      "E:fwupdate failed:\n stdout:\nO1\nO2\n stderr:\nE1\nE2\n"},
                     "fails");
        // At this point the calls file holds exactly one run.
        EXPECT_EQ(fwupdate_calls(), "-mu\n");
    }
    {
        SCOPED_TRACE("fwupdate missing");
        // The program path does not exist, so the link is made and "Starting update" is logged
        // before the exec fails with ENOENT.
        expect_lines(update(settings(dir_ / "absent")),
                     {"I:Starting firmware update", "I:Starting update",
                      "E:Failed to execute fwupdate: No such file or directory (os error 2)"},
                     "missing program");
    }
    {
        // The link is made before "Starting update" is logged, so a failure here ends the update
        // with no further line and without running fwupdate.
        SCOPED_TRACE("link folder missing");
        auto s = settings(script(0));
        s.link_dir = (dir_ / "nowhere").string();
        // The "~" form matches the prefix and ignores the OS error text that follows.
        expect_lines(update(s),
                     {"I:Starting firmware update",
                      fmt::format("~E:Failed to create {}/fwupdate.bin symlink: ", s.link_dir)},
                     "link");
    }
    {
        // The image is checked first, before the link or fwupdate, so only the start line precedes
        // the error.
        SCOPED_TRACE("firmware missing");
        fs::remove(dir_ / "firmware" / "fwupdate.bin");
        expect_lines(
            update(settings(script(0))),
            {"I:Starting firmware update", "E:Unable to start update fwupdate.bin missing"},
            "no firmware");
    }
    // fwupdate ran only in the first two rounds.
    EXPECT_EQ(fwupdate_calls(), "-mu\n");
    // All four rounds were answered with the same id, failures included.
    EXPECT_EQ(answered(), std::vector<std::string>(4, "fw1"));
}

// A flasher says why it failed after pages of progress: the line keeps the reason, within the
// line's bound.
TEST_F(DevicePathTest, FwupdateFailureAfterPagesOfProgressKeepsItsReasonInTheLine) {
    // The script prints 8000 progress lines of about 26 bytes on stdout, then the actual reason on
    // stderr, and exits with 2.
    const fs::path p = dir_ / "fwupdate";
    hearth::test::write_file(p,
                             "#!/bin/sh\n"
                             "i=0; while [ $i -lt 8000 ]; do echo \"writing block $i of 8000\"; "
                             "i=$((i+1)); done\n"
                             "echo 'E: flash failed: image signature does not match' >&2\n"
                             "exit 2\n");
    ::chmod(p.c_str(), 0755);
    // Only the events and the answer are checked here, not the returned lines.
    update(settings(p));
    EXPECT_EQ(answered(), std::vector<std::string>{"fw1"});
    // The failure event is found by its message prefix among all captured events.
    const auto failed = std::find_if(events_.begin(), events_.end(), [](const auto& e) {
        return e.message.starts_with("fwupdate failed:");
    });
    ASSERT_NE(failed, events_.end());
    // The event is formatted as it would appear in the log file, with "TS" in place of a
    // timestamp.
    const std::string line = hearth::common::format_file_line("TS", *failed);
    // The formatted line may exceed LOG_LINE_MAX_BYTES by at most 10 bytes.
    EXPECT_LE(line.size(), hearth::common::LOG_LINE_MAX_BYTES + 10);
    // Both the first progress line and the stderr reason at the very end must survive, so any
    // shortening has to drop text from the middle of the output.
    EXPECT_TRUE(line.starts_with("TS ERROR fwupdate failed:\n stdout:\nwriting block 0 of 8000\n"))
        << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(
        "writing block 7999 of 8000\n stderr:\nE: flash failed: image signature does not match\n"))
        << line.substr(line.size() - 200);
}

// ---------------------------------------------------------------------------------------------
// Installer path

const std::string P = "/data/firmware/next.bin";
// In the container of the cases that have one: a folder, and another installer.
const std::string FOLDER_P = "/data/firmware/folder";
// A second 500-byte file in the test container, used as the real installer after a rejected one.
const std::string GOOD_P = "/data/firmware/good.bin";
// In the cases shown here, the first temporary folder is tried before VAR_H. Both names end in the
// app's installer_file_name.
const std::string TMP_H = "/tmp/next-hearth-installer";
const std::string VAR_H = "/var/tmp/next-hearth-installer";
// The hearthserver container's name, as it appears in podman arguments.
const std::string S = "hearthserver";
const std::string START = "I:Starting firmware update";
// The copy line for P into /tmp, which most failing cases log right after START.
const std::string COPYING = "I:Copying " + P + " from container to " + TMP_H;

// The lines of a run that hands the installer at `dest` to the updater; `shown` is the
// container's path as the log shows it.
// The lines of an update handed to the updater; `warnings` come before the copy.
std::vector<std::string> done_lines(const std::string& shown, const std::string& dest,
                                    const std::vector<std::string>& warnings = {}) {
    // Warnings come between START and the copy because folder selection happens before any copy
    // starts.
    std::vector<std::string> lines = {START};
    lines.insert(lines.end(), warnings.begin(), warnings.end());
    // A completed run always ends with these four lines in this order: copy, removal inside the
    // container, handing info to the updater, and the updater's completion.
    lines.insert(lines.end(),
                 {"I:Copying " + shown + " from container to " + dest,
                  "I:Removing " + shown + " inside container", "I:Sending info to updater",
                  "I:Sending update command to updater completed"});
    return lines;
}

// expect_lines compares this text byte for byte, so it must match the logged message exactly as
// written.
const std::string NO_FOLDER =
    "E:Failed to copy fw to host: Filed to find any tmp location with sufficient free space";
// The WARN for a folder that a folder owned by the service user leads to.
std::string not_used(const std::string& folder, const std::string& owned) {
    // The message names both the folder that was skipped and the folder owned by the service user.
    // These can differ, as with a home tmp folder below a home owned by that user.
    return fmt::format(
        "W:Folder '{}' is not used for the installer: '{}' is owned by uid {}, not by root, and "
        "that user could rename it and lead the updater to another file",
        folder, owned, SERVICE_UID);
}
// In the default case the home tmp folder belongs to root and its parent to the service user, so
// the home tmp folder is skipped with this warning even when it has room.
const std::string HOME_NOT_USED = not_used("/home/hearthserver/tmp", "/home/hearthserver");

Args stat_args(const std::string& app, const std::string& path) {
    // "%f %s" makes stat print the raw mode in hex and then the size. The "--" keeps a path such
    // as "-rf" an operand.
    return {"exec", app, "stat", "-c%f %s", "--", path};
}
// What stat says first of a regular file (mode 0100644, in hexadecimal); its size follows.
const std::string A_FILE = "81a4 ";
Args cp_args(const std::string& app, const std::string& path, const std::string& host) {
    // podman cp copies from "container:path" to the host path.
    return {"cp", app + ":" + path, host};
}
Args rm_args(const std::string& app, const std::string& path) {
    // This is the removal run inside the container once the host copy has been checked.
    return {"exec", app, "rm", "--", path};
}

// Answers for the fake podman: an exit code, optionally with stdout or stderr text.
FakeAnswer ok() {
    return FakeAnswer::exit(0);
}
FakeAnswer says(std::string out) {
    return FakeAnswer::exit(0).with_out(std::move(out));
}
FakeAnswer fails(int code, std::string err) {
    return FakeAnswer::exit(code).with_err(std::move(err));
}

// The fields up to copy_limit describe the setup, and the fields from calls on are the
// expectations. Designated initializers must name them in this declaration order.
struct InstallerCase {
    // The case's name, shown in traces and in failure messages.
    std::string name;
    AppKind kind = AppKind::Hearthserver;
    std::string path = P;
    // Each rule pairs an argument prefix with answers for the calls it matches, in order. {"cp"}
    // matches every copy. In "every copy fails", one answer serves both copies.
    std::vector<std::pair<Args, std::vector<FakeAnswer>>> rules = {};
    // Free bytes per folder; a folder left out is asked with statvfs.
    std::map<std::string, std::uint64_t> space = {{"/tmp", 2'000'000'000},
                                                  {"/var/tmp", 2'000'000'000},
                                                  {"/home/hearthserver/tmp", 2'000'000'000}};
    // When false, the folder is not created, so its free space comes from statvfs and fails with
    // ENOENT.
    bool home_tmp = true;  // whether /home/hearthserver/tmp exists
    // Folders (namespace paths) that the service user owns. Its home folder is, as on a real
    // host; the home tmp folder below it is root's, so only the folder above can make it
    // unsafe.
    std::vector<std::string> service_owned = {"/home/hearthserver"};
    // When false, the test passwd has no service user, and podman cannot be set up; the update
    // aborts before any podman call.
    bool service_user = true;  // in /etc/passwd
    bool updater = true;       // a test updater listens at /tmp/updater.sock
    // Another user puts a file of the right size at /tmp's installer name while the size is
    // read, after the stale installers are gone and before the copy (stat answers waiting
    // for /tmp/planted).
    bool plant_in_tmp = false;
    // The container's file system is a test tree (FakePodman::with_container) in which P and
    // GOOD_P are files of 500 bytes and FOLDER_P a folder with a tree below it (see
    // make_folder_tree); stat and cp without a rule work on it.
    bool container = false;
    // The container puts the folder FOLDER_P at P once the first copy has started, before it
    // reads anything (the first cp answers waiting for /tmp/swapped).
    bool becomes_folder = false;
    // The further updates run on the same connection and settings after the first one, so anything
    // left at the installer's name by the first one is seen by the next.
    std::vector<std::string> then = {};  // paths of further updates, one after another
    // Copies of folders left folders at the installer's name in every temporary folder, the
    // service user's, and hearthd's start-up clean-up runs before the update.
    bool leftover_folders = false;
    bool log_file = false;  // log to /tmp/logs/hearthd-test.log; its text is in the report
    // stat and rm share exec_limit, so one limit covers both steps.
    std::chrono::milliseconds exec_limit = FIRMWARE_EXEC_LIMIT;  // stat and rm
    std::chrono::milliseconds copy_limit = FIRMWARE_COPY_LIMIT;  // cp

    // The exact list of podman calls, compared in full in order, so an extra call fails the case.
    std::vector<Args> calls = {};
    std::vector<std::string> lines = {};
    // When true, exactly one answer with id "fw" is expected; otherwise none.
    bool answered = false;
    // The messages the test updater must have received, in order.
    std::vector<std::string> updater_got = {};
    // Every entry must also be root's regular file with mode 0644 and a single link.
    std::vector<std::string> left = {};  // installer files present afterwards (namespace paths)
};

// A folder at `at` as a copy of a folder out of a container may leave it: a file, a folder
// below with a file, and a link to /tmp that nothing may follow. Readable by anyone.
void make_folder_tree(const fs::path& at) {
    // The payload is 500 bytes, the same size as P, so a size check alone cannot tell the folder's
    // copy from the file's.
    fs::create_directories(at / "sub");
    hearth::test::write_file(at / "payload", std::string(500, 'f'));
    hearth::test::write_file(at / "sub" / "inner", "inner");
    // The link points at /tmp, where the root-only file lives. Any clean-up that followed it would
    // reach that file, and the root_only check would catch it.
    fs::create_directory_symlink("/tmp", at / "escape");
    // Both folders get 0755 so other users can read them.
    for (const auto& d : {at, at / "sub"}) ::chmod(d.c_str(), 0755);
}

class InstallerPathTest : public ::testing::Test {
  protected:
    // Mounting over /tmp, /var/tmp and /home needs root and a private mount namespace; without
    // them the whole fixture is skipped.
    void SetUp() override {
        if (!hearth::test::mount_namespace_available())
            GTEST_SKIP() << "needs root and private mount namespaces";
    }

    // Runs the case and checks it; gives the report for further checks.
    json::object check(const InstallerCase& c) {
        // Each case builds its own folders, fake podman and namespace, so cases in one test do not
        // share files.
        SCOPED_TRACE(c.name);
        hearth::test::TempDir dir;
        // The test's tmp, var-tmp and home folders are mounted over /tmp, /var/tmp and /home
        // below. var-tmp and the home tmp folder get the sticky, world-writable mode 01777.
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "var-tmp");
        ::chmod((dir / "var-tmp").c_str(), 01777);
        fs::create_directories(dir / "home" / "hearthserver");
        if (c.home_tmp) {
            fs::create_directories(dir / "home" / "hearthserver" / "tmp");
            ::chmod((dir / "home" / "hearthserver" / "tmp").c_str(), 01777);
        }
        // The test passwd is mounted over /etc/passwd, so the service user's uid and gid, both
        // SERVICE_UID, come from here.
        hearth::test::write_file(
            dir / "passwd",
            hearth::test::test_passwd(
                {.service_user = c.service_user, .uid = SERVICE_UID, .gid = SERVICE_UID}));
        // The fake keeps its files under the test's tmp folder, which appears as /tmp/fake-podman
        // inside the namespace; the swapper reads its call log there.
        FakePodman fake = FakePodman::for_tmp_root(dir / "tmp");
        // Each rule is registered under its prefix, with its answers in order.
        for (const auto& [prefix, answers] : c.rules) fake.on(prefix, answers);
        // The test folder that the namespace shows at `ns`.
        const auto host_dir = [&](const std::string& ns) -> fs::path {
            if (ns == "/tmp") return dir / "tmp";
            if (ns == "/var/tmp") return dir / "var-tmp";
            return dir / fs::path(ns).relative_path();
        };
        // The chown is checked so that a case cannot silently run with root-owned folders.
        for (const auto& d : c.service_owned)
            EXPECT_EQ(::chown(host_dir(d).c_str(), SERVICE_UID, SERVICE_UID), 0) << d;

        // Installers of an earlier update, in every folder.
        const auto paths = hearth::common::build_app_paths(c.kind);
        // Every temporary folder of the app that exists gets an older installer at the installer's
        // name, so each run has to deal with a name already taken. The home tmp folder is skipped
        // when home_tmp is false.
        for (const auto& d : paths.temp_dirs) {
            if (!fs::exists(host_dir(d))) continue;
            const fs::path stale = host_dir(d) / paths.installer_file_name;
            // By default the older installer is a plain file containing "stale".
            if (!c.leftover_folders) {
                hearth::test::write_file(stale, "stale");
                continue;
            }
            // The top folder is the service user's; below it podman gives the container's
            // mapped owners.
            make_folder_tree(stale);
            EXPECT_EQ(::lchown(stale.c_str(), SERVICE_UID, SERVICE_UID), 0);
            EXPECT_EQ(::lchown((stale / "sub").c_str(), 100999, 100999), 0);
            ::chmod((stale / "sub").c_str(), 0700);
        }
        if (c.container) {
            // The container root holds P and GOOD_P as 500-byte files and FOLDER_P as a tree. stat
            // and cp calls without a rule operate on this tree.
            const fs::path ctr = fake.with_container({"/data/firmware"}).container_root();
            for (const auto& file : {P, GOOD_P})
                hearth::test::write_file(ctr / fs::path(file).relative_path(),
                                         std::string(500, 'i'));
            make_folder_tree(ctr / fs::path(FOLDER_P).relative_path());
        }

        // The fake podman program and the test passwd replace the system ones, and the three test
        // folders replace the host's temporary folders, only inside the namespace.
        const std::vector<hearth::test::Bind> binds = {
            {FakePodman::program(), "/usr/bin/podman", true},
            {dir / "passwd", "/etc/passwd", true},
            {dir / "var-tmp", "/var/tmp"},
            {dir / "home", "/home"},
            {dir / "tmp", "/tmp"},
        };
        // A file only root may read or write: nothing may hand it over, change or remove it.
        hearth::test::write_file(dir / "tmp" / "root-only", "secret");
        ::chmod((dir / "tmp" / "root-only").c_str(), 0600);

        // The lambda runs in another process, the namespace, so everything it learns is returned
        // as one JSON string, and the parent checks that text.
        const auto run = hearth::test::run_in_mount_namespace(binds, [&]() -> std::string {
            std::optional<hearth::common::WriterGuard> log_guard;
            // With log_file set, logging also goes to a file under /tmp/logs, whose text is added
            // to the report for OutsideTextCannotForgeLogLines.
            if (c.log_file) {
                hearth::common::TracingOptions o;
                o.logs_dir = "/tmp/logs";
                o.name = "hearthd-test";
                o.colour = false;
                auto guard = hearth::common::init_tracing_with(o);
                if (!guard) return "no logging: " + guard.error().what();
                log_guard.emplace(std::move(*guard));
            }
            // The installer's names that something is at now, and what is there.
            const auto installers_left = [&](json::array& left, json::array& state) {
                for (const auto& d : paths.temp_dirs) {
                    const std::string f = d + "/" + paths.installer_file_name;
                    struct stat st {};
                    if (::lstat(f.c_str(), &st) != 0) continue;
                    left.emplace_back(f);
                    state.emplace_back(
                        fmt::format("{} {} {:o} links:{}", f, st.st_uid, st.st_mode, st.st_nlink));
                }
            };
            json::object report;
            // This happens before the capture and the update, so the clean-up's own lines are not
            // among the expected ones.
            if (c.leftover_folders) {
                hearth::common::remove_stale_installers();
                json::array left, state;
                installers_left(left, state);
                report["left_at_start_up"] = std::move(state);
            }
            hearth::log::CaptureForTest logs;
            std::thread swapper;
            if (c.becomes_folder) {
                // The swapper polls the fake's call log for up to 3000 × 10 ms, about 30 s, until
                // a cp call appears, then replaces P with FOLDER_P in the container. Creating
                // /tmp/swapped releases the waiting cp answer, so stat saw a file and the copy
                // reads the folder.
                swapper = std::thread([] {
                    // The fake records the copy before it waits for /tmp/swapped.
                    for (int i = 0;
                         i < 3000 && hearth::test::read_file("/tmp/fake-podman/calls.jsonl")
                                             .find(R"("args":["cp")") == std::string::npos;
                         ++i)
                        std::this_thread::sleep_for(10ms);
                    const std::string ctr = "/tmp/fake-podman/container";
                    fs::remove(ctr + P);
                    fs::rename(ctr + FOLDER_P, ctr + P);
                    hearth::test::write_file("/tmp/swapped", "");
                });
            }
            std::thread planter;
            if (c.plant_in_tmp) {
                // The planter waits up to about 30 s until the older installer in /tmp is gone,
                // then writes 500 bytes there as OTHER_UID with mode 0666. Creating /tmp/planted
                // releases stat's answer, and the cp that follows writes nothing, so the planted
                // file is what gets checked.
                planter = std::thread([] {
                    const std::string name = "/tmp/next-hearth-installer";
                    for (int i = 0; i < 3000 && fs::exists(name); ++i)
                        std::this_thread::sleep_for(10ms);
                    hearth::test::write_file(name, std::string(500, 'p'));
                    ::chown(name.c_str(), OTHER_UID, OTHER_UID);
                    ::chmod(name.c_str(), 0666);
                    hearth::test::write_file("/tmp/planted", "");
                });
            }
            // Without an updater, the socket path stays absent, and the connection fails with
            // ENOENT.
            std::optional<hearth::test::TestUpdater> updater;
            if (c.updater)
                updater.emplace("/tmp/updater.sock", hearth::test::TestUpdater::Behaviour());
            auto s = firmware_settings(paths);
            s.updater_socket = "/tmp/updater.sock";
            s.exec_limit = c.exec_limit;
            s.copy_limit = c.copy_limit;
            // Free space comes from the case's map; a folder not in the map is measured with
            // statvfs, which is how a missing home tmp folder produces its ENOENT warning.
            s.free_space =
                [space = c.space](const std::string& d) -> std::expected<std::uint64_t, int> {
                if (auto it = space.find(d); it != space.end()) return it->second;
                return statvfs_free_space(d);
            };
            asio::io_context io;
            auto mc = hearth::test::start_memory_connection(io.get_executor());
            // The updates run one after another on one io_context, so a later update begins only
            // after the earlier one returns.
            const bool done = hearth::test::run_until_done(io, [&]() -> asio::awaitable<void> {
                co_await handle_firmware_update_with(mc.conn, "fw", "firmwareUpdate",
                                                     Payload::string(c.path), s);
                for (const auto& path : c.then)
                    co_await handle_firmware_update_with(mc.conn, "fw", "firmwareUpdate",
                                                         Payload::string(path), s);
                // Time for the detached responder, if one was started.
                co_await hearth::test::pause(50ms);
            });
            // Both helper threads are joined before anything is read, so they cannot change files
            // during the checks.
            if (planter.joinable()) planter.join();
            if (swapper.joinable()) swapper.join();
            report["done"] = done;
            report["lines"] = json::value_from(hearthd_lines(logs));
            report["answers"] = json::value_from(answered_ids(*mc.transport));
            if (updater) {
                // When a message is expected, the wait is up to 5 s; otherwise only 100 ms, long
                // enough to catch an unexpected one.
                updater->wait_for(1, c.updater_got.empty() ? 100ms : 5000ms);
                report["updater"] = json::value_from(updater->received());
            } else {
                report["updater"] = json::array();
            }
            // The left list and left_state are collected after the run, once all installer names
            // have settled.
            json::array left;
            json::array left_state;
            installers_left(left, left_state);
            report["left"] = std::move(left);
            report["left_state"] = std::move(left_state);
            // The root-only file's owner, mode and text show whether any step changed, moved or
            // handed it over.
            struct stat secret {};
            ::lstat("/tmp/root-only", &secret);
            report["root_only"] = fmt::format("{} {:o} {}", secret.st_uid, secret.st_mode,
                                              hearth::test::read_file("/tmp/root-only"));
            // The log file is read only after the guard is released.
            if (log_guard) {
                log_guard->release();
                report["log"] = hearth::test::read_file("/tmp/logs/hearthd-test.log");
            }
            return json::serialize(report);
        });
        // The namespace process must exit with status 0; otherwise its report text is printed.
        EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.report;
        json::object r;
        // A report that is not JSON fails the case and returns an empty object, and callers that
        // need a field then fail on it.
        try {
            r = json::parse(run.report).as_object();
        } catch (const std::exception&) {
            ADD_FAILURE() << "no report: " << run.report;
            return {};
        }
        // Every case must finish within run_until_done, including the cases where a command hangs.
        EXPECT_TRUE(r.at("done").as_bool());
        expect_lines(json::value_to<std::vector<std::string>>(r.at("lines")), c.lines, c.name);
        EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("answers")),
                  c.answered ? std::vector<std::string>{"fw"} : std::vector<std::string>{});
        EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("updater")), c.updater_got);
        EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("left")), c.left);
        // An installer that stays is the checked copy, taken over: root's, 0644, one name.
        std::vector<std::string> taken_over;
        // A checked copy that stays must be root's regular file with mode 0644 and one link, so
        // the expected state is built from c.left.
        for (const auto& f : c.left) taken_over.push_back(f + " 0 100644 links:1");
        EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("left_state")), taken_over);
        EXPECT_EQ(json::value_to<std::string>(r.at("root_only")), "0 100600 secret");
        // The start-up clean-up must have left nothing at any installer name, folder trees
        // included.
        if (c.leftover_folders) {
            EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("left_at_start_up")),
                      std::vector<std::string>{})
                << "after the start-up clean-up";
        }
        // The fake's recorded calls, read from the parent, must equal the expected list exactly.
        EXPECT_EQ(fake.call_args(), c.calls);
        return r;
    }
};

TEST_F(InstallerPathTest, CopiesChecksRemovesAnswersAndHandsOver) {
    // The copy writes 500 bytes at TMP_H, matching the size stat reports.
    const FakeAnswer copy500 = ok().writing(TMP_H, 500);
    // Every case here hands the copy to the updater, is answered, and leaves exactly the chosen
    // copy behind.
    InstallerCase cases[] = {
        {.name = "installs through /tmp with exactly the room it needs",
         .rules = {{stat_args(S, P), {says(A_FILE + "500\n")}}, {{"cp"}, {copy500}}},
         .space = {{"/tmp", 500 + M}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), rm_args(S, P)},
         .lines = done_lines(P, TMP_H),
         .answered = true,
         .updater_got = {"update:" + TMP_H + "\n"},
         .left = {TMP_H}},
        {.name = "a path that looks like an option stays an operand",
         .path = "-rf",
         .rules = {{stat_args(S, "-rf"), {says(" " + A_FILE + "500 ")}}, {{"cp"}, {copy500}}},
         .calls = {stat_args(S, "-rf"), cp_args(S, "-rf", TMP_H), rm_args(S, "-rf")},
         .lines = done_lines("-rf", TMP_H),
         .answered = true,
         .updater_got = {"update:" + TMP_H + "\n"},
         .left = {TMP_H}},
        {.name = "roster-sync-service names its own container",
         .kind = AppKind::RosterSyncService,
         .rules = {{{"exec"}, {says(A_FILE + "500")}}, {{"cp"}, {copy500}}},
         .calls = {stat_args("roster-sync-service", P), cp_args("roster-sync-service", P, TMP_H),
                   rm_args("roster-sync-service", P)},
         .lines = done_lines(P, TMP_H),
         .answered = true,
         .updater_got = {"update:" + TMP_H + "\n"},
         .left = {TMP_H}},
        {.name = "one byte short in /tmp: /var/tmp",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {ok().writing(VAR_H, 500)}}},
         .space = {{"/tmp", 499 + M}, {"/var/tmp", 500 + M}},
         .calls = {stat_args(S, P), cp_args(S, P, VAR_H), rm_args(S, P)},
         .lines = done_lines(P, VAR_H, {"W:Folder '/tmp' has no sufficient free space"}),
         .answered = true,
         .updater_got = {"update:" + VAR_H + "\n"},
         .left = {VAR_H}},
        {.name = "a failed copy leaves nothing behind and the next folder is tried",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"},
                    {fails(125, "Error: copy broke\n").writing(TMP_H, 100),
                     ok().writing(VAR_H, 500)}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), cp_args(S, P, VAR_H), rm_args(S, P)},
         .lines = {START, "I:Copying " + P + " from container to " + TMP_H,
                   "~W:Failed to copy fw from hearthserver:" + P + " to " + TMP_H,
                   "I:Copying " + P + " from container to " + VAR_H,
                   "I:Removing " + P + " inside container", "I:Sending info to updater",
                   "I:Sending update command to updater completed"},
         .answered = true,
         .updater_got = {"update:" + VAR_H + "\n"},
         .left = {VAR_H}},
        {.name = "updater absent: answered all the same",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {copy500}}},
         .updater = false,
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), rm_args(S, P)},
         .lines = {START, "I:Copying " + P + " from container to " + TMP_H,
                   "I:Removing " + P + " inside container", "I:Sending info to updater",
                   "E:Failed to connect to: /tmp/updater.sock: No such file or directory (os "
                   "error 2)"},
         .answered = true,
         .left = {TMP_H}},
    };
    // The cases run in order, each in its own namespace.
    for (const auto& c : cases) check(c);
}

TEST_F(InstallerPathTest, FailuresAreNotAnsweredAndNeverReachTheUpdater) {
    // None of these cases is answered or reaches the updater. Each stops at the first failing
    // step, and the later podman calls are absent from `calls`.
    InstallerCase cases[] = {
        {.name = "stat fails",
         .rules = {{stat_args(S, P),
                    {fails(1, "stat: cannot statx: No such file or directory\n")}}},
         .calls = {stat_args(S, P)},
         .lines = {START,
                   "E:Abort update, failed to get firmware size: stat: cannot statx: No "
                   "such file or directory\\n"}},
        {.name = "stat prints no number",
         .rules = {{stat_args(S, P), {says(A_FILE + "five hundred\n")}}},
         .calls = {stat_args(S, P)},
         .lines = {START,
                   "E:Abort update, failed to get firmware size: invalid digit found in "
                   "string"}},
        {.name = "podman cannot be built",
         .service_user = false,
         .lines = {START,
                   "~E:Abort update, failed to get firmware size: Failed to resolve "
                   "uid/gid for user 'hearthserver'"}},
        {.name = "no room anywhere and no home tmp folder",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}},
         .space = {{"/tmp", 10}, {"/var/tmp", 499 + M}},
         .home_tmp = false,
         .calls = {stat_args(S, P)},
         .lines = {START, "W:Folder '/tmp' has no sufficient free space",
                   "W:Folder '/var/tmp' has no sufficient free space",
                   "W:Failed to statvfs for folder '/home/hearthserver/tmp': ENOENT: No such file "
                   "or directory",
                   "E:Failed to copy fw to host: Filed to find any tmp location with sufficient "
                   "free space"}},
        {.name = "a size near the top of the range fits nowhere",
         .rules = {{stat_args(S, P), {says(A_FILE + "18446744073709551615")}}},
         .space = {{"/tmp", UINT64_MAX}, {"/var/tmp", UINT64_MAX}, {"/home/hearthserver/tmp", 0}},
         .calls = {stat_args(S, P)},
         .lines = {START, "W:Folder '/tmp' has no sufficient free space",
                   "W:Folder '/var/tmp' has no sufficient free space",
                   "W:Folder '/home/hearthserver/tmp' has no sufficient free space",
                   "E:Failed to copy fw to host: Filed to find any tmp location with sufficient "
                   "free space"}},
        {.name = "every copy fails",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"}, {fails(125, "Error: broke\n")}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), cp_args(S, P, VAR_H)},
         .lines = {START, COPYING, "~W:Failed to copy fw from",
                   "I:Copying " + P + " from container to " + VAR_H, "~W:Failed to copy fw from",
                   HOME_NOT_USED, NO_FOLDER}},
        {.name = "the copy is short: deleted",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {ok().writing(TMP_H, 499)}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Firmware size mismatch for " + TMP_H +
                       ": expected 500 bytes, got 499 bytes"}},
        {.name = "the copy is not there",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Failed to verify host file metadata for " + TMP_H +
                       ": No such file or directory (os error 2)"}},
        {.name = "removal inside the container fails: the copy stays",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"}, {ok().writing(TMP_H, 500)}},
                   {rm_args(S, P), {fails(1, "rm: cannot remove\n")}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), rm_args(S, P)},
         .lines = {START, COPYING, "I:Removing " + P + " inside container",
                   "~W:Failed to remove " + P + " inside container"},
         .left = {TMP_H}},
    };
    // The cases run in order, each in its own namespace.
    for (const auto& c : cases) check(c);
}

TEST_F(InstallerPathTest, WhatIsNotTheCopyPodmanMadeIsNeverHandedOver) {
    // In each case the fake's copy at the installer's name is not the plain file podman would
    // make. The metadata check refuses it, and the root-only file stays as it was.
    InstallerCase cases[] = {
        // The container's file is a link to the host's root-only file and the container
        // reports that file's size; podman cp copies the link as a link.
        {.name = "a link to a root-only file",
         .rules = {{stat_args(S, P), {says(A_FILE + "6")}},
                   {{"cp"}, {ok().linking(TMP_H, "/tmp/root-only")}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Failed to verify host file metadata for " + TMP_H +
                       ": Too many levels of symbolic links (os error 40)"}},
        {.name = "a file of the right size that another user put at the name",
         .rules = {{stat_args(S, P), {says(A_FILE + "500").waiting_for("/tmp/planted")}},
                   {{"cp"}, {ok()}}},
         .plant_in_tmp = true,
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   fmt::format("E:Failed to verify host file metadata for {}: owned by uid {}, "
                               "not by uid {} that podman ran as",
                               TMP_H, OTHER_UID, SERVICE_UID)}},
        {.name = "a copy with a second name",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"}, {ok().writing(TMP_H, 500).hard_linking("/tmp/second-name", TMP_H)}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Failed to verify host file metadata for " + TMP_H + ": has 2 hard links"}},
        // podman's side keeps the descriptor it wrote the copy through, and writes through it
        // once the copy is root's.
        {.name = "a copy still open for writing",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"}, {ok().writing(TMP_H, 500).keeping_writer()}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Failed to verify host file metadata for " + TMP_H +
                       ": still open for writing by another process"}},
        {.name = "a copy that is too long",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {ok().writing(TMP_H, 501)}}},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING,
                   "E:Firmware size mismatch for " + TMP_H +
                       ": expected 500 bytes, got 501 bytes"}},
    };
    // None of these cases removes P in the container or answers, since the calls end with cp.
    for (const auto& c : cases) check(c);
}

TEST_F(InstallerPathTest, NoFolderThatAnotherUserCanMoveHoldsTheCopy) {
    // The home tmp folder is refused because of who owns its parent, and /tmp because it is owned
    // by the service user itself.
    InstallerCase cases[] = {
        {.name = "the home tmp folder, below the service user's home",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}},
         .space = {{"/tmp", 10}, {"/var/tmp", 10}, {"/home/hearthserver/tmp", 500 + M}},
         .calls = {stat_args(S, P)},
         .lines = {START, "W:Folder '/tmp' has no sufficient free space",
                   "W:Folder '/var/tmp' has no sufficient free space", HOME_NOT_USED, NO_FOLDER}},
        {.name = "a /tmp of the service user's own: /var/tmp",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {ok().writing(VAR_H, 500)}}},
         .service_owned = {"/tmp", "/home/hearthserver"},
         .calls = {stat_args(S, P), cp_args(S, P, VAR_H), rm_args(S, P)},
         .lines = done_lines(P, VAR_H, {not_used("/tmp", "/tmp")}),
         .answered = true,
         .updater_got = {"update:" + VAR_H + "\n"},
         .left = {VAR_H}},
    };
    // The cases run in order, each in its own namespace.
    for (const auto& c : cases) check(c);
}

// podman cp copies a folder whole: to a name that is free it becomes that name, into a folder
// that is there it lands inside. Nothing of the kind may stay at the installer's name, where
// it would hold every later copy.
TEST_F(InstallerPathTest, AFolderNeverStaysInTheWayOfTheNextInstaller) {
    // This line shows that the host copy was checked for being a regular file before anything else
    // was done with it.
    const std::string not_a_file =
        "E:Failed to verify host file metadata for " + TMP_H + ": not a regular file";
    const auto genuine_lines = done_lines(GOOD_P, TMP_H);
    // Joins the lines of two updates that run one after the other in a case.
    const auto followed_by = [](std::vector<std::string> first,
                                const std::vector<std::string>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    // The first case is stopped by stat's mode, and the next two by the copy check. In the last,
    // the leftover folders are removed by the start-up clean-up before the update, so GOOD_P can
    // be copied to TMP_H.
    InstallerCase cases[] = {
        {.name = "a folder is refused before anything is copied",
         .path = FOLDER_P,
         .container = true,
         .calls = {stat_args(S, FOLDER_P)},
         .lines = {START, "E:Abort update, failed to get firmware size: " + FOLDER_P +
                              " is a directory, not a regular file"}},
        {.name = "a file whose copy arrives as a folder",
         .rules = {{{"cp"}, {ok().waiting_for("/tmp/swapped")}}},
         .container = true,
         .becomes_folder = true,
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H)},
         .lines = {START, COPYING, not_a_file}},
        {.name = "a genuine installer after a copy that arrived as a folder",
         .rules = {{{"cp"}, {ok().waiting_for("/tmp/swapped")}}},
         .container = true,
         .becomes_folder = true,
         .then = {GOOD_P},
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), stat_args(S, GOOD_P),
                   cp_args(S, GOOD_P, TMP_H), rm_args(S, GOOD_P)},
         .lines = followed_by({START, COPYING, not_a_file}, genuine_lines),
         .answered = true,
         .updater_got = {"update:" + TMP_H + "\n"},
         .left = {TMP_H}},
        {.name = "folders left at start-up by copies of folders",
         .path = GOOD_P,
         .container = true,
         .leftover_folders = true,
         .calls = {stat_args(S, GOOD_P), cp_args(S, GOOD_P, TMP_H), rm_args(S, GOOD_P)},
         .lines = genuine_lines,
         .answered = true,
         .updater_got = {"update:" + TMP_H + "\n"},
         .left = {TMP_H}},
    };
    // The cases run in order, each in its own namespace.
    for (const auto& c : cases) check(c);
}

TEST_F(InstallerPathTest, CommandsInTheContainerAreStoppedAtTheirTimeLimits) {
    // Answers long after any limit below; killed when its limit is up.
    const FakeAnswer hangs = ok().after_ms(60'000);
    // With a limit of 300 ms the message reads "0.3 seconds".
    const std::string timed_out = "Command timed out after 0.3 seconds";
    // The "cp" case fails in /tmp and /var/tmp. The home tmp folder is then skipped for its
    // parent's owner, so no folder remains.
    InstallerCase cases[] = {
        {.name = "stat",
         .rules = {{stat_args(S, P), {hangs}}},
         .exec_limit = 300ms,
         .calls = {stat_args(S, P)},
         .lines = {START, "E:Abort update, failed to get firmware size: " + timed_out}},
        {.name = "cp, in every folder",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}}, {{"cp"}, {hangs}}},
         .copy_limit = 300ms,
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), cp_args(S, P, VAR_H)},
         .lines = {START, COPYING, "~W:" + timed_out,
                   "I:Copying " + P + " from container to " + VAR_H, "~W:" + timed_out,
                   HOME_NOT_USED, NO_FOLDER}},
        // stat runs within the same limit, so it is longer here.
        {.name = "rm",
         .rules = {{stat_args(S, P), {says(A_FILE + "500")}},
                   {{"cp"}, {ok().writing(TMP_H, 500)}},
                   {rm_args(S, P), {hangs}}},
         .exec_limit = 1000ms,
         .calls = {stat_args(S, P), cp_args(S, P, TMP_H), rm_args(S, P)},
         .lines = {START, COPYING, "I:Removing " + P + " inside container",
                   "~W:Command timed out after 1 seconds"},
         .left = {TMP_H}},
    };
    // The cases run in order, each in its own namespace.
    for (const auto& c : cases) check(c);
}

TEST_F(InstallerPathTest, OutsideTextCannotForgeLogLines) {
    // The path carries a newline that would begin a second line with its own timestamp and level,
    // plus a raw escape byte.
    const std::string forged = "/x\n2026-01-01T00:00:00+00:00 ERROR FORGED LINE\x1b[31m";
    const std::string shown = "/x\\n2026-01-01T00:00:00+00:00 ERROR FORGED LINE\\u{1b}[31m";
    struct LogCase {
        InstallerCase run;
        // How each event that shows the outside text ends its one line in the log file.
        std::vector<std::string> events;
    };
    // The first case succeeds with the forged path, and the second fails at stat, whose error
    // output repeats it.
    LogCase cases[] = {
        {{.name = "the request's path",
          .path = forged,
          .rules = {{stat_args(S, forged), {says(A_FILE + "500")}},
                    {{"cp"}, {ok().writing(TMP_H, 500)}}},
          .log_file = true,
          .calls = {stat_args(S, forged), cp_args(S, forged, TMP_H), rm_args(S, forged)},
          .lines = done_lines(shown, TMP_H),
          .answered = true,
          .updater_got = {"update:" + TMP_H + "\n"},
          .left = {TMP_H}},
         {" INFO Copying " + shown + " from container to " + TMP_H,
          " INFO Removing " + shown + " inside container"}},
        {{.name = "stat's error output naming the path",
          .path = forged,
          .rules = {{stat_args(S, forged),
                     {fails(1, "stat: cannot statx '" + forged + "': No such file\n")}}},
          .log_file = true,
          .calls = {stat_args(S, forged)},
          .lines = {START, "E:Abort update, failed to get firmware size: stat: cannot statx '" +
                               shown + "': No such file\\n"}},
         {"ERROR Abort update, failed to get firmware size: stat: cannot statx '" + shown +
          "': No such file\\n"}},
    };
    // Each case runs through check() first, and then its log file text is examined line by line.
    for (const auto& c : cases) {
        const json::object r = check(c.run);
        ASSERT_TRUE(r.contains("log")) << c.run.name;
        const std::string log = json::value_to<std::string>(r.at("log"));
        // No raw escape byte may reach the file, whatever the event.
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << c.run.name << ": raw ESC in the log";
        std::istringstream lines(log);
        std::string line;
        std::vector<std::string> showing;  // the lines that hold the outside text
        // No line may begin with the forged text, and every line holding it must end as expected,
        // so the outside text stays inside the event that logged it.
        while (std::getline(lines, line)) {
            EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00+00:00 ERROR FORGED"))
                << c.run.name << ": forged line";
            if (line.find("FORGED LINE") != std::string::npos) showing.push_back(line);
        }
        // The number of lines that show the text must equal the number of events that show it: two
        // in the first case and one in the second.
        ASSERT_EQ(showing.size(), c.events.size()) << c.run.name << "\n" << log;
        for (std::size_t i = 0; i < showing.size(); ++i)
            EXPECT_TRUE(showing[i].ends_with(c.events[i])) << c.run.name << ": " << showing[i];
    }
}

}  // namespace
}  // namespace hearthd
