// Runs code or a program inside a private mount namespace with test files bound over fixed
// paths, so code tied to /usr/bin/podman, /etc/passwd, /var/lib/<app>, /home/<app>, /run or
// /tmp runs against test files while the host stays untouched. Needs root (CAP_SYS_ADMIN).
//
// What happens, in a forked child:
//  1. unshare(CLONE_NEWNS), then every mount is made private (MS_REC | MS_PRIVATE), so no
//     mount made here propagates back to the host.
//  2. The binds are applied in the order given (MS_BIND | MS_REC; read-only when asked). A
//     later bind may target a path inside an earlier one. Each source is looked up in the
//     namespace as the earlier binds left it: bind /tmp last when sources live under /tmp.
//  3. A target that does not exist is created inside the namespace only: the nearest existing
//     parent folder is covered by an overlay whose upper layer lives on a private tmpfs
//     (mounted over /dev/shm inside the namespace, so do not bind over /dev/shm), and the
//     missing folders (and, for a file source, an empty file) are made there. The host's
//     folder is not written. The overlay shows that folder's own file system only: mounts
//     below it are hidden inside the namespace. Never overlays "/"; paths holding ',' or ':'
//     are refused.
//  4. The body runs (or the program is executed). The namespace ends with the child.
// The child is forked from the test process: call these while the test runs no other threads
// of its own (the child may allocate, and it starts its own io_context if it needs one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// Executes argv (argv[0] a path) inside the namespace with stdin from /dev/null, capturing
// stdout and stderr. `env` empty means this process's environment. After `timeout` the
// program gets SIGKILL.
ProgramRun run_program_in_mount_namespace(const std::vector<Bind>& binds,
                                          const std::vector<std::string>& argv,
                                          const std::vector<std::string>& env = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace hearth::test
