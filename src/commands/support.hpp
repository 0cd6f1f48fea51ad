// `support`: joins the container's support data (or copies of its log folders), the host
// diagnostics and, for vigil-server, the camera archive into one zip archive in /tmp and
// shows its path in a banner. Log target: hearth_app::commands::support.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// One file for the final archive.
struct ArchiveInput {
    ArchiveInput(std::filesystem::path p, std::optional<std::uint64_t> c = std::nullopt)
        : path(std::move(p)), cap(c) {}
    std::filesystem::path path;
    // At most this many bytes of it go into the archive (for a file that came out of the
    // container); past it, an entry "{name}-left-out.txt" beside it says what was left out.
    std::optional<std::uint64_t> cap;
};
inline constexpr std::string_view CUT_NOTE_SUFFIX = "-left-out.txt";

// Packs the files, in order, into {dir}/hearth-support-{time of now}.zip: one top-level entry
// per file under its own name, Deflate level 6, mode 0o100755, the time `now` (UTC) on every
// entry. A file is read up to the size it had when it was opened, and up to its cap. Each
// file is deleted once it is in the archive. The first failure ends the archive and is
// returned; files not yet added stay where they are.
Result<std::filesystem::path> create_support_archive_in(const std::vector<ArchiveInput>& files,
                                                        const std::filesystem::path& dir,
                                                        std::chrono::system_clock::time_point now);
// The same in /tmp at the current time.
Result<std::filesystem::path> create_support_archive(const std::vector<ArchiveInput>& files);

struct SupportSettings {
    // Of both readiness waits (container running, systemd ready).
    std::chrono::milliseconds wait_timeout = SUPPORT_WAIT_TIMEOUT;
    std::chrono::milliseconds wait_interval = SUPPORT_WAIT_INTERVAL;
};

// The command: preparation (service-user environment, container, waits), collection, final
// archive, banner. Only preparation and the final archive can fail it; when the final archive
// fails, each collected file not in it stays in its private folder, which a WARN names.
asio::awaitable<Result<void>> run_support_with(SupportSettings settings);
asio::awaitable<Result<void>> run_support();

}  // namespace hearth::commands
