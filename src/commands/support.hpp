// `support`: joins the container's support data (or copies of its log folders), the host
// diagnostics and, for vigil-server, the camera archive into one zip archive in /tmp and
// shows its path in a banner. Log target: hearth_app::commands::support.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/support/support.hpp"

namespace hearth::commands {

namespace asio = boost::asio;

inline constexpr std::string_view SUPPORT_TARGET = "hearth_app::commands::support";
inline constexpr std::chrono::milliseconds SUPPORT_WAIT_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds SUPPORT_WAIT_INTERVAL = std::chrono::seconds(3);

// The eight banner lines that show the archive's path (the first one empty). Pure.
std::vector<std::string> support_banner(std::string_view archive_path);

// Packs the files, in order, into {dir}/hearth-support-{time of now}.zip: one top-level entry
// per file under its own name, Deflate level 6, mode 0o100755, the time `now` (UTC) on every
// entry. Each file is deleted once it is in the archive. The first failure ends the archive
// and is returned; files not yet added stay where they are.
Result<std::filesystem::path> create_support_archive_in(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now);
// The same in /tmp at the current time.
Result<std::filesystem::path> create_support_archive(const std::vector<std::filesystem::path>& files);

// The command: preparation (service-user environment, container, waits), collection, final
// archive, banner. Only preparation and the final archive can fail it.
asio::awaitable<Result<void>> run_support();

}  // namespace hearth::commands
