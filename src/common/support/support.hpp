// Support data: names of the files and folders collected under /tmp, and zip archives of
// folder trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/support/private_dir.hpp"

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

// What a walk does with an item that is neither a regular file nor a folder.
enum class ZipLinks {
    // A link to a regular file is stored with its target's content; any other link or
    // special file becomes an empty folder entry. For trees that only we could have written.
    ReadThrough,
    // Links, FIFOs, sockets and devices get no entry and are never opened or followed; a
    // file is read only when it is a regular file itself. For trees written by someone else
    // (what podman copied out of the container).
    Skip,
};

// Caps on one archive of a tree. Past a cap the rest is left out, and an entry named
// ZIP_LEFT_OUT_NAME at the top of the archive says what was left out and why.
struct ZipCaps {
    // Entries in all, that note included. The walk stops at the cap.
    std::uint64_t entries = UINT64_MAX;
    // Bytes of all entry names together: the zip writer holds the central directory, and so
    // every name, in memory until the archive is finished. The walk stops at the cap.
    std::uint64_t name_bytes = UINT64_MAX;
    // Bytes of one entry name; a longer one is left out with everything below it.
    std::uint64_t name_length = UINT64_MAX;
    // Folder levels entered below the source; a deeper folder gets its entry, empty.
    std::size_t depth = TREE_MAX_OPEN_LEVELS;
    // Bytes read of one file; the rest of a longer file is left out.
    std::uint64_t file_bytes = UINT64_MAX;
    // Bytes read of all files together; past it files are cut or left out.
    std::uint64_t content_bytes = UINT64_MAX;
};

// What the container may put into an archive of ours: what podman copies out of it, and its
// own support file. Without ZIP64 an archive holds 65,535 entries; 16 MiB of names is 256
// bytes for each of them, and keeps the central directory held in memory near 19 MiB (names
// and 46 bytes of header each); a name is at most PATH_MAX; 256 MiB of one file keeps a few
// large logs beside each other; 960 MiB of content in all, with the local and central
// headers (at most 2 x 16 MiB of names and 76 bytes per entry) and Deflate's worst-case
// growth, keeps the archive under 1 GiB.
inline constexpr ZipCaps CONTAINER_ZIP_CAPS{
    .entries = 65535,
    .name_bytes = 16u << 20,
    .name_length = 4096,
    .depth = TREE_MAX_OPEN_LEVELS,
    .file_bytes = 256u << 20,
    .content_bytes = 960u << 20,
};

// The note of an archive from which something was left out; at the top of the archive.
// The source must not hold an entry of this name at its top.
inline constexpr std::string_view ZIP_LEFT_OUT_NAME = "left-out.txt";

// What was left out of an archive, by cap: how many items and the first of them.
struct ZipLeftOut {
    struct Items {
        std::uint64_t count = 0;
        std::string first;  // the entry name it would have had
        void add(std::string_view name) {
            if (count++ == 0) first = name;
        }
    };
    // The walk stopped at the entry or name-bytes cap before this item (empty: it did not).
    std::string stopped_at;
    bool stopped_by_names = false;  // at the name-bytes cap, else at the entry cap
    Items long_names;               // left out with everything below them
    Items deep_folders;             // kept as empty folder entries
    Items cut_files;                // cut at the per-file cap
    Items over_content;             // cut or left out at the cap on content in all

    bool any() const {
        return !stopped_at.empty() || long_names.count || deep_folders.count || cut_files.count ||
               over_content.count;
    }
};
// The note's text: one line for each cap that left something out, with the cap, how much it
// left out and the first name (control characters escaped); empty when nothing was left out.
// Pure.
std::string zip_left_out_note(const ZipLeftOut& left_out, const ZipCaps& caps);

