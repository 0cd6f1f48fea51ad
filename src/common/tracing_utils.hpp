// Process-wide logging set-up: filter, standard output, non-blocking log file, panic hook.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace hearth::common {

inline constexpr std::string_view LOG_FILTER_ENV = "HEARTH_LOG";
inline constexpr std::size_t LOG_QUEUE_CAPACITY = 128000;
// The text of the lines the file queue holds, counted until the writer has written them: a
// stalled disk costs at most this much memory, on top of the lines' own bookkeeping.
inline constexpr std::size_t LOG_QUEUE_MAX_BYTES = 8 * 1024 * 1024;
// The most an event's text (its message and fields) takes in a line, on both outputs. A
// longer text keeps its start (three quarters of the room) and its end (the rest), each cut
// on a character boundary and never inside an escape, with log_cut_mark of how many bytes
// of its message and field values were left out between them.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 64 * 1024;

// One filter directive: an optional target prefix and a level.
struct FilterDirective {
    std::string target;  // empty: every target
    log::Level level;
};

// Parses a comma-separated directive list ("info", "hearth_app::common=debug,warn").
// Absent when a directive does not parse. An empty text gives no directives.
std::optional<std::vector<FilterDirective>> parse_filter(std::string_view spec);
// The filter for the variable's value: "info" when absent or unusable.
std::vector<FilterDirective> filter_from_env(const char* value);
// The most specific directive for the target decides; with none, only ERROR passes.
bool filter_allows(const std::vector<FilterDirective>& filter, log::Level level,
                   std::string_view target);

// RFC 3339 with the fraction trimmed of trailing zeros and "Z" for a zero offset.
std::string format_rfc3339(std::chrono::system_clock::time_point t, int offset_seconds);
// A line of the log file (without the line end).
std::string format_file_line(std::string_view timestamp, const log::Event& e);
// A line of standard output, with or without colour codes.
std::string format_stdout_line(const log::Event& e, bool colour);
// Where a text of escaped characters (a message, a debug form) may be cut at `max` bytes at the
// latest: on a character boundary, and never inside an escape that the writer of the text put
// there (\n, \u{1b}). Whether a backslash begins one cannot be told for sure, so the cut goes
// before any that might.
std::size_t message_cut(std::string_view text, std::size_t max);
// What stands between the start and the end of an event's text cut for length:
// " [... N bytes left out] ".
std::string log_cut_mark(std::size_t left_out);

// Keeps the log file's writer thread alive; releasing it writes what is queued and stops it.
class WriterGuard {
  public:
    WriterGuard() = default;
    ~WriterGuard();
    WriterGuard(WriterGuard&&) noexcept;
    WriterGuard& operator=(WriterGuard&&) noexcept;
    // Writes everything queued so far before returning (the writer keeps running).
    void flush();
    // Flushes and stops the writer now.
    void release();

    struct Impl;
    explicit WriterGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

struct TracingOptions {
    std::string logs_dir;
    std::string name;
    const char* filter_env = nullptr;  // value of the log-filter variable, nullptr when unset
    bool colour = true;
    std::size_t queue_capacity = LOG_QUEUE_CAPACITY;
    std::size_t queue_max_bytes = LOG_QUEUE_MAX_BYTES;
};

// Installs logging with explicit options. Error when logging is already installed.
// A log file that cannot be opened (even after creating the folder) ends the process
// with status 101.
Result<WriterGuard> init_tracing_with(const TracingOptions& options);
// The programs' entry: "{logs_dir}/{name}.log" in the app's log folder, filter from HEARTH_LOG.
Result<WriterGuard> init_tracing(std::string_view name);
// Removes the installed logging (tests only).
void reset_tracing_for_test();

}  // namespace hearth::common
