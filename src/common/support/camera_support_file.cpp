#include <fmt/format.h>
#include <sys/wait.h>

#include "common/support/child_process.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

Result<std::filesystem::path> camera_support_file(const CameraSupportSettings& settings) {
    std::filesystem::path path = support_archive_path("camera", settings.now, settings.dir);
    path += ".tar.gz";
    const std::string arg = path.string();
    auto status = run_with_null_stdout(settings.program, std::span(&arg, 1), settings.working_dir);
    if (!status) return fail(status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return fail(fmt::format("Camera support command failed: {}", exit_status_display(*status)));
    return path;
}

Result<std::filesystem::path> camera_support_file() {
    CameraSupportSettings settings;
    settings.now = std::chrono::system_clock::now();
    return camera_support_file(settings);
}

}  // namespace hearth::common
