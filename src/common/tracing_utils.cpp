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
#include <limits>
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

// The level column: the name right-aligned in five columns.
std::string_view level_column(log::Level l) {
    switch (l) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return " WARN";
        case log::Level::Info:
            return " INFO";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Trace:
            return "TRACE";
        case log::Level::Off:
            break;
    }
    return "  OFF";
}

std::string_view colour_code(log::Level l) {
    switch (l) {
        case log::Level::Error:
            return "\x1b[31m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Debug:
            return "\x1b[34m";
        default:
            return "\x1b[35m";
    }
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

// The file writer: a queue bounded in lines and in bytes, emptied by one thread.
struct FileWriter {
    // The writer copies lines into writes of about this size, not the whole queue at once.
    static constexpr std::size_t WRITE_CHUNK = 64 * 1024;

    int fd = -1;
    std::size_t capacity = 0;
    std::size_t max_bytes = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable drained;
    std::deque<std::string> queue;
    // Bytes of the lines queued or being written: they are in memory until written.
    std::size_t bytes = 0;
    std::size_t in_flight = 0;
    bool stopping = false;
    std::thread thread;

    void push(std::string line) {
        {
            std::lock_guard lock(mu);
            // Lossy: never block the caller.
            if (stopping || queue.size() >= capacity || line.size() > max_bytes - bytes) return;
            bytes += line.size();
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
            while (!batch.empty()) {
                buf.clear();
                do {
                    buf += batch.front();
                    batch.pop_front();
                } while (!batch.empty() && buf.size() + batch.front().size() <= WRITE_CHUNK);
                // A failed write loses these lines; logging goes on.
                (void)write_all_errno(fd, buf);
                std::lock_guard written(mu);
                bytes -= buf.size();
            }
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

constexpr std::string_view MARK_OPEN = " [... ";
constexpr std::string_view MARK_CLOSE = " bytes left out] ";
// The longest mark: a line that is cut keeps this much room for it.
constexpr std::size_t MARK_ROOM =
    MARK_OPEN.size() + std::numeric_limits<std::size_t>::digits10 + 1 + MARK_CLOSE.size();
// A cut line shows the start of the event's text in three quarters of what is left beside the
// mark, and its end in the rest: a failing program says why at the end of what it prints.
constexpr std::size_t HEAD_ROOM = (LOG_LINE_MAX_BYTES - MARK_ROOM) / 4 * 3;
constexpr std::size_t TAIL_ROOM = LOG_LINE_MAX_BYTES - MARK_ROOM - HEAD_ROOM;

// A field value (or the end of one) shown after the mark.
struct EndValue {
    std::size_t field = 0;
    bool named = true;   // false: the start of the same value stands before the mark
    std::string quoted;  // its debug form in double quotes
};

// What one line shows of an event: its message or the start of it, the quoted values of the
// first fields, and, when the text is cut, how many bytes of the message and the field values
// it leaves out and the end of the text that follows the mark.
struct Shown {
    std::string_view message;
    std::vector<std::string> values;
    std::size_t left_out = 0;
    std::string_view message_end;      // after the mark: the end of the message
    std::vector<EndValue> end_values;  // after the mark (and message_end): fields, in order
};

// What a field adds to the text so far: a blank unless it comes first, its name, '=' and
// the quoted value.
std::size_t field_size(std::size_t text_so_far, const log::Field& f, std::size_t value_size) {
    return (text_so_far == 0 ? 0 : 1) + f.name.size() + 1 + value_size;
}

// The longest escape, \u{10ffff}, has ten bytes.
constexpr std::size_t LONGEST_ESCAPE = 10;

}  // namespace

std::size_t message_cut(std::string_view text, std::size_t max) {
    std::size_t cut = utf8_prefix(text, max).size();
    // An escape that begins further back than the longest one has ended.
    const std::size_t from = cut > LONGEST_ESCAPE ? cut - LONGEST_ESCAPE : 0;
    const std::size_t backslash = text.substr(from, cut - from).rfind('\\');
    if (backslash != std::string_view::npos) {
        const std::string_view open = text.substr(from + backslash, cut - from - backslash);
        if (open.size() == 1 || (open[1] == 'u' && open.find('}') == std::string_view::npos))
            cut = from + backslash;
    }
    // A backslash right before the cut may begin an escape (\\ too): it goes as well.
    while (cut > 0 && text[cut - 1] == '\\') --cut;
    return cut;
}

namespace {

// Where an escape that the backslash at `b` may begin ends: after the '}' of a \u{...} that
// closes within the longest escape, else after the character it escapes (\n, \\).
std::size_t escape_end(std::string_view text, std::size_t b) {
    if (text.substr(b + 1, 2) == "u{") {
        const std::size_t close = text.substr(b + 3, LONGEST_ESCAPE - 3).find('}');
        if (close != std::string_view::npos) return b + 3 + close + 1;
    }
    return std::min(b + 2, text.size());
}

// Where the end of a message shown after the mark may begin: at `from` or later, leaving at
// most `max` bytes, on a character boundary and never inside an escape that the caller wrote.
// Which backslash begins an escape cannot be told for sure (the caller's `\\` or a child's own
// backslashes), so the start goes past whatever any backslash before it might begin: through
// a run of them, and past what the last one would take.
std::size_t message_end_start(std::string_view text, std::size_t from, std::size_t max) {
    std::size_t start = std::max(from, text.size() - utf8_suffix(text, max).size());
    // An escape that begins further back than the longest one has ended.
    for (std::size_t b = start > LONGEST_ESCAPE ? start - LONGEST_ESCAPE : 0; b < start; ++b)
        if (text[b] == '\\') start = std::max(start, escape_end(text, b));
    // Never inside a character, wherever the escape ended.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return start;
}

// Where the start shown ends in the event's text: in the message (segment 0) or in the value
// of field segment - 1, `offset` bytes in.
struct TextPosition {
    std::size_t segment = 0;
    std::size_t offset = 0;
    bool named = true;      // a field's name stands before the mark (false: not even that fitted)
    std::size_t shown = 0;  // bytes of the message and field values before this position
};

// The start of an event's text that fits in `room` bytes; `rendered` holds the quoted values
// of the first fields. Sets `end` to where the start shown ends.
Shown cut_start(const log::Event& e, std::vector<std::string> rendered, std::size_t room,
                TextPosition& end) {
    Shown s;
    if (e.message.size() > room) {
        s.message = std::string_view(e.message).substr(0, message_cut(e.message, room));
        end = {0, s.message.size(), true, s.message.size()};
        return s;
    }
    s.message = e.message;
    std::size_t used = e.message.size();
    std::size_t values_before = e.message.size();
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
        const log::Field& f = e.fields[i];
        const std::size_t before = field_size(used, f, 0);
        if (i < rendered.size() && before + rendered[i].size() <= room - used) {
            used += before + rendered[i].size();
            values_before += f.value.size();
            s.values.push_back(std::move(rendered[i]));
            continue;
        }
        // The first field that does not fit shows what it can, and is the last one shown.
        std::size_t shown = 0;
        if (before + 2 <= room - used) {
            std::string v = "\"";
            shown = append_debug_escaped_within(v, f.value, room - used - before - 2);
            v += '"';
            s.values.push_back(std::move(v));
        }
        end = {i + 1, shown, s.values.size() == i + 1, values_before + shown};
        return s;
    }
    end = {e.fields.size() + 1, 0, true, values_before};
    return s;
}

// Adds to `s` the end of the event's text that fits in `room` bytes, from the last field
// back, none of it before `from`. Gives the bytes of the message and field values it shows.
std::size_t add_end(const log::Event& e, Shown& s, std::size_t room, TextPosition from) {
    std::size_t shown = 0;
    std::vector<EndValue> values;  // last first
    bool whole = true;             // every field so far is shown whole
    for (std::size_t segment = e.fields.size(); whole && segment > 0 && segment >= from.segment;
         --segment) {
        const std::size_t i = segment - 1;
        const log::Field& f = e.fields[i];
        const bool named = segment > from.segment || !from.named;
        const std::string_view value = std::string_view(f.value).substr(named ? 0 : from.offset);
        // A blank between it and what follows it, its name and '=' unless its start stands
        // before the mark, and its quotes.
        const std::size_t fixed = (values.empty() ? 0 : 1) + (named ? f.name.size() + 1 : 0) + 2;
        if (fixed >= room) {
            whole = false;
            break;
        }
        std::string quoted = "\"";
        const std::size_t n = append_debug_escaped_end_within(quoted, value, room - fixed);
        quoted += '"';
        whole = n == value.size();
        if (n == 0 && !whole) break;
        room -= fixed + quoted.size() - 2;
        shown += n;
        values.push_back({i, named, std::move(quoted)});
    }
    // The message ends the text, or every field after it is shown whole.
    const std::size_t blank = values.empty() ? 0 : 1;
    if (whole && from.segment == 0 && room > blank) {
        const std::size_t start = message_end_start(e.message, from.offset, room - blank);
        s.message_end = std::string_view(e.message).substr(start);
        shown += s.message_end.size();
    }
    s.end_values.assign(std::make_move_iterator(values.rbegin()),
                        std::make_move_iterator(values.rend()));
    return shown;
}

// The whole text of the event when it fits in LOG_LINE_MAX_BYTES; else its start, the count
// of what was left out, and its end. Only what the line shows is copied.
Shown shown_text(const log::Event& e) {
    Shown s{e.message, {}, 0, {}, {}};
    std::size_t size = e.message.size();
    bool fits = size <= LOG_LINE_MAX_BYTES;
    for (const auto& f : e.fields) {
        // A value's debug form is never shorter than the value.
        if (!fits || f.value.size() > LOG_LINE_MAX_BYTES) {
            fits = false;
            break;
        }
        s.values.push_back(quote_value(f.value));
        size += field_size(size, f, s.values.back().size());
        fits = size <= LOG_LINE_MAX_BYTES;
    }
    if (fits) return s;
    TextPosition end;
    Shown cut = cut_start(e, std::move(s.values), HEAD_ROOM, end);
    std::size_t all = e.message.size();
    for (const auto& f : e.fields) all += f.value.size();
    cut.left_out = all - end.shown - add_end(e, cut, TAIL_ROOM, end);
    return cut;
}

// At least the bytes that append_body writes.
std::size_t body_capacity(const log::Event& e, const Shown& s) {
    // A field's name in colour adds 16 bytes of codes.
    std::size_t n = s.message.size() + (s.left_out != 0 ? MARK_ROOM : 0) + s.message_end.size();
    for (std::size_t i = 0; i < s.values.size(); ++i)
        n += 1 + e.fields[i].name.size() + 16 + s.values[i].size();
    for (const auto& v : s.end_values)
        n += 1 + e.fields[v.field].name.size() + 16 + v.quoted.size();
    return n;
}

void append_field(std::string& out, bool blank, const log::Field& f, bool named,
                  const std::string& quoted, bool colour) {
    if (blank) out += ' ';
    if (named) {
        if (colour) {
            out += "\x1b[3m";
            out += f.name;
            out += "\x1b[0m\x1b[2m=\x1b[0m";
        } else {
            out += f.name;
            out += '=';
        }
    }
    out += quoted;
}

void append_body(std::string& out, const log::Event& e, const Shown& s, bool colour) {
    const std::size_t start = out.size();
    out += s.message;
    for (std::size_t i = 0; i < s.values.size(); ++i)
        append_field(out, out.size() > start, e.fields[i], true, s.values[i], colour);
    if (s.left_out == 0) return;
    out += log_cut_mark(s.left_out);
    out += s.message_end;
    for (std::size_t i = 0; i < s.end_values.size(); ++i) {
        const EndValue& v = s.end_values[i];
        append_field(out, i > 0 || !s.message_end.empty(), e.fields[v.field], v.named, v.quoted,
                     colour);
    }
}

void append_file_line(std::string& out, std::string_view timestamp, const log::Event& e,
                      const Shown& s) {
    out += timestamp;
    out += ' ';
    out += level_column(e.level);
    out += ' ';
    append_body(out, e, s, false);
}

void append_stdout_line(std::string& out, const log::Event& e, const Shown& s, bool colour) {
    if (colour) out += colour_code(e.level);
    out += level_column(e.level);
    if (colour) out += "\x1b[0m";
    out += ' ';
    append_body(out, e, s, colour);
}

// Room for the level column, its colour codes and a line end.
constexpr std::size_t PREFIX_ROOM = 24;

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

std::string log_cut_mark(std::size_t left_out) {
    return fmt::format("{}{}{}", MARK_OPEN, left_out, MARK_CLOSE);
}

std::string format_file_line(std::string_view timestamp, const log::Event& e) {
    const Shown s = shown_text(e);
    std::string out;
    out.reserve(timestamp.size() + PREFIX_ROOM + body_capacity(e, s));
    append_file_line(out, timestamp, e, s);
    return out;
}

std::string format_stdout_line(const log::Event& e, bool colour) {
    const Shown s = shown_text(e);
    std::string out;
    out.reserve(PREFIX_ROOM + body_capacity(e, s));
    append_stdout_line(out, e, s, colour);
    return out;
}

// The event's text is measured and cut once for both outputs.
void Logger::write(const log::Event& e) {
    const Shown s = shown_text(e);
    const std::size_t body = body_capacity(e, s);
    std::string line;
    line.reserve(PREFIX_ROOM + body);
    append_stdout_line(line, e, s, colour);
    line += '\n';
    write_stdout_line(line);
    if (!writer) return;
    const auto ts = format_rfc3339(std::chrono::system_clock::now(), offset_seconds);
    std::string file_line;
    file_line.reserve(ts.size() + PREFIX_ROOM + body);
    append_file_line(file_line, ts, e, s);
    file_line += '\n';
    writer->push(std::move(file_line));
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
    writer->max_bytes = options.queue_max_bytes;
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