struct ZipOptions {
    // The modification time of every entry.
    std::chrono::system_clock::time_point modified;
    // An entry whose content grows past this many bytes ends the archive with an error.
    std::uint64_t max_entry_size = ZIP_MAX_ENTRY_SIZE;
    ZipLinks links = ZipLinks::ReadThrough;
    ZipCaps caps = {};
};

// What an archive holds, beside its entries.
struct ZipSummary {
    std::uint64_t entries = 0;  // the note included
    ZipLeftOut left_out;        // what the caps left out; the archive's note tells it
};

// Permission bits of an archive we create: for root alone until a caller shares it.
inline constexpr unsigned ZIP_ARCHIVE_MODE = 0600;

// Packs the tree below `source` into the zip file `archive`, which must not exist yet (it is
// created O_EXCL|O_NOFOLLOW with mode 0600; a file or link already there is the error of
// already_exists). `source` is reached without following a link anywhere on its path (see
// reach_folder). One entry per item with its path relative to `source`, files Deflate level
// 6 with mode 0o100755, folders with mode 0o40755; links and special files as `options.links`
// says. Folders are entered only when they are folders, never through a link. The walk keeps
// no call stack per level and reads each folder as a stream; a file is read up to the size
// it had when it was opened. With ZipLinks::Skip (a tree someone else wrote) each folder is
// taken back (take_back) before it is read, so nobody adds to it any more. `options.caps`
// bound what goes in; a note entry tells what they left out. On failure the archive is left
// as far as it got, finished with a central directory where that was still possible.
Result<ZipSummary> zip_directory(const std::filesystem::path& source,
                                 const std::filesystem::path& archive, const ZipOptions& options);
// The same with the current time for all entries and links read through.
Result<ZipSummary> zip_directory(const std::filesystem::path& source,
                                 const std::filesystem::path& archive);
// The same into a file the caller opened for writing; takes over `archive_fd`.
// `shown_archive` names it in messages.
Result<ZipSummary> zip_directory_into(const std::filesystem::path& source, int archive_fd,
                                      const std::filesystem::path& shown_archive,
                                      const ZipOptions& options);
// The same for a tree and its archive side by side in a folder that the caller holds open as
// `dir_fd`: the folder `source_name` there (never through a link) into the new file
// `archive_name` there. `shown_source` and `shown_archive` name them in messages.
Result<ZipSummary> zip_directory_at(int dir_fd, const std::string& source_name,
                                    const std::filesystem::path& shown_source,
                                    const std::string& archive_name,
                                    const std::filesystem::path& shown_archive,
                                    const ZipOptions& options);

// What a support step does with its private folder when it fails: hearthd removes it, so that
// a supervisor repeating a failing export cannot fill /tmp; hearthctl keeps it for the
// administrator who asked for the data.
enum class SupportFailure { Remove, Keep };

// A collected support file in the private folder made for it; the folder, and whatever is
// still in it, goes when this goes.
struct SupportFile {
    PrivateDir dir;
    std::filesystem::path path;
};

// The camera support step (vigil-server only): the host's own program writes a second archive.
struct CameraSupportSettings {
    std::string program = "support";          // found through PATH
    std::filesystem::path dir = SUPPORT_DIR;  // holds the private folder of the run
    std::filesystem::path working_dir = "/tmp/";
    std::chrono::system_clock::time_point now;
    // When podman runs as the service user, its group, which must be able to read the
    // archive to copy it into the container.
    std::optional<gid_t> reader_group;
};
// Runs `program {private folder}/camera-support-{time}.tar.gz` with standard output on the
// null device and returns that file; "Camera support command failed: {}" when it does not
// exit with 0. The private folder is made fresh under `dir`, so the program never writes
// through a name someone prepared. With a reader group the folder and archive are shared
// with it for reading only.
Result<SupportFile> camera_support_file(const CameraSupportSettings& settings);
// The same with the fixed program, /tmp and the current time. Blocks until the program ends.
Result<SupportFile> camera_support_file(std::optional<gid_t> reader_group = std::nullopt);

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
