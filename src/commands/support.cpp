#include "commands/support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/support/container_support_file.hpp"
#include "common/support/container_support_file_fallback.hpp"
#include "common/support/host_support_file.hpp"
#include "common/support/zip_file.hpp"
#include "common/text.hpp"
#include "common/user_utils.hpp"

namespace hearth::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = SUPPORT_TARGET;

using hearth::common::ZIP_DEFLATE_LEVEL;
using hearth::common::ZIP_FILE_MODE;
using hearth::common::ZIP_VERSION_MADE_BY;
using hearth::common::zip_writer_error;

Result<void> open_entry(zipFile zf, common::ArchiveFile& archive, const zip_fileinfo& info,
                        const std::string& name, std::set<std::string>& names) {
    if (!names.insert(name).second) return fail(fmt::format("Duplicate filename: {}", name));
    const int rc = zipOpenNewFileInZip4_64(
        zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, ZIP_DEFLATE_LEVEL, 0,
        -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, ZIP_VERSION_MADE_BY,
        hearth::common::zip_name_flags(name), 0);
    if (rc != ZIP_OK) return fail(zip_writer_error(rc, archive.error()));
    return {};
}

// The entry beside a file that was cut at its cap.
Result<void> add_cut_note(zipFile zf, common::ArchiveFile& archive, const zip_fileinfo& info,
                          const std::string& name, std::uint64_t size, std::uint64_t cap,
                          std::set<std::string>& names) {
    if (auto r = open_entry(zf, archive, info, name + std::string(CUT_NOTE_SUFFIX), names); !r)
        return r;
    const std::string note = fmt::format(
        "{} held {} bytes when it was read; this archive holds its first {} bytes, the rest is "
        "left out.\n",
        name, size, cap);
    int rc = zipWriteInFileInZip(zf, note.data(), static_cast<unsigned>(note.size()));
    if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
    if (rc != ZIP_OK) return fail(zip_writer_error(rc, archive.error()));
    return {};
}

