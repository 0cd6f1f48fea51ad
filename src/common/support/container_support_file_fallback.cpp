#include "common/support/container_support_file_fallback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/log.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = CONTAINER_SUPPORT_FALLBACK_TARGET;

Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // 0o777 before the umask
    if (ec) return fail(Error::from_error_code(ec));
    return {};
}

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

asio::awaitable<Result<fs::path>> container_support_file_fallback() {
    const fs::path dir = support_archive_path("container-fallback");
    fs::path archive = dir;
    archive += ".zip";
    if (auto made = create_dirs(dir); !made) co_return fail(std::move(made.error()));

    const std::string& app = app_paths().app_name;
    for (const std::string_view folder : FALLBACK_FOLDERS) {
        HLOG_INFO(TARGET, "Copying {} from container", folder);
        const fs::path dest = dir / fallback_subfolder_name(folder);
        if (auto made = create_dirs(dest); !made) co_return fail(std::move(made.error()));
        if (!is_valid_utf8(dest.native())) co_return fail("Failed to convert dest path to string");

        auto cmd = podman_command({"cp", fmt::format("{}:{}", app, folder), dest.native()});
        if (!cmd) co_return fail(std::move(cmd.error()));
        // Run as root for a rootless kind, podman switches to the service user, who cannot
        // write into a folder that root just made with mode 0755: the copy would fail unseen
        // and the archive would hold empty folders. Hand the folder to that user.
        if (const auto& pre = cmd->pre_exec_settings(); pre && pre->uid && pre->gid) {
            if (::chown(dest.c_str(), *pre->uid, *pre->gid) != 0)
                co_return fail(Error::from_errno(errno).context(
                    fmt::format("Failed to hand {} to the service user", utf8_lossy(dest.native()))));
        }
        auto out = co_await run_command(*cmd);
        if (!out) co_return fail(std::move(out.error()));
        // Exit status and output are deliberately ignored: a missing folder is no failure.
    }

    if (auto zipped = zip_directory(dir, archive); !zipped) co_return fail(std::move(zipped.error()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) co_return fail(Error::from_error_code(ec));
    co_return archive;
}

}  // namespace hearth::common
