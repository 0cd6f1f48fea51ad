// Host diagnostics: the output of a fixed list of host commands and a copy of the app's log
// files, packed into /tmp/host-support-{time}.zip for the maker's support staff.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_execution.hpp"
#include "common/error.hpp"
#include "common/podman_command.hpp"
#include "common/support/support.hpp"

namespace hearth::common {

inline constexpr std::string_view HOST_SUPPORT_LOG_TARGET =
    "hearth_app::common::support::host_support_file";

// One diagnostic command; its output goes to "{name}.log".
struct SupportCommand {
    std::string name;
    std::vector<std::string> args;  // each handed over as one argument, no shell
    std::string_view cmd;           // static text: a bare program name, found through PATH

    bool operator==(const SupportCommand&) const = default;
};

// The commands for an app name and its bin folder, in the order they run; pure.
std::vector<SupportCommand> host_support_commands_for(std::string_view app,
                                                      std::string_view bin_dir);
// The commands for this installation (reads AppPaths).
std::vector<SupportCommand> host_support_commands();

// The process-wide table, built on first use by exactly one thread and fixed afterwards.
struct HostSupportCommandsTable {
    const std::vector<SupportCommand>& get() const;
    const std::vector<SupportCommand>& operator*() const { return get(); }
    const std::vector<SupportCommand>* operator->() const { return &get(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
};
inline constexpr HostSupportCommandsTable HOST_SUPPORT_COMMANDS{};

// Separator between a command's standard output and its standard error in its log file.
inline constexpr std::string_view STDERR_SEPARATOR = "\n=== STDERR ===\n";
// Header of the log file of a command that could not be run.
inline constexpr std::string_view EXECUTION_FAILED_HEADER = "\n=== COMMAND EXECUTION FAILED  ===\n";

// Log file content of a command that ran: its standard output, then the separator and its
// standard error when that is not empty.
std::string command_log_content(std::string_view out, std::string_view err);
// Log file content of a command that could not be run (or that the podman command builder
// refused): the header, then the error's full report.
std::string command_failure_content(const Error& error);
// The line that ends the log file of a command stopped at its time limit.
std::string command_stopped_note(std::chrono::milliseconds limit);
// The line between the start and the end of a stream that was longer than both together.
std::string left_out_note(std::uint64_t bytes);

// What a command's log keeps of one output stream: its first `head` bytes, handed back to be
// written out as they arrive, and its last `tail` bytes, held in a ring that never grows
// past `tail` bytes until the stream has ended. Pure.
class HeadAndTail {
  public:
    HeadAndTail(std::uint64_t head, std::uint64_t tail);
    // Takes the next bytes of the stream; gives back those that belong to the head.
    std::string_view add(std::string_view data);
    std::uint64_t total() const { return total_; }
    // How many bytes between the head and the tail are not kept.
    std::uint64_t left_out() const;
    // The tail, oldest bytes first: at most two pieces.
    std::array<std::string_view, 2> tail() const;

  private:
    std::size_t head_;
    std::size_t tail_;
    std::uint64_t total_ = 0;
    std::string ring_;
    std::size_t next_ = 0;  // where the next byte goes once the ring is full: its oldest
};

// How much of each stream a diagnostic command's log keeps. A journal or a container log
// that has grown without bound keeps its start and its newest lines, which are the ones
// wanted, rather than filling memory, /tmp or the archive. Only the tail is held in memory.
inline constexpr std::uint64_t HOST_SUPPORT_HEAD_BYTES = 4u << 20;
inline constexpr std::uint64_t HOST_SUPPORT_TAIL_BYTES = 28u << 20;
// A command that hangs does not hold the whole collection.
inline constexpr std::chrono::milliseconds HOST_SUPPORT_MAX_TIME = std::chrono::seconds(120);

struct HostSupportSettings {
    std::span<const SupportCommand> commands;
    std::filesystem::path logs_dir;               // copied into "service_logs" when present
    std::filesystem::path dir = SUPPORT_DIR;      // holds the private folder of the run
    std::filesystem::path working_dir = "/tmp/";  // of every command
    std::chrono::system_clock::time_point now;    // names the staging folder and archive
    // Modification time of the entries; the time the archive is started when absent.
    std::optional<std::chrono::system_clock::time_point> zip_time;
    std::uint64_t head_bytes = HOST_SUPPORT_HEAD_BYTES;            // kept of each stream: its start
    std::uint64_t tail_bytes = HOST_SUPPORT_TAIL_BYTES;            // and its end
    std::chrono::milliseconds time_limit = HOST_SUPPORT_MAX_TIME;  // of each command
    // Builds the command of an entry whose program is "podman". As root, podman must ask as
    // the service user, whose rootless storage holds the container (root's own store is
    // empty), and must never run as root under that user's podman settings.
    PodmanBuilder podman = podman_command;
    // When podman runs as the service user, its group, which must be able to read the
    // archive to copy it into the container (and nothing else).
    std::optional<gid_t> reader_group;
    // What becomes of the private folder when a file-system error ends the run: removed
    // with everything in it, or kept with what was written so far.
    SupportFailure on_failure = SupportFailure::Remove;
};

// In a private folder made fresh under `dir`: runs the commands one after another into
// host-support-{time}/{name}.log (podman through `podman`, the others as given, in
// `working_dir` with this process's user and environment; each output streamed to its file, keeping
// the head and the tail of each stream with a left_out_note between them when it is longer than
// both; a command still running at its time limit is stopped, and command_stopped_note ends its
// log), copies the regular files of `logs_dir` into its "service_logs" folder, zips the folder into
// host-support-{time}.zip beside it, removes the folder and returns the archive with its private
// folder. A command that cannot run or fails never fails the whole; file-system errors do, and then
// the private folder goes with everything in it, or stays with it as `on_failure` says.
Result<SupportFile> generate_host_support_file(const HostSupportSettings& settings);
// The same for this installation: HOST_SUPPORT_COMMANDS, the app's log folder, /tmp and the
// current time. Blocks the calling thread for as long as the commands take.
Result<SupportFile> generate_host_support_file(std::optional<gid_t> reader_group = std::nullopt,
                                               SupportFailure on_failure = SupportFailure::Remove);

}  // namespace hearth::common
