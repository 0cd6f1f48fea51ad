// The container's own support archive: built by the supervisor inside the container on
// request, fetched there with curl and copied out with podman cp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/support/support.hpp"

namespace hearth::common {

namespace asio = boost::asio;

inline constexpr std::string_view CONTAINER_SUPPORT_TARGET =
    "hearth_app::common::support::container_support_file";
inline constexpr std::string_view CONTAINER_SUPPORT_BASE_URL = "http://127.0.0.1:11081";
inline constexpr std::string_view CONTAINER_SUPPORT_TMP_FILE = "/tmp/support.tar.gz";

// "{base}/api/support/generate".
std::string container_support_url(std::string_view base_url);

// The three podman argument lists, in the order they run: curl inside the container, copy
// out to `dest`, remove the container's copy. Pure.
std::vector<std::vector<std::string>> container_support_steps(std::string_view app,
                                                              std::string_view dest);

struct ContainerSupportSettings {
    std::filesystem::path dir = SUPPORT_DIR;  // holds the private folder of the run
    std::chrono::system_clock::time_point now;
    // The supervisor builds its archive while curl waits: minutes on a busy appliance.
    std::chrono::milliseconds request_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds copy_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds remove_timeout = std::chrono::minutes(1);
};

// Runs the three steps for container-support-{time} in a private folder made fresh under
// `dir` and returns that file with its folder. A step that cannot run, or does not end
// within its time limit (logged as a WARN), fails with its error; a step that exits with
// another status than 0 fails with its standard error (invalid UTF-8 replaced) as the whole
// message; later steps do not run. The folder is open to the service user's group only
// while podman copies into it, and what arrived must be a regular file, not a link or any
// other kind of file.
asio::awaitable<Result<SupportFile>> container_support_file(ContainerSupportSettings settings);
// The same in /tmp at the current time.
asio::awaitable<Result<SupportFile>> container_support_file();

}  // namespace hearth::common
