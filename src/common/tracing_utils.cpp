#include "common/tracing_utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/app_paths.hpp"
#include "common/panic_hook.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {
namespace {

// One line to standard output. Whatever the program wrote there through stdio goes first, so
// the order of its text and the log lines holds. A failed write (a reader that has gone, a
// full non-blocking pipe) loses the rest of the line and nothing else: logging goes on.
void write_stdout_line(std::string_view line) {
    ::flockfile(stdout);
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
    (void)write_all_errno(STDOUT_FILENO, line);
    ::funlockfile(stdout);
}

std::string_view level_name(log::Level l) {
    switch (l) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return "WARN";
        case log::Level::Info:
            return "INFO";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Trace:
            return "TRACE";
        case log::Level::Off:
            break;
    }
    return "OFF";
}

std::optional<log::Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "off") return log::Level::Off;
    if (lower == "error") return log::Level::Error;
    if (lower == "warn") return log::Level::Warn;
    if (lower == "info") return log::Level::Info;
    if (lower == "debug") return log::Level::Debug;
    if (lower == "trace") return log::Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The file writer: a bounded queue emptied by one thread.
struct FileWriter {
    int fd = -1;
    std::size_t capacity = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable drained;
    std::deque<std::string> queue;
    std::size_t in_flight = 0;
    bool stopping = false;
    std::thread thread;

    void push(std::string line) {
        {
            std::lock_guard lock(mu);
            if (stopping || queue.size() >= capacity) return;  // lossy: never block the caller
            queue.push_back(std::move(line));
        }
        cv.notify_one();
    }

    void run() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping) break;
            std::deque<std::string> batch;
            batch.swap(queue);
            in_flight = batch.size();
            lock.unlock();
            std::string buf;
            for (auto& l : batch) buf += l;
            // A failed write loses these lines; logging goes on.
            (void)write_all_errno(fd, buf);
            lock.lock();
            in_flight = 0;
            drained.notify_all();
        }
        drained.notify_all();
    }

    void flush() {
        std::unique_lock lock(mu);
        // Once stopping, push refuses new lines and run() drains the rest before it ends, so
        // this wait always ends.
        drained.wait(lock, [&] { return queue.empty() && in_flight == 0; });
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (stopping) return;
            stopping = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The programs' outputs: the filter, standard output and the log file's queue.
struct Logger final : log::Outputs {
    std::vector<FilterDirective> filter;
    int offset_seconds = 0;
    bool colour = true;
    std::shared_ptr<FileWriter> writer;

    bool allows(log::Level level, std::string_view target) const override {
        return filter_allows(filter, level, target);
    }
    void write(const log::Event& e) override;
    void flush() override {
        if (writer) writer->flush();
    }
};

std::mutex g_install_mu;

int local_offset_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!::localtime_r(&now, &tm)) return 0;
    const long off = tm.tm_gmtoff;
    if (off > 93599 || off < -93599) return 0;
    return static_cast<int>(off);
}

// A text field in double quotes, in its debug form so that one event stays one line: invalid
// UTF-8 shows as U+FFFD and every control character (C0, DEL, C1) is escaped.
std::string quote_value(std::string_view v) {
    std::string out = "\"";
    append_debug_escaped(out, utf8_lossy(v));
    out += '"';
    return out;
}

std::string body_of(const log::Event& e) {
    std::string out = e.message;
    for (const auto& f : e.fields) {
        if (!out.empty()) out += ' ';
        out += f.name;
        out += '=';
        out += quote_value(f.value);
    }
    return out;
}

}  // namespace

std::optional<std::vector<FilterDirective>> parse_filter(std::string_view spec) {
    std::vector<FilterDirective> out;
    std::size_t pos = 0;
    while (pos <= spec.size()) {
        const std::size_t comma = spec.find(',', pos);
        std::string_view part =
            spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos);
        pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
        part = trim(part);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) {
                out.push_back({"", *lvl});
            } else if (valid_target(part)) {
                out.push_back({std::string(part), log::Level::Trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        const std::string_view target = part.substr(0, eq);
        const auto lvl = parse_level(part.substr(eq + 1));
        if (!lvl || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *lvl});
    }
    return out;
}

std::vector<FilterDirective> filter_from_env(const char* value) {
    const std::vector<FilterDirective> fallback{{"", log::Level::Info}};
    if (value == nullptr) return fallback;
    const std::string_view v(value);
    if (!is_valid_utf8(v)) return fallback;
    auto parsed = parse_filter(v);
    if (!parsed) return fallback;
    return *parsed;
}

