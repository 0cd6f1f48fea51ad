// The administrator's tool: command line, dispatch and the small commands (status, version).
// Log target: hearthctl.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/error.hpp"
#include "common/podman_command.hpp"

namespace hearthctl {

namespace asio = boost::asio;
using hearth::Error;
using hearth::Result;

inline constexpr std::string_view TARGET = "hearthctl";

// ---- the parsed command line ----

struct Status {
    bool operator==(const Status&) const = default;
};
struct Shell {
    bool operator==(const Shell&) const = default;
};
struct Support {
    bool operator==(const Support&) const = default;
};
struct Version {
    bool operator==(const Version&) const = default;
};
struct Setup {
    std::string setup_token;
    bool operator==(const Setup&) const = default;
};
using Commands = std::variant<Status, Shell, Support, Version, Setup>;

struct Hearthctl {
    std::optional<Commands> command;  // absent: no subcommand given
    bool operator==(const Hearthctl&) const = default;
};

// ---- the command definition ----

// "{display name}: {version}".
std::string about_line(const hearth::common::AppPaths& paths);
// "To uninstall {display name}, please run the \"{app}-purge\"".
std::string after_help_line(const hearth::common::AppPaths& paths);

// The definition for a kind: root named after the app with its version and about line,
// the subcommands status, shell, support, version, setup (listed only for
// roster-sync-service) and help. `program_name` is what usage lines call the program.
std::unique_ptr<CLI::App> build_hearthctl_command_for(hearth::common::AppKind kind,
                                                      std::string program_name);
// The definition for this build, as the program "hearthctl".
std::unique_ptr<CLI::App> build_hearthctl_command();

// The root command's help, the same text as -h prints.
std::string root_help(hearth::common::AppKind kind, std::string program_name);

// What a parse ends in when there is no command to run: text for standard output and
// standard error, and the exit status (0 for help and version, 2 for a usage error).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
    bool operator==(const ParseExit&) const = default;
};
using ParseOutcome = std::variant<Hearthctl, ParseExit>;

// Parses the process arguments (argv[0] first, each as the operating system gave it). Pure.
ParseOutcome parse_hearthctl(hearth::common::AppKind kind, const std::vector<std::string>& argv);

// ---- status ----

// One step of `status`: a program to run (program, args) or, when `header` is set, a text
// to print.
struct StatusStep {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> header;
    // Set for a podman step (podman ps, and each query inside the container): how long it may
    // run before it is killed. What it prints is captured and escaped on its way to the
    // terminal: podman runs as the service user, and neither its output (names and states the
    // container chose) nor it may reach the terminal itself. None: a host program of root's,
    // which runs as long as it takes and writes to the terminal itself.
    std::optional<std::chrono::milliseconds> captured_limit = std::nullopt;
    bool operator==(const StatusStep&) const = default;
};
// The time limit of podman ps and of each query inside the container: far beyond a healthy
// answer, but a container that hangs in podman exec no longer holds status for ever.
inline constexpr std::chrono::milliseconds IN_CONTAINER_STATUS_LIMIT = std::chrono::seconds(60);
// What one query inside the container may print (both streams together) before it is killed:
// systemctl status prints a few kilobytes.
inline constexpr std::uint64_t IN_CONTAINER_STATUS_MAX_BYTES = 1u << 20;
// The steps in order; pure.
std::vector<StatusStep> status_steps(
    const hearth::common::AppPaths& paths,
    std::chrono::milliseconds captured_limit = IN_CONTAINER_STATUS_LIMIT);
// Builds the podman command for a podman step's arguments (the podman command builder).
using PodmanBuilder = hearth::common::PodmanBuilder;

// Runs the steps one after the other: programs as plain children with this process's
// environment, in `working_dir`, waited for on this thread and their exit statuses ignored;
// headers written and flushed before the next program starts. Host programs write to this
// process's standard streams themselves. A podman step (podman ps, a query inside the
// container) writes into pipes instead (standard input from the null device); what it prints
// is escaped
// (escape_outside_multiline: line feeds kept) and written to our standard output or
// standard error as it arrives. The first program that cannot be started or waited for, or
// a write to our own output that fails (a header as much as a query's output), ends the
// steps with its error; but a reader of our output that has gone (`status | head`: the write
// fails with EPIPE, or standard output, looked at before each step, is a pipe without a
// reader) ends them as a success, the query running then stopped and reaped and the steps
// after it not started.
// With `podman_builder`, the podman steps are built by it instead: run by root, podman must
// act as the service user, whose rootless storage holds the container; as root it would
// list root's own, empty, container store. A step the builder refuses (a rootful kind run by
// another user) logs its error as one ERROR event in its place, and the steps go on. So does
// a podman step that outlives its time limit or prints more than
// `in_container_max_bytes`: it is killed and reaped first.
Result<void> run_status_steps(const std::vector<StatusStep>& steps, const std::string& working_dir,
                              const PodmanBuilder& podman_builder = {},
                              std::uint64_t in_container_max_bytes = IN_CONTAINER_STATUS_MAX_BYTES);
// Overwrites (with zero bytes) every argument of the process after the subcommand that
// equals `secret`, so other local users no longer read it in /proc/<pid>/cmdline: the setup
// token, right after the command line was parsed and copied.
void hide_argument(std::string_view secret);

// The command: the service user's podman environment, then the steps in "/tmp/".
Result<void> show_status();

// Writes "5.1.42" and a newline on standard output.
void print_version();

// ---- the main body and the entry ----

// Starts logging, parses `args`, runs one command. Help, version and usage errors print and
// end the process (0 or 2); a failed status or shell logs one ERROR event and ends the
// process with status 1; setup and support errors are returned.
asio::awaitable<Result<void>> run_hearthctl(std::vector<std::string> args);

// The whole program: runtime, main body, exit status.
int hearthctl_main(int argc, char** argv);

}  // namespace hearthctl
