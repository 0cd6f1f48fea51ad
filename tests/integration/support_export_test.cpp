// The exportSupportData action: its steps with archive writers and a copy of our own over an
// in-memory connection, and once end to end with the real host diagnostics and the fake
// podman inside a private mount namespace.
#include "hearthd/support_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/support/support.hpp"
#include "support/fake_podman.hpp"
#include "support/memory_ws_transport.hpp"
#include "support/namespace_runner.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace hearthd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::log::Level;
using hearth::test::listing;

// Turns captured events into lines, keeping only the hearthd target and dropping levels ordered
// after Info. Error lines get "E:", and any other kept level gets "I:".
std::vector<std::string> hearthd_lines(const hearth::log::CaptureForTest& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
        if (e.target != "hearthd" || e.level > Level::Info) continue;
        out.push_back((e.level == Level::Error ? "E:" : "I:") + e.message);
    }
    return out;
}

// What the steps are told to do; each records what it was asked.
struct Plan {
    // The kind the handler runs for. VigilServer is the kind whose export also makes and copies
    // the camera archive.
    AppKind kind = AppKind::VigilServer;
    // Each fails flag makes the matching fake return an error instead of an archive or a
    // successful copy.
    bool host_fails = false;
    bool camera_fails = false;
    bool copy_host_fails = false;
    bool copy_camera_fails = false;
    // Deleting the source inside the copy fake makes the handler's own removal afterwards fail
    // with "No such file or directory".
    bool copy_removes_source = false;  // the archive is gone once copied
};

// Drives the handler with fake steps over an in-memory connection. events_ records each step in
// call order, and dir_ holds every archive made, so an empty dir_ afterwards shows the handler
// removed them all.
class SupportExportTest : public ::testing::Test {
  protected:
    // An archive in a private folder of its own under dir_, as the real writers make it.
    hearth::common::SupportFile archive(const std::string& name, fs::path& made) {
        // Each archive sits in its own private folder under dir_, and the returned SupportFile
        // carries that folder. made records the file path so the copy fake can tell host from
        // camera.
        auto dir = hearth::common::PrivateDir::create(dir_.path(), "archive-");
        EXPECT_TRUE(dir) << dir.error().what();
        made = dir->path() / name;
        hearth::test::write_file(made, "archive");
        return {std::move(*dir), made};
    }

    // Builds the fakes from a copy of plan. Each fake records itself in events_ before deciding
    // whether to fail.
    SupportExportSteps steps(const Plan& plan) {
        SupportExportSteps s;
        s.kind = plan.kind;
        s.host_archive = [this, plan]() -> hearth::Result<hearth::common::SupportFile> {
            events_.push_back("host");
            if (plan.host_fails)
                return hearth::fail(hearth::Error("Command failed").context("diagnostics broke"));
            return archive("host-support-2025-01-01T00-00-00Z.zip", host_zip_);
        };
        s.camera_archive = [this, plan]() -> hearth::Result<hearth::common::SupportFile> {
            events_.push_back("camera");
            if (plan.camera_fails)
                return hearth::fail("Camera support command failed: exit status: 1");
            return archive("camera-support-2025-01-01T00-00-00Z.tar.gz", camera_tgz_);
        };
        s.copy_into_container = [this, plan](
                                    std::string src,
                                    std::string dst) -> asio::awaitable<hearth::Result<void>> {
            // The two archives are told apart only by comparing src with the last host path made.
            const std::string which = src == host_zip_ ? "host" : "camera";
            events_.push_back("copy " + which + " to " + dst);
            if (which == "host" ? plan.copy_host_fails : plan.copy_camera_fails)
                co_return hearth::fail(
                    "Copy to container failed:\nstdout: \nstderr: no such folder");
            if (plan.copy_removes_source) fs::remove(src);
            co_return hearth::Result<void>{};
        };
        return s;
    }

    // Runs the handler to completion with request id "sup" and returns its log lines. The default
    // body asks for /data/support.
    std::vector<std::string> export_with(const Plan& plan, Payload body = Payload::json(json::parse(
                                                               R"({"baseDir":"/data/support"})"))) {
        hearth::log::CaptureForTest logs;
        EXPECT_TRUE(hearth::test::run_until_done(io_, [&]() -> asio::awaitable<void> {
            co_await handle_export_support_data_with(mc_.conn, "sup", body, steps(plan));
        }));
        return hearthd_lines(logs);
    }

