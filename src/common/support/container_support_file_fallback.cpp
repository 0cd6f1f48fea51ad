#include "common/support/container_support_file_fallback.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = CONTAINER_SUPPORT_FALLBACK_TARGET;

}  // namespace

std::string fallback_subfolder_name(std::string_view container_path) {
    std::string_view p = container_path;
    while (p.ends_with("/.")) p.remove_suffix(2);
    while (p.starts_with('/')) p.remove_prefix(1);
    std::string name(p);
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

asio::awaitable<Result<SupportFile>> container_support_file_fallback(
    std::filesystem::path parent, std::chrono::system_clock::time_point now,
    std::chrono::milliseconds copy_limit) {
    auto work = PrivateDir::create(parent, "hearth-fallback-");
    if (!work) co_return fail(std::move(work.error()));
    // What was copied out before a failure stays for the administrator.
    auto failed = [&](Error e) {
        keep_after_failure(*work, TARGET,
                           "Support data copied from the container before the failure");
        return fail(std::move(e));
    };
    const fs::path dir = support_archive_path("container-fallback", now, work->path());
    fs::path archive = dir;
    archive += ".zip";
    const std::string dir_name = dir.filename().native();
    auto dir_fd = make_dir_at(work->fd(), dir_name, 0700, dir);
    if (!dir_fd) co_return failed(std::move(dir_fd.error()));

    const std::string& app = app_paths().app_name;
    bool shared = false;
    for (const std::string_view folder : FALLBACK_FOLDERS) {
        HLOG_INFO(TARGET, "Copying {} from container", folder);
        const std::string sub_name = fallback_subfolder_name(folder);
        const fs::path dest = dir / sub_name;
        auto sub = make_dir_at(dir_fd->get(), sub_name, 0700, dest);
        if (!sub) co_return failed(std::move(sub.error()));
        if (!is_valid_utf8(dest.native()))
            co_return failed(Error("Failed to convert dest path to string"));

        auto cmd = podman_command({"cp", fmt::format("{}:{}", app, folder), dest.native()});
        if (!cmd) co_return failed(std::move(cmd.error()));
        // Run as root for a rootless kind, podman switches to the service user, who must
        // reach the sub-folder (search only on the folders above it) and write into it:
        // the sub-folder is handed over, through its descriptor.
        if (const auto ids = podman_switches_to(*cmd)) {
            if (!shared) {
                if (auto r = work->share_with_group(ids->gid, 0710); !r)
                    co_return failed(std::move(r.error()));
                if (::fchown(dir_fd->get(), static_cast<uid_t>(-1), ids->gid) != 0 ||
                    ::fchmod(dir_fd->get(), 0710) != 0)
                    co_return failed(Error::from_errno(errno));
                shared = true;
            }
            if (::fchown(sub->get(), ids->uid, ids->gid) != 0)
                co_return failed(Error::from_errno(errno).context(fmt::format(
                    "Failed to hand {} to the service user", utf8_lossy(dest.native()))));
        }
        const auto started = std::chrono::steady_clock::now();
        auto out = co_await run_command(*cmd, copy_limit);
        if (!out) {
            if (std::chrono::steady_clock::now() - started >= copy_limit)
                HLOG_WARN(TARGET,
                          "Copying {} from container did not end within {} seconds and was "
                          "stopped",
                          folder, seconds_display(copy_limit));
            co_return failed(std::move(out.error()));
        }
        // Exit status and output are deliberately ignored: a missing folder is no failure.
    }
    // From here on the tree is only read, and only by us.
    if (auto r = work->unshare(); !r) co_return failed(std::move(r.error()));
    dir_fd->reset();

    // What podman copied is the container's, and the service user may still hold folders of
    // it open: links and special files stay out, no link is followed out of the tree, each
    // folder is taken back before it is read, and the caps bound what goes in.
    ZipOptions options{std::chrono::system_clock::now()};
    options.links = ZipLinks::Skip;
    options.caps = CONTAINER_ZIP_CAPS;
    auto zipped =
        zip_directory_at(work->fd(), dir_name, dir, archive.filename().native(), archive, options);
    if (!zipped) co_return failed(std::move(zipped.error()));
    if (zipped->left_out.any())
        HLOG_WARN(TARGET,
                  "Not all that was copied from the container fits the archive; {} in it "
                  "tells what was left out",
                  ZIP_LEFT_OUT_NAME);
    if (auto r = remove_tree_at(work->fd(), dir_name); !r) co_return failed(std::move(r.error()));
    co_return SupportFile{std::move(*work), std::move(archive)};
}

asio::awaitable<Result<SupportFile>> container_support_file_fallback() {
    co_return co_await container_support_file_fallback(SUPPORT_DIR,
                                                       std::chrono::system_clock::now());
}

}  // namespace hearth::common
