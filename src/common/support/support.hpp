// Support data: names of the files and folders collected under /tmp, and zip archives of
// folder trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

// The folder that holds every support file.
inline constexpr std::string_view SUPPORT_DIR = "/tmp";

// "2025-03-01T14-02-03Z": the UTC time to the second, safe in a file name.
std::string format_support_time(std::chrono::system_clock::time_point t);

// {dir}/{prefix}-support-{time}; pure.
std::filesystem::path support_archive_path(std::string_view prefix,
                                           std::chrono::system_clock::time_point now,
                                           const std::filesystem::path& dir = SUPPORT_DIR);
// /tmp/{prefix}-support-{time} for the current time. Touches no file.
std::filesystem::path support_archive_path(std::string_view prefix);

// Date and time as the zip format stores them (local header and central directory).
struct ZipTime {
    unsigned year = 1980;  // 1980..2107
    unsigned month = 1;    // 1..12
    unsigned day = 1;      // 1..31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;  // stored in two-second steps by the format
};
// The UTC calendar time of `t`, held to the range the zip fields can express: earlier
// times give 1980-01-01 00:00:00, later ones 2107-12-31 23:59:58.
ZipTime zip_time_of(std::chrono::system_clock::time_point t);

// Bytes an entry may hold without the ZIP64 extension, which we never request: 0xFFFFFFFF
// itself is the marker that sends readers to ZIP64 fields, so the last plain size is one less.
inline constexpr std::uint64_t ZIP_MAX_ENTRY_SIZE = 0xFFFFFFFEu;
// Reads from source files and the archive's write buffer use this size, so memory stays
// flat whatever the size of the files.
inline constexpr std::size_t ZIP_CHUNK_SIZE = 8 * 1024;

struct ZipOptions {
    // The modification time of every entry.
    std::chrono::system_clock::time_point modified;
    // An entry whose content grows past this many bytes ends the archive with an error.
    std::uint64_t max_entry_size = ZIP_MAX_ENTRY_SIZE;
};

// Packs the tree below `source` into the zip file `archive` (created or truncated): one entry
// per item with its path relative to `source`, files Deflate level 6 with mode 0o100755,
// folders and other non-files as empty folder entries with mode 0o40755. Symbolic links are
// read through for files and never descended into. On failure the archive is left as far as
// it got, finished with a central directory where that was still possible.
Result<void> zip_directory(const std::filesystem::path& source,
                           const std::filesystem::path& archive, const ZipOptions& options);
// The same with the current time for all entries.
Result<void> zip_directory(const std::filesystem::path& source,
                           const std::filesystem::path& archive);

// The camera support step (vigil-server only): the host's own program writes a second archive.
struct CameraSupportSettings {
    std::string program = "support";  // found through PATH
    std::filesystem::path dir = SUPPORT_DIR;
    std::filesystem::path working_dir = "/tmp/";
    std::chrono::system_clock::time_point now;
};
// Runs `program {dir}/camera-support-{time}.tar.gz` with standard output on the null device
// and returns that path; "Camera support command failed: {}" when it does not exit with 0.
Result<std::filesystem::path> camera_support_file(const CameraSupportSettings& settings);
// The same with the fixed program, /tmp and the current time. Blocks until the program ends.
Result<std::filesystem::path> camera_support_file();

// Entry header values shared by every archive we write.
// Upper byte 3: the attributes are Unix modes; lower byte: the zip format version (6.3).
inline constexpr unsigned long ZIP_VERSION_MADE_BY = (3u << 8) | 63u;
inline constexpr unsigned long ZIP_FILE_MODE = 0100755;
inline constexpr unsigned long ZIP_DIR_MODE = 040755;
inline constexpr int ZIP_DEFLATE_LEVEL = 6;
// General purpose flag bit 11 when the name holds non-ASCII (UTF-8) bytes, else 0.
unsigned long zip_name_flags(std::string_view name);
// The error for a failed minizip call: the system error when minizip's code is ZIP_ERRNO and
// `os_error` (the errno of the failed archive write) is set, else a "Zip writer error: ..." text.
Error zip_writer_error(int code, int os_error);

}  // namespace hearth::common