// Adds one file as an entry, then deletes it. The file is opened without following a link
// and read only when it is a regular file itself: the container's support file came out of
// the container, and a link there must not bring a host file into the archive. It is read
// up to the size it had when it was opened (whoever still holds it open for writing may
// grow it without end) and up to its cap.
Result<void> add_file(zipFile zf, common::ArchiveFile& archive, const zip_fileinfo& info,
                      const ArchiveInput& input, std::set<std::string>& names) {
    const fs::path& file = input.path;
    const std::string shown = utf8_lossy(file.native());
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("Path is not a file: {}", shown));
    if (!file.has_filename() || file.filename() == "." || file.filename() == "..")
        return fail(fmt::format("Invalid file name: {}", shown));
    const std::string name = utf8_lossy(file.filename().native());
    if (auto r = open_entry(zf, archive, info, name, names); !r) return r;

    auto in = common::open_regular(file);
    if (in && !*in) in = fail(fmt::format("{} is no longer a regular file", shown));
    if (!in) return fail(std::move(in.error()).context(fmt::format("Failed to open {}", shown)));
    const auto write_failed = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Failed to write {} to zip", shown)));
    };
    if (::fstat((*in)->get(), &st) != 0) return write_failed(Error::from_errno(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t limit = std::min(size, input.cap.value_or(size));
    std::array<char, common::ZIP_CHUNK_SIZE> chunk{};
    std::uint64_t total = 0;
    int rc = ZIP_OK;
    while (total < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - total));
        const ssize_t n = ::read((*in)->get(), chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return write_failed(Error::from_errno(errno));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        rc = zipWriteInFileInZip(zf, chunk.data(), static_cast<unsigned>(n));
        if (rc != ZIP_OK) return write_failed(zip_writer_error(rc, archive.error()));
    }
    rc = zipCloseFileInZip(zf);
    if (rc != ZIP_OK) return write_failed(zip_writer_error(rc, archive.error()));
    if (limit < size) {
        if (auto r = add_cut_note(zf, archive, info, name, size, limit, names); !r)
            return write_failed(std::move(r.error()));
    }

    if (::unlink(file.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

struct Collected {
    common::SupportFile file;
    // What is read of it at most: for what came out of the container.
    std::optional<std::uint64_t> cap;
};

// After the final archive failed: a private folder whose file is still there (not added, or
// added when the archive failed) is left on disk for the administrator, taken back, and a
// WARN names it. The other folders, emptied, go as usual.
void keep_unarchived(std::vector<Collected>& collected) {
    for (Collected& c : collected) {
        common::PrivateDir& dir = c.file.dir;
        struct stat st {};
        if (::fstatat(dir.fd(), c.file.path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        common::keep_after_failure(dir, TARGET, "Collected support data that is not in an archive");
    }
}

}  // namespace

std::vector<std::string> support_banner(std::string_view archive_path) {
    const std::string frame = "+" + std::string(67, '-') + "+";
    const std::string empty = "|" + std::string(67, ' ') + "|";
    return {
        "",    frame,
        empty, fmt::format("| Support file generated: {:<41} |", archive_path),
        empty, "| Please share this file with Marrowind support team.               |",
        empty, frame,
    };
}

Result<fs::path> create_support_archive_in(const std::vector<ArchiveInput>& files,
                                           const fs::path& dir,
                                           std::chrono::system_clock::time_point now) {
    fs::path archive = common::support_archive_path("hearth", now, dir);
    archive += ".zip";

    // The name is fixed and /tmp is everyone's: never through a link, never into a file that
    // someone prepared, and for root's eyes only.
    auto fd = common::create_file_at(AT_FDCWD, archive.native(), common::ZIP_ARCHIVE_MODE, archive);
    if (!fd) return fail(std::move(fd.error()));
    common::ArchiveFile file(fd->release());
    zipFile zf = file.open_writer();
    if (!zf) return fail(Error::from_errno(file.error() != 0 ? file.error() : EIO));

    const common::ZipTime t = common::zip_time_of(now);
    zip_fileinfo info{};
    info.tmz_date.tm_sec = t.second;
    info.tmz_date.tm_min = t.minute;
    info.tmz_date.tm_hour = t.hour;
    info.tmz_date.tm_mday = t.day;
    info.tmz_date.tm_mon = t.month - 1;
    info.tmz_date.tm_year = t.year;
    info.external_fa = ZIP_FILE_MODE << 16;

    std::set<std::string> names;
    for (const ArchiveInput& input : files) {
        if (auto added = add_file(zf, file, info, input, names); !added) {
            // Finish what was written so the archive left behind stays readable.
            zipClose(zf, nullptr);
            return fail(std::move(added.error()));
        }
    }
    if (const int rc = zipClose(zf, nullptr); rc != ZIP_OK)
        return fail(zip_writer_error(rc, file.error()));
    return archive;
}

Result<fs::path> create_support_archive(const std::vector<ArchiveInput>& files) {
    return create_support_archive_in(files, common::SUPPORT_DIR, std::chrono::system_clock::now());
}

asio::awaitable<Result<void>> run_support_with(SupportSettings settings) {
    const common::AppPaths& paths = common::app_paths();
    if (auto env = common::set_podman_user_env(); !env) co_return fail(std::move(env.error()));
    // Held until we return, whatever the outcome; dropping it kills the attach process.
    auto attach = co_await common::init_container();
    if (!attach) co_return fail(std::move(attach.error()));

    if (auto r = co_await common::wait_for_container_running(paths.app_name, settings.wait_timeout,
                                                             settings.wait_interval);
        !r)
        co_return fail(std::move(r.error()));
    if (auto r = co_await common::wait_for_systemd_ready(paths.app_name, settings.wait_timeout,
                                                         settings.wait_interval);
        !r)
        co_return fail(std::move(r.error()));

    // Each collected file sits in a private folder of its own, which goes at the end of this
    // function unless the final archive failed while the file was still there.
    std::vector<Collected> collected;

    HLOG_INFO(TARGET, "Attempting to retrieve support info from container...");
    if (auto file = co_await common::container_support_file()) {
        collected.push_back({std::move(*file), common::CONTAINER_ZIP_CAPS.content_bytes});
    } else {
        // The message is curl's or podman's standard error: the container's words.
        HLOG_ERROR(TARGET, "Failed to retrieve support info from container {}",
                   escape_outside(file.error().what()));
        HLOG_INFO(TARGET,
                  "Attempting to retrieve support info from container using fallback method...");
        // Made by us within the container's caps already.
        if (auto fallback = co_await common::container_support_file_fallback())
            collected.push_back({std::move(*fallback), std::nullopt});
        else
            HLOG_ERROR(TARGET,
                       "Failed to retrieve support info from container using fallback method {}",
                       escape_outside(fallback.error().what()));
    }

    HLOG_INFO(TARGET, "Collecting host system support info...");
    if (auto host = common::generate_host_support_file(std::nullopt, common::SupportFailure::Keep))
        collected.push_back({std::move(*host), std::nullopt});
    else
        HLOG_ERROR(TARGET, "Failed to generate host support file {}", host.error().what());

    if (paths.kind == common::AppKind::VigilServer) {
        HLOG_INFO(TARGET, "Collecting camera system support info...");
        if (auto camera = common::camera_support_file())
            collected.push_back({std::move(*camera), std::nullopt});
        else
            HLOG_ERROR(TARGET, "Failed to generate camera support file {}", camera.error().what());
    }

    // Interrupted: what was collected goes with its private folders, no archive is made.
    if (common::program_stopping()) co_return fail("Interrupted");

    HLOG_INFO(TARGET, "All support data collected. Creating final support archive\u2026");
    std::vector<ArchiveInput> files;
    for (const auto& c : collected) files.emplace_back(c.file.path, c.cap);
    auto archive = create_support_archive(files);
    if (!archive) {
        keep_unarchived(collected);
        co_return fail(std::move(archive.error()));
    }

    for (const std::string& line : support_banner(archive->native())) HLOG_INFO(TARGET, "{}", line);
    co_return Result<void>{};
}

}  // namespace hearth::commands

namespace hearth::commands {

asio::awaitable<Result<void>> run_support() {
    co_return co_await run_support_with(SupportSettings{});
}

}  // namespace hearth::commands
