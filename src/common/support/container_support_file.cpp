/*
 * Fetches the container's support archive in three podman steps run in order. First curl, inside
 * the container, saves the supervisor's archive to a temporary file; then podman cp copies it into
 * a fresh private folder on the host; then the container's copy is removed. Each step has its own
 * time limit taken from the settings, and the first failure ends the run. container_support_steps
 * builds the argument lists. container_support_file runs them, opens the folder to another group
 * only around the copy, and checks that a regular file arrived before returning it with its
 * folder.
 */
#include "common/support/container_support_file.hpp"

#include <fmt/format.h>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = CONTAINER_SUPPORT_TARGET;

std::string container_support_url(std::string_view base_url) {
    return fmt::format("{}/api/support/generate", base_url);
}

std::vector<std::vector<std::string>> container_support_steps(std::string_view app,
                                                              std::string_view dest) {
    const std::string a(app), tmp(CONTAINER_SUPPORT_TMP_FILE);
    return {
        {"exec", a, "curl", "-s", container_support_url(CONTAINER_SUPPORT_BASE_URL), "-o", tmp},
        {"cp", fmt::format("{}:{}", a, tmp), std::string(dest)},
        {"exec", a, "rm", "-f", tmp},
    };
}

asio::awaitable<Result<SupportFile>> container_support_file(ContainerSupportSettings settings) {
    auto work = PrivateDir::create(settings.dir, "hearth-container-");
    if (!work) co_return fail(std::move(work.error()));
    const fs::path dest = support_archive_path("container", settings.now, work->path());
    // The destination path becomes a podman argument, so a path that is not valid UTF-8 is refused
    // before any step runs.
    if (!is_valid_utf8(dest.native())) co_return fail("Failed to convert path to string");

    const auto steps = container_support_steps(app_paths().app_name, dest.native());
    // `limits` is indexed by step number, so its order must match the order of
    // container_support_steps.
    const struct {
        std::chrono::milliseconds limit;
        std::string_view what;
    } limits[] = {
        {settings.request_timeout, "The support info request in the container"},
        {settings.copy_timeout, "Copying the support file out of the container"},
        {settings.remove_timeout, "Removing the support file in the container"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto cmd = podman_command(steps[i]);
        if (!cmd) co_return fail(std::move(cmd.error()));
        // Index 1 is the cp step in container_support_steps.
        const bool copy = i == 1;
        // podman lands the file as the service user when it runs as that user: let it
        // create a file in the folder (no more), for the copy only.
        const auto ids = copy ? podman_switches_to(*cmd) : std::nullopt;
        if (ids) {
            // Mode 0730 gives the owner full access and the group write and search but no listing.
            if (auto r = work->share_with_group(ids->gid, 0730); !r)
                co_return fail(std::move(r.error()));
        }
        const auto started = std::chrono::steady_clock::now();
        auto out = co_await run_command(*cmd, limits[i].limit);
        // The folder is unshared before the result is judged, so a failed or timed-out copy does
        // not leave it open to the group.
        if (ids) {
            if (auto r = work->unshare(); !r) co_return fail(std::move(r.error()));
        }
        if (!out) {
            // A failure that lasted at least the step's limit is taken as a timeout and logged;
            // other failures return without the warning.
            if (std::chrono::steady_clock::now() - started >= limits[i].limit)
                HLOG_WARN(TARGET, "{} did not end within {} seconds and was stopped",
                          limits[i].what, seconds_display(limits[i].limit));
            co_return fail(std::move(out.error()));
        }
        if (!out->success()) {
            // The file copied out stays for the administrator when only its removal in the
            // container failed.
            if (i == steps.size() - 1)
                keep_after_failure(*work, TARGET,
                                   "The container's support file copied out before the failure");
            co_return fail(utf8_lossy(out->err));
        }
    }

    // What podman copied out is the container's to choose: only a regular file is taken.
    auto file = open_regular_at(work->fd(), dest.filename().native());
    if (!file) co_return fail(std::move(file.error()));
    if (!*file) co_return fail("The container's support file is not a regular file");
    co_return SupportFile{std::move(*work), dest};
}

asio::awaitable<Result<SupportFile>> container_support_file() {
    ContainerSupportSettings settings;
    settings.now = std::chrono::system_clock::now();
    co_return co_await container_support_file(settings);
}

}  // namespace hearth::common