    // Every answer written on the connection must carry the request id "sup".
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& m : mc_.transport->written()) {
            EXPECT_EQ(m.header.as_json()->as_object().at("id"), json::value("sup"));
            out.push_back(json::serialize(*m.body.as_json()));
        }
        return out;
    }

    hearth::test::TempDir dir_;
    fs::path host_zip_, camera_tgz_;  // where the last archives were made
    asio::io_context io_;
    // All export_with calls in a test write to this one transport, so answers() accumulates across
    // them.
    hearth::test::MemoryConnection mc_ = hearth::test::start_memory_connection(io_.get_executor());
    std::vector<std::string> events_;
};

// Info lines the handler logs at the start, before the camera step, and before answering.
const std::string START = "I:Starting support file generation";
const std::string CAMERA = "I:Collecting camera system support info...";
const std::string SENDING = "I:Sending support file response...";

// Kinds other than VigilServer make and copy only the host archive, and the extra body key is
// ignored. Each run answers 202, so two runs give two answers.
TEST_F(SupportExportTest, OtherKindsDeliverTheHostArchiveOnly) {
    for (AppKind kind : {AppKind::Hearthserver, AppKind::RosterSyncService}) {
        events_.clear();
        Plan plan;
        plan.kind = kind;
        EXPECT_EQ(export_with(plan, Payload::json(json::parse(R"({"x":1,"baseDir":"/tmp"})"))),
                  (std::vector<std::string>{START, SENDING}));
        EXPECT_EQ(events_, (std::vector<std::string>{"host", "copy host to /tmp"}));
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
    EXPECT_EQ(answers(), (std::vector<std::string>(2, R"({"status":202})")));
}

// The host archive is made and copied before the camera archive, and a single 202 answer follows.
TEST_F(SupportExportTest, VigilServerDeliversBothArchivesInOrder) {
    EXPECT_EQ(export_with(Plan{}), (std::vector<std::string>{START, CAMERA, SENDING}));
    EXPECT_EQ(events_, (std::vector<std::string>{"host", "copy host to /data/support", "camera",
                                                 "copy camera to /data/support"}));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_EQ(answers(), std::vector<std::string>{R"({"status":202})"});
}

// Each failure is logged as an error, but the remaining steps still run and the 202 is still sent.
// A failed generation skips only its own copy; a failed copy skips nothing.
TEST_F(SupportExportTest, NoFailureStopsTheLaterStepsOrTheAnswer) {
    struct Case {
        std::string name;
        Plan plan;
        std::vector<std::string> errors;
        std::vector<std::string> events;
    };
    const std::string copy_error = "Copy to container failed:\nstdout: \nstderr: no such folder";
    const std::vector<std::string> all = {"host", "copy host to /data/support", "camera",
                                          "copy camera to /data/support"};
    const Case cases[] = {
        {"host diagnostics fail",
         {.host_fails = true},
         {"E:Failed to generate host support file: diagnostics broke"},
         {"host", "camera", "copy camera to /data/support"}},
        {"host copy fails",
         {.copy_host_fails = true},
         {"E:Failed to copy host support data into container: " + copy_error},
         all},
        {"camera program fails",
         {.camera_fails = true},
         {"E:Failed to generate camera support file: Camera support command failed: exit status: "
          "1"},
         {"host", "copy host to /data/support", "camera"}},
        {"camera copy fails",
         {.copy_camera_fails = true},
         {"E:Failed to copy camera support data into container: " + copy_error},
         all},
        {"everything fails",
         {.host_fails = true, .camera_fails = true},
         {"E:Failed to generate host support file: diagnostics broke",
          "E:Failed to generate camera support file: Camera support command failed: exit status: "
          "1"},
         {"host", "camera"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        const auto lines = export_with(c.plan);
        std::vector<std::string> errors;
        for (const auto& l : lines)
            if (l.starts_with("E:")) errors.push_back(l);
        EXPECT_EQ(errors, c.errors);
        // The answer is logged last in every case.
        EXPECT_EQ(lines.back(), SENDING);
        EXPECT_EQ(events_, c.events);
        // An archive whose copy failed goes too: no message names it, and a supervisor
        // repeating a failing request must not fill /tmp.
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
    EXPECT_EQ(answers(), std::vector<std::string>(std::size(cases), R"({"status":202})"));
}

// The copy fake has already deleted each archive, so each removal failure is logged with its path
// and the OS error between the usual lines. The answer still goes out.
TEST_F(SupportExportTest, ArchiveThatCannotBeRemovedIsReported) {
    Plan plan;
    plan.copy_removes_source = true;
    const auto lines = export_with(plan);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  START,
                  "E:Failed to remove " + host_zip_.string() +
                      " after copying it into container: No such file or directory (os error 2)",
                  CAMERA,
                  "E:Failed to remove " + camera_tgz_.string() +
                      " after copying it into container: No such file or directory (os error 2)",
                  SENDING}));
    EXPECT_EQ(answers(), std::vector<std::string>{R"({"status":202})"});
}

// A body that is not a JSON object with a string baseDir is rejected before any step runs. This
// covers a number, a missing key, null, an array, a string payload even when it holds JSON text,
// and binary bytes.
TEST_F(SupportExportTest, BodyWithoutStringBaseDirDoesNothing) {
    const Payload bodies[] = {
        Payload::json(json::parse(R"({"baseDir":7})")),
        Payload::json(json::parse(R"({})")),
        Payload::json(json::parse(R"({"baseDir":null})")),
        Payload::json(json::parse(R"(["/tmp"])")),
        Payload::string(R"({"baseDir":"/tmp"})"),
        Payload::binary({0xff, 0x00, 0xfe}),
    };
    for (const auto& body : bodies) {
        EXPECT_EQ(export_with(Plan{}, body),
                  (std::vector<std::string>{
                      START, "E:HubWs exportSupportData body missing baseDir, skipping msg"}))
            << hearth::binme::debug_form(body);
    }
    // No step ran and nothing was answered for any of the six bodies.
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(answers().empty());
}

// A slash plus 4095 characters makes 4096 bytes, which the handler rejects, naming that count,
// before any step.
TEST_F(SupportExportTest, BaseDirLongerThanAnyPathDoesNothing) {
    json::object body;
    body["baseDir"] = "/" + std::string(4095, 'd');
    EXPECT_EQ(
        export_with(Plan{}, Payload::json(body)),
        (std::vector<std::string>{
            START, "E:HubWs exportSupportData baseDir of 4096 bytes is too long, skipping msg"}));
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(answers().empty());
}

// The connection ends during the host diagnostics. All four steps still run, but the answer cannot
// be sent.
TEST_F(SupportExportTest, ConnectionLostDuringTheWorkGetsNoAnswer) {
    hearth::log::CaptureForTest logs;
    auto s = steps(Plan{});
    // Kept so the replacement can end the transport and then hand over to the original fake.
    auto make_host = s.host_archive;
    // The supervisor goes away while the diagnostics run; the copies take a moment, as
    // podman does, so the read task sees the end of the stream.
    s.host_archive = [&]() {
        mc_.transport->end();
        return make_host();
    };
    auto copy = s.copy_into_container;
    s.copy_into_container = [&](std::string src,
                                std::string dst) -> asio::awaitable<hearth::Result<void>> {
        // The pause gives the connection's read side time to see the ended stream before the
        // answer is attempted.
        co_await hearth::test::pause(20ms);
        co_return co_await copy(std::move(src), std::move(dst));
    };
    EXPECT_TRUE(hearth::test::run_until_done(io_, [&]() -> asio::awaitable<void> {
        co_await handle_export_support_data_with(
            mc_.conn, "sup", Payload::json(json::parse(R"({"baseDir":"/d"})")), s);
        // The handler has returned by now, so the connection must already show as down.
        if (mc_.conn->connected()) ADD_FAILURE() << "connection still up";
    }));
    EXPECT_EQ(hearthd_lines(logs),
              (std::vector<std::string>{START, CAMERA,
                                        "E:Unable to send support file response, not connected"}));
    EXPECT_EQ(events_.size(), 4u);
    EXPECT_TRUE(answers().empty());
}

// The real diagnostics and copy for this build's kind: the archive lands in the container
// folder through podman cp, run as the service user, and leaves /tmp. Links that a local
// user planted at the old working names for the coming minute lead nowhere.
TEST(SupportExportNamespaceTest, HostArchiveIsCopiedIntoTheContainerAndRemoved) {
    if (!hearth::test::mount_namespace_available())
        GTEST_SKIP() << "needs root and private mount namespaces";
    hearth::test::TempDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    // The test passwd is bound over /etc/passwd, and the copy is expected to run as uid 4242.
    hearth::test::write_file(dir / "passwd", hearth::test::test_passwd());
    hearth::test::FakePodman fake = hearth::test::FakePodman::for_tmp_root(tmp);
    fake.with_container({"/srv/support"});
    fs::create_directories(tmp / "victim");
    hearth::test::write_file(tmp / "victim" / "keep.txt", "untouched");
    hearth::test::write_file(tmp / "victim.conf", "root's file\n");
    const auto now = std::chrono::system_clock::now();
    // For each second from two before now to 59 after, a folder link is placed at the path
    // support_archive_path gives and a file link at that path plus .zip. Both point into /tmp,
    // which the bind maps onto tmp.
    for (int s = -2; s < 60; ++s) {
        const auto name =
            hearth::common::support_archive_path("host", now + std::chrono::seconds(s), tmp);
        fs::create_directory_symlink("/tmp/victim", name);
        fs::create_symlink("/tmp/victim.conf", name.string() + ".zip");
    }
    // Snapshot showing later that nothing was added to or removed from /tmp.
    const auto before = listing(tmp);
    const std::vector<hearth::test::Bind> binds = {
        {hearth::test::FakePodman::program(), "/usr/bin/podman", true},
        {dir / "passwd", "/etc/passwd", true},
        {tmp, "/tmp"},
    };
    // The real handler runs in a child with these binds and returns its log lines and answers as
    // JSON text, or "timed out".
    const auto run = hearth::test::run_in_mount_namespace(binds, [&]() -> std::string {
        hearth::log::CaptureForTest logs;
        asio::io_context io;
        auto mc = hearth::test::start_memory_connection(io.get_executor());
        if (!hearth::test::run_until_done(io, [&]() -> asio::awaitable<void> {
                co_await handle_export_support_data(
                    mc.conn, "s1", Payload::json(json::parse(R"({"baseDir":"/srv/support"})")));
            }))
            return "timed out";
        json::object report;
        report["lines"] = json::value_from(hearthd_lines(logs));
        json::array answers;
        for (const auto& m : mc.transport->written())
            answers.emplace_back(json::serialize(*m.body.as_json()));
        report["answers"] = std::move(answers);
        return json::serialize(report);
    });
    // If the child did not exit with status 0, its report is the only clue.
    ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.report;
    json::object r;
    try {
        r = json::parse(run.report).as_object();
    } catch (const std::exception&) {
        FAIL() << "no report: " << run.report;
    }
    EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("lines")),
              (std::vector<std::string>{START, SENDING}));
    EXPECT_EQ(json::value_to<std::vector<std::string>>(r.at("answers")),
              std::vector<std::string>{R"({"status":202})"});

    // Only cp calls to the fake podman matter. Exactly one is expected, with its source and
    // destination as the two arguments after cp.
    std::vector<hearth::test::FakeCall> copies;
    for (const auto& c : fake.calls())
        if (!c.args.empty() && c.args[0] == "cp") copies.push_back(c);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies[0].args.size(), 3u);
    const fs::path source = copies[0].args[1];
    // The source is a host-support .zip inside a folder one level below /tmp, not at one of the
    // planted names directly in /tmp.
    EXPECT_TRUE(source.parent_path().parent_path() == "/tmp" &&
                source.filename().string().starts_with("host-support-") &&
                source.extension() == ".zip")
        << source;
    // The destination names the hearthserver container and the requested baseDir.
    EXPECT_EQ(copies[0].args[2], "hearthserver:/srv/support");
    EXPECT_EQ(copies[0].uid, 4242u);

    // The service user could read the archive: it arrived whole, under its own name.
    const auto arrived = listing(fake.container_root() / "srv" / "support");
    ASSERT_EQ(arrived, std::set<std::string>{source.filename().string()});
    const auto zip =
        hearth::test::read_zip(fake.container_root() / "srv" / "support" / source.filename());
    EXPECT_FALSE(zip.bad_entry);
    // More than 20 entries shows a real diagnostics archive rather than an empty one.
    EXPECT_GT(zip.entries.size(), 20u);

    // Nothing left in /tmp; the planted links and what they point at are as they were.
    EXPECT_EQ(listing(tmp), before);
    EXPECT_EQ(listing(tmp / "victim"), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(hearth::test::read_file(tmp / "victim.conf"), "root's file\n");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "victim").c_str(), &st), 0);
    // The folder a link pointed at still belongs to root.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace hearthd
