// Logging installed for real: the log file, the filter on both outputs, the bounded queue,
// and a panicking process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "common/config.hpp"
#include "common/log.hpp"
#include "common/tracing_utils.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What follows the timestamp of a file line, or a marker that names the bad line.
std::string body_of_file_line(const std::string& line) {
    return test::log_file_line_body(line).value_or("<bad line: " + line.substr(0, 200) + ">");
}

class TracingTest : public ::testing::Test {
  protected:
    void TearDown() override { reset_tracing_for_test(); }

    TracingOptions options(const std::string& logs, const char* filter = nullptr) {
        TracingOptions o;
        o.logs_dir = logs;
        o.name = "hearthctl";
        o.filter_env = filter;
        o.colour = false;
        return o;
    }
};

TEST_F(TracingTest, CreatesTheFolderAndAppendsAcrossRuns) {
    TempDir dir;
    const std::string logs = dir / "var" / "logs";
    testing::internal::CaptureStdout();
    {
        auto guard = init_tracing_with(options(logs));
        ASSERT_TRUE(guard) << guard.error().what();
        HLOG_INFO("hearthctl", "first run");
        auto second = init_tracing_with(options(logs));
        EXPECT_FALSE(second);
        reset_tracing_for_test();
    }
    {
        auto guard = init_tracing_with(options(logs));
        ASSERT_TRUE(guard) << guard.error().what();
        HLOG_WARN("hearthctl", "second run {}", 2);
        reset_tracing_for_test();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, " INFO first run\n WARN second run 2\n");
    const auto lines = lines_of(read_file(std::filesystem::path(logs) / "hearthctl.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body_of_file_line(lines[0]), " INFO first run");
    EXPECT_EQ(body_of_file_line(lines[1]), " WARN second run 2");
}

// The one filter applies to standard output and the file alike.
TEST_F(TracingTest, FilterAppliesToBothOutputs) {
    struct Case {
        const char* filter;
        bool debug, info, error;
    };
    const Case cases[] = {
        {nullptr, false, true, true},
        {"debug", true, true, true},
        {"hearth_app::common=debug", true, false, true},
        {"hearthd=verbose", false, true, true},
        {"", false, false, true},
        {"off", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter ? c.filter : "<unset>");
        TempDir dir;
        testing::internal::CaptureStdout();
        auto guard = init_tracing_with(options(dir.path(), c.filter));
        ASSERT_TRUE(guard);
        ASSERT_TRUE(config_set_at(dir / "server.conf", ConfigKey::WebPort, "9443"));
        HLOG_INFO("hearthd", "an info line");
        HLOG_ERROR("hearthd", "an error line");
        reset_tracing_for_test();
        const std::string out = testing::internal::GetCapturedStdout();

        std::vector<std::string> expected;
        if (c.debug) expected.push_back("DEBUG Config set WEB_PORT=9443");
        if (c.info) expected.push_back(" INFO an info line");
        if (c.error) expected.push_back("ERROR an error line");
        EXPECT_EQ(lines_of(out), expected);
        std::vector<std::string> file;
        for (const auto& l : lines_of(read_file(dir / "hearthctl.log")))
            file.push_back(body_of_file_line(l));
        EXPECT_EQ(file, expected);
    }
}

// A log file that is a pipe nobody reads yet, so the file writer stalls on it; the read end,
// not blocking, or -1.
int stalled_log_file(const std::string& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
    return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Reads the pipe to its end while `stop` lets the emitting end and stops logging; gives what
// the writer wrote and closes the pipe.
std::string drain_until_stopped(int read_fd, const std::function<void()>& stop) {
    ::fcntl(read_fd, F_SETFL, 0);
    std::string received;
    std::thread drain([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    stop();
    reset_tracing_for_test();
    drain.join();
    ::close(read_fd);
    testing::internal::GetCapturedStdout();
    return received;
}

// The file writer is stuck (a pipe nobody reads) and the queue holds one line: emitting
// still returns at once, and the lines that did not fit are dropped whole.
TEST_F(TracingTest, FullQueueDropsLinesWithoutBlocking) {
    TempDir dir;
    const int read_fd = stalled_log_file(dir / "hearthctl.log");
    ASSERT_GE(read_fd, 0);

    auto o = options(dir.path());
    o.queue_capacity = 1;
    testing::internal::CaptureStdout();
    auto guard = init_tracing_with(o);
    ASSERT_TRUE(guard);
    constexpr int kLines = 5000;
    const std::string filler(200, 'x');  // 5000 lines are far more than a pipe holds
    auto emitting = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) HLOG_INFO("hearthctl", "line {} {}", i, filler);
    });
    const bool finished = emitting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // Drain the pipe so the writer can finish, then stop it.
    const std::string received = drain_until_stopped(read_fd, [&] { emitting.wait(); });

    EXPECT_TRUE(finished) << "logging blocked on a full queue";
    const auto lines = lines_of(received);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(kLines));
    const std::regex whole(R"( INFO line \d+ x{200})");
    for (const auto& l : lines) {
        const std::string body = body_of_file_line(l);
        EXPECT_TRUE(std::regex_match(body, whole)) << body;
    }
}

// A message far over the line limit (a supervisor's 16 MiB action name) reaches standard
// output and the file cut, its start and its end around the mark; one exactly at the limit
// is whole.
TEST_F(TracingTest, LongMessagesAreCutOnBothOutputs) {
    struct Case {
        std::size_t size;
        bool cut;
    };
    const Case cases[] = {{LOG_LINE_MAX_BYTES, false}, {16u << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        testing::internal::CaptureStdout();
        auto guard = init_tracing_with(options(dir.path()));
        ASSERT_TRUE(guard);
        const std::string text = std::string(c.size - 6, 'a') + "REASON";
        HLOG_INFO("hearthd", "{}", text);
        reset_tracing_for_test();
        const auto out = lines_of(testing::internal::GetCapturedStdout());
        const auto file = lines_of(read_file(dir / "hearthctl.log"));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(file.size(), 1u);
        for (const std::string& body : {out[0], body_of_file_line(file[0])}) {
            ASSERT_TRUE(body.starts_with(" INFO a")) << body.substr(0, 100);
            const std::string shown = body.substr(6);
            if (!c.cut) {
                EXPECT_TRUE(shown == text);
                continue;
            }
            EXPECT_LE(shown.size(), LOG_LINE_MAX_BYTES);
            const std::size_t head = shown.find_first_not_of('a');
            ASSERT_NE(head, std::string::npos);
            ASSERT_TRUE(shown.ends_with("REASON"));
            const std::size_t tail = shown.size() - shown.find_last_not_of("aREASON") - 1;
            EXPECT_GT(tail, 1000u);
            EXPECT_EQ(shown.substr(head, shown.size() - head - tail),
                      log_cut_mark(c.size - head - tail));
        }
    }
}

// The file queue's byte bound: with the writer stuck on a full pipe, lines past the bound are
// dropped whole and the caller never waits; once the pipe is read again, the writer goes on.
TEST_F(TracingTest, QueueBoundInBytesDropsLinesAndTheWriterGoesOn) {
    TempDir dir;
    const int read_fd = stalled_log_file(dir / "hearthctl.log");
    ASSERT_GE(read_fd, 0);
    const int pipe_size = ::fcntl(read_fd, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_size, 0);

    constexpr std::size_t kBound = 32 * 1024;
    auto o = options(dir.path());
    o.queue_max_bytes = kBound;
    testing::internal::CaptureStdout();
    auto guard = init_tracing_with(o);
    ASSERT_TRUE(guard);
    // A first line larger than the pipe: the writer writes part of it and waits.
    HLOG_INFO("hearthctl", "plug {}", std::string(3 * pipe_size, 'p'));
    int queued = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         queued < pipe_size && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::yield();
        ::ioctl(read_fd, FIONREAD, &queued);
    }
    ASSERT_EQ(queued, pipe_size) << "the writer did not fill the pipe";

    // Far more than the bound, in lines of 1 KiB, while nothing is written.
    constexpr int kLines = 200;
    const std::string filler(1000, 'x');
    auto emitting = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) HLOG_INFO("hearthctl", "line {} {}", i, filler);
    });
    const bool finished = emitting.wait_for(20s) == std::future_status::ready;

    const std::string received = drain_until_stopped(read_fd, [&] {
        emitting.wait();
        guard->flush();
        HLOG_INFO("hearthctl", "after the stall");
    });

    EXPECT_TRUE(finished) << "logging blocked on a full queue";
    const auto lines = lines_of(received);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(body_of_file_line(lines.front()).starts_with(" INFO plug ppp"));
    EXPECT_EQ(body_of_file_line(lines.back()), " INFO after the stall");
    // The lines kept are the first ones, whole, and with the plug they fit in the bound.
    std::size_t bytes = lines.front().size() + 1;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(body_of_file_line(lines[i]), fmt::format(" INFO line {} {}", i - 1, filler));
        bytes += lines[i].size() + 1;
    }
    EXPECT_LE(bytes, kBound);
    const std::size_t kept = lines.size() - 2;
    EXPECT_GE(kept, 1u);
    // One more line would not have fitted.
    EXPECT_GT(bytes + lines[1].size() + 1, kBound - 16) << kept;
}

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const TempDir& scratch) {
    const std::string out_path = scratch / "stdout";
    const std::string err_path = scratch / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::unsetenv("HEARTH_LOG");
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, read_file(out_path), read_file(err_path)};
}

