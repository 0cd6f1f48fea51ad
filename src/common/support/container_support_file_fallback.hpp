// When the container cannot build its support archive: copies of its log folders, zipped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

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

// The local sub-folder of a container folder: every trailing "/." removed, then every
// leading "/", then each remaining "/" replaced by "_" ("/var/log/." gives "var_log"). Pure.
std::string fallback_subfolder_name(std::string_view container_path);

// Copies each fallback folder into /tmp/container-fallback-support-{time}/{sub-folder},
// zips that folder into the same name with ".zip" added, removes the folder and returns the
// archive's path. The outcome of each copy is not examined: a folder missing in the
// container leaves its sub-folder empty. When podman runs as the service user, the
// sub-folders are handed to that user so the copies can land in them.
asio::awaitable<Result<std::filesystem::path>> container_support_file_fallback();

}  // namespace hearth::common