bool filter_allows(const std::vector<FilterDirective>& filter, log::Level level,
                   std::string_view target) {
    const FilterDirective* best = nullptr;
    for (const auto& d : filter) {
        if (!target.starts_with(d.target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    const log::Level max = best ? best->level : log::Level::Error;
    return static_cast<int>(level) <= static_cast<int>(max);
}

std::string format_rfc3339(std::chrono::system_clock::time_point t, int offset_seconds) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long frac = ns_total % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    const std::time_t local = static_cast<std::time_t>(secs + offset_seconds);
    std::tm tm{};
    ::gmtime_r(&local, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    if (offset_seconds == 0) {
        out += 'Z';
    } else {
        const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        out +=
            fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
        if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
    }
    return out;
}

std::string format_file_line(std::string_view timestamp, const log::Event& e) {
    return fmt::format("{} {:>5} {}", timestamp, level_name(e.level), body_of(e));
}

std::string format_stdout_line(const log::Event& e, bool colour) {
    if (!colour) return fmt::format("{:>5} {}", level_name(e.level), body_of(e));
    std::string_view code;
    switch (e.level) {
        case log::Level::Error:
            code = "\x1b[31m";
            break;
        case log::Level::Warn:
            code = "\x1b[33m";
            break;
        case log::Level::Info:
            code = "\x1b[32m";
            break;
        case log::Level::Debug:
            code = "\x1b[34m";
            break;
        default:
            code = "\x1b[35m";
            break;
    }
    std::string body = e.message;
    for (const auto& f : e.fields) {
        if (!body.empty()) body += ' ';
        body += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, quote_value(f.value));
    }
    return fmt::format("{}{:>5}\x1b[0m {}", code, level_name(e.level), body);
}

void Logger::write(const log::Event& e) {
    std::string line = format_stdout_line(e, colour);
    line += '\n';
    write_stdout_line(line);
    if (writer) {
        const auto ts = format_rfc3339(std::chrono::system_clock::now(), offset_seconds);
        std::string fl = format_file_line(ts, e);
        fl += '\n';
        writer->push(std::move(fl));
    }
}

struct WriterGuard::Impl {
    std::shared_ptr<FileWriter> writer;
};

WriterGuard::~WriterGuard() {
    release();
}
WriterGuard::WriterGuard(WriterGuard&& o) noexcept = default;
WriterGuard& WriterGuard::operator=(WriterGuard&& o) noexcept {
    if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

void WriterGuard::flush() {
    if (impl_ && impl_->writer) impl_->writer->flush();
}

void WriterGuard::release() {
    if (impl_ && impl_->writer) impl_->writer->stop();
    impl_.reset();
}

Result<WriterGuard> init_tracing_with(const TracingOptions& options) {
    std::lock_guard lock(g_install_mu);
    if (log::installed_outputs() != nullptr)
        return fail("a global default trace dispatcher has already been set");

    auto logger = std::make_unique<Logger>();
    logger->offset_seconds = local_offset_seconds();
    logger->filter = filter_from_env(options.filter_env);
    logger->colour = options.colour;

    const std::string path = options.logs_dir + "/" + options.name + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::error_code ec;
        std::filesystem::create_directories(options.logs_dir, ec);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        // No output exists yet: say it on standard error and stop like a panic.
        std::fprintf(stderr, "initializing rolling file appender failed: %s: %s\n", path.c_str(),
                     Error::from_errno(errno).what().c_str());
        std::_Exit(101);
    }
    auto writer = std::make_shared<FileWriter>();
    writer->fd = fd;
    writer->capacity = options.queue_capacity;
    try {
        writer->thread = std::thread([w = writer.get()] { w->run(); });
    } catch (...) {
        std::fprintf(stderr, "failed to spawn log writer thread\n");
        std::_Exit(101);
    }
    logger->writer = writer;
    if (!log::install_outputs(std::move(logger))) {
        writer->stop();
        return fail("a global default trace dispatcher has already been set");
    }
    install_terminate_handler();
    return WriterGuard(std::make_shared<WriterGuard::Impl>(WriterGuard::Impl{writer}));
}

Result<WriterGuard> init_tracing(std::string_view name) {
    const auto& paths = app_paths();
    TracingOptions o;
    o.logs_dir = paths.logs_dir;
    o.name = std::string(name);
    o.filter_env = std::getenv(std::string(LOG_FILTER_ENV).c_str());
    o.colour = true;
    return init_tracing_with(o);
}

void reset_tracing_for_test() {
    std::lock_guard lock(g_install_mu);
    // Only init_tracing_with installs outputs.
    auto* old = static_cast<Logger*>(log::uninstall_outputs());
    if (old && old->writer) old->writer->stop();
}

}  // namespace hearth::common
