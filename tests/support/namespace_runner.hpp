// Runs code or a program inside a private mount namespace with test files bound over fixed
// paths, so code tied to /usr/bin/podman, /etc/passwd, /var/lib/<app>, /home/<app>, /run or
// /tmp runs against test files while the host stays untouched. Needs root (CAP_SYS_ADMIN).
// Where the checkout lives does not matter: under /tmp (which a test binds over) or in a
// folder the service user cannot enter (/root, mode 0700).
//
// What happens, in a forked child:
//  1. unshare(CLONE_NEWNS), then every mount is made private (MS_REC | MS_PRIVATE), so no
//     mount made here propagates back to the host.
//  2. Every source is taken before any bind, so no bind can hide another's source. A source
//     that is a program (a regular file with an execute bit) is bound as a copy, mode 0755,
//     kept in a tmpfs of the namespace that every user may enter: the service user runs the
//     fakes whatever folder the build sits in. The program that run_program_in_mount_namespace
//     executes is bound into that tmpfs the same way (not copied: root runs it).
//  3. The binds are applied in the order given (MS_BIND | MS_REC; read-only when asked). A
//     later bind may target a path inside an earlier one.
//  4. A target that does not exist is created inside the namespace only: the nearest existing
//     parent folder is covered by an overlay whose upper layer lives on a private tmpfs
//     (mounted over /dev/shm inside the namespace, so do not bind over /dev/shm), and the
//     missing folders (and, for a file source, an empty file) are made there. The host's
//     folder is not written. The overlay shows that folder's own file system only: mounts
//     below it are hidden inside the namespace. Never overlays "/"; paths holding ',' or ':'
//     are refused.
//  5. The body runs (or the program is executed). The namespace ends with the child.
// The child is forked from the test process: call these while the test runs no other threads
// of its own (the child may allocate, and it starts its own io_context if it needs one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hearth::test {

struct Bind {
    std::filesystem::path source;  // on the host
    std::filesystem::path target;  // inside the namespace
    bool read_only = false;
};

// Whether this process may make private mount namespaces (root with CAP_SYS_ADMIN).
bool mount_namespace_available();

struct NamespaceRun {
    int wait_status = 0;
    std::string report;  // what the body returned, or why the set-up or body failed
    // The body returned an empty report and the child exited normally.
    bool ok() const;
};

// Runs `body` in a forked child inside the namespace. Return "" for success, or a description
// of what went wrong (or any text the test wants back, e.g. JSON). An exception escaping the
// body is reported as "exception: <what>". Set-up failures read "namespace setup: ...".
NamespaceRun run_in_mount_namespace(const std::vector<Bind>& binds,
                                    const std::function<std::string()>& body);

struct ProgramRun {
    int wait_status = 0;
    std::string out;
    std::string err;  // also holds "namespace setup: ..." when the set-up failed (status 125)
    bool timed_out = false;
};

struct ProgramOptions {
    std::vector<std::string> env;  // empty: this process's environment
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Called with the program's process id as soon as it is forked (it is still setting up
    // its namespace then).
    std::function<void(pid_t)> on_start;
    // Standard output is a pipe whose reading end is already closed (`program | head` after
    // head has gone); `out` stays empty.
    bool stdout_reader_gone = false;
    // The reader of standard output reads this many bytes (kept in `out`), then closes its
    // end (`program | head -c N`).
    std::optional<std::size_t> stdout_reader_leaves_after;
    // Standard descriptors (0, 1, 2) that the program starts without (`program >&-`); what
    // it would have written there is not captured.
    std::vector<int> closed_standard_descriptors;
    // A terminal (the path of a pseudo-terminal's other end): the program starts in a session
    // of its own with it as its controlling terminal and as standard input, output and error
    // (`out` and `err` then stay empty), as in an administrator's terminal.
    std::string terminal;
    // A program that runs argv's program (such as prlimit or peak_rss): its path on the host
    // and its arguments. It gets them, then the path of the program (staged like it inside
    // the namespace), then argv's arguments after argv[0].
    std::vector<std::string> wrapper;
};

// Executes argv (argv[0] a path on the host) inside the namespace with stdin from
// /dev/null, capturing stdout and stderr. `env` empty means this process's environment.
// After `timeout` the program gets SIGKILL.
ProgramRun run_program_in_mount_namespace(
    const std::vector<Bind>& binds, const std::vector<std::string>& argv,
    const std::vector<std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));
ProgramRun run_program_in_mount_namespace(const std::vector<Bind>& binds,
                                          const std::vector<std::string>& argv,
                                          const ProgramOptions& options);

}  // namespace hearth::test