TEST(PanicProcessTest, EscapingPanicLogsFourEventsAndExits101) {
    struct Case {
        const char* mode;
        const char* payload;
        const char* location;  // a regular expression
    };
    const Case cases[] = {
        {"throw", "boom in main", "<unknown location>"},
        {"int", "<non-string panic payload>", "<unknown location>"},
        {"explicit", "explicit stop", R"(.*panic_program\.cpp:\d+:\d+)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string logs = dir / "logs";
        const ProgramRun run =
            run_program(test::fake_program("panic_program"), {logs, c.mode}, dir);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 101);

        const auto file = lines_of(read_file(std::filesystem::path(logs) / "panic.log"));
        std::vector<std::string> bodies;
        for (const auto& l : file) bodies.push_back(body_of_file_line(l));
        const std::vector<std::string> out = lines_of(run.out);
        for (const std::vector<std::string>* got : {&std::as_const(bodies), &out}) {
            ASSERT_EQ(got->size(), 5u) << run.out << run.err;
            EXPECT_EQ((*got)[0], " INFO before the panic");
            EXPECT_EQ((*got)[1], "ERROR ======== PANIC OCCURRED ========");
            EXPECT_EQ((*got)[2], fmt::format("ERROR payload=\"{}\"", c.payload));
            EXPECT_TRUE(std::regex_match(
                (*got)[3], std::regex(fmt::format("ERROR location=\"{}\"", c.location))))
                << (*got)[3];
            EXPECT_EQ((*got)[4], "ERROR =================================");
        }
        // The hook is the only report.
        EXPECT_EQ(run.err, "");
    }
}

TEST(PanicProcessTest, UnopenableLogFileStopsTheStart) {
    TempDir dir;
    test::write_file(dir / "plain", "x");
    const ProgramRun run =
        run_program(test::fake_program("panic_program"), {dir / "plain" / "logs", "throw"}, dir);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("initializing rolling file appender failed"), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace hearth::common
