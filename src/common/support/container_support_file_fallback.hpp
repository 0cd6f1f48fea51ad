// When the container cannot build its support archive: copies of its log folders, zipped.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/support/support.hpp"

namespace hearth::common {

namespace asio = boost::asio;

inline constexpr std::string_view CONTAINER_SUPPORT_FALLBACK_TARGET =
    "hearth_app::common::support::container_support_file_fallback";

// The container's log folders, in the order they are copied. The trailing "/." makes
// podman cp copy a folder's content rather than the folder itself.
inline constexpr std::array<std::string_view, 8> FALLBACK_FOLDERS = {
    "/var/log/.",
    "/data/tessel-core/logs/.",
    "/data/tessel/logs/.",
    "/data/cloudlet-agent/log/.",
    "/data/cloudlet-user-assets/log/.",
    "/data/orrin/log/.",
    "/data/bramble/log/.",
    "/data/tessel-directory/log/.",
};

// A copy that has not ended by then is stopped and ends the fallback: a container stuck
// enough to hold podman cp this long will not answer the next copy either.
inline constexpr std::chrono::milliseconds FALLBACK_COPY_LIMIT = std::chrono::minutes(10);

// The local sub-folder of a container folder: every trailing "/." removed, then every
// leading "/", then each remaining "/" replaced by "_" ("/var/log/." gives "var_log"). Pure.
std::string fallback_subfolder_name(std::string_view container_path);

// In a private folder made fresh under `parent`: copies each fallback folder into
// container-fallback-support-{time}/{sub-folder}, zips that folder into the same name with
// ".zip" added (links, FIFOs, sockets and devices from the container left out, nothing
// followed, within CONTAINER_ZIP_CAPS: what they leave out is told by the archive's
// left-out.txt and a WARN), removes the folder and returns the archive with its private
// folder. The
// outcome of each copy is not examined: a folder missing in the container leaves its
// sub-folder empty. When podman runs as the service user, that user may pass through the
// folders above and write into the sub-folders (handed to it through their descriptors)
// while the copies run, and reaches nothing once they are done. A copy that cannot run, or
// does not end within `copy_limit` (logged as a WARN), fails the whole with its error.
asio::awaitable<Result<SupportFile>> container_support_file_fallback(
    std::filesystem::path parent, std::chrono::system_clock::time_point now,
    std::chrono::milliseconds copy_limit = FALLBACK_COPY_LIMIT);
// The same in /tmp at the current time.
asio::awaitable<Result<SupportFile>> container_support_file_fallback();

}  // namespace hearth::common
