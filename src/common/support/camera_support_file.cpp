/*
 * Runs the camera support program so that it writes a .tar.gz archive into a fresh private folder,
 * and returns that archive together with its folder. The program's standard output is discarded,
 * and an abnormal or non-zero exit becomes an error. When a reader group is given, the archive is
 * shared with that group before it is returned. The second overload fills in the current time.
 */
#include <fmt/format.h>
#include <sys/wait.h>

#include "common/command_execution.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

Result<SupportFile> camera_support_file(const CameraSupportSettings& settings) {
    auto dir = PrivateDir::create(settings.dir, "hearth-camera-");
    if (!dir) return fail(std::move(dir.error()));
    std::filesystem::path path = support_archive_path("camera", settings.now, dir->path());
    path += ".tar.gz";
    Command program(settings.program);
    program.arg(path.string()).current_dir(settings.working_dir.string()).set_stdout(Stdio::Null);
    auto status = run_blocking(program);
    if (!status) return fail(status.error());
    // A child killed by a signal fails WIFEXITED, so it counts as a failure even though it has no
    // exit code.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return fail(fmt::format("Camera support command failed: {}", exit_status_display(*status)));
    if (settings.reader_group) {
        if (auto r = dir->share_file_for_reading(path.filename().native(), *settings.reader_group);
            !r)
            return fail(std::move(r.error()));
    }
    return SupportFile{std::move(*dir), std::move(path)};
}

Result<SupportFile> camera_support_file(std::optional<gid_t> reader_group) {
    CameraSupportSettings settings;
    settings.now = std::chrono::system_clock::now();
    settings.reader_group = reader_group;
    return camera_support_file(settings);
}

}  // namespace hearth::common
