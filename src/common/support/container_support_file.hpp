// The container's own support archive: built by the supervisor inside the container on
// request, fetched there with curl and copied out with podman cp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hearth::common {

namespace asio = boost::asio;

inline constexpr std::string_view CONTAINER_SUPPORT_BASE_URL = "http://127.0.0.1:11081";
inline constexpr std::string_view CONTAINER_SUPPORT_TMP_FILE = "/tmp/support.tar.gz";

// "{base}/api/support/generate".
std::string container_support_url(std::string_view base_url);

// The three podman argument lists, in the order they run: curl inside the container, copy
// out to `dest`, remove the container's copy. Pure.
std::vector<std::vector<std::string>> container_support_steps(std::string_view app,
                                                              std::string_view dest);

// Runs the three steps for /tmp/container-support-{time} and returns that path. A step that
// cannot run fails with its error; a step that exits with another status than 0 fails with
// its standard error (invalid UTF-8 replaced) as the whole message; later steps do not run.
asio::awaitable<Result<std::filesystem::path>> container_support_file();

}  // namespace hearth::common
