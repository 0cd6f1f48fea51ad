/*
 * Writes a folder tree into a zip archive through minizip, stopping at the caps in the options and
 * recording in a summary everything it leaves out or cuts. The public entry points open the
 * archive file and the source folder, then zip_tree_into hands both to a Zipper, which walks the
 * tree with an explicit stack of open folder streams and writes one entry per item. When something
 * was left out, a final text note entry lists it. The central directory is finished with zipClose
 * even after a failed walk, so the entries written so far stay readable.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/folder_walk.hpp"
#include "common/support/private_dir.hpp"
#include "common/support/support.hpp"
#include "common/support/zip_file.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

// Options and caps are read through references, so `options` must outlive the Zipper, as it does
// in zip_tree_into.
constexpr uLong VERSION_MADE_BY = ZIP_VERSION_MADE_BY;
constexpr uLong FILE_MODE = ZIP_FILE_MODE;
constexpr uLong DIR_MODE = ZIP_DIR_MODE;
constexpr int DEFLATE_LEVEL = ZIP_DEFLATE_LEVEL;

Error walk_error(const fs::path& path, const Error& cause) {
    return Error(
        fmt::format("IO error for operation on {}: {}", utf8_lossy(path.native()), cause.what()));
}
Error walk_error(const fs::path& path, int err) {
    return walk_error(path, Error::from_errno(err));
}

class Zipper {
  public:
    Zipper(zipFile zf, ArchiveFile& file, const ZipOptions& options)
        : zf_(zf), file_(file), options_(options), caps_(options.caps) {
        // One timestamp from the options is shared by every entry; tm_zip counts months from zero,
        // hence the minus one.
        const ZipTime t = zip_time_of(options.modified);
        tm_zip date{};
        date.tm_sec = t.second;
        date.tm_min = t.minute;
        date.tm_hour = t.hour;
        date.tm_mday = t.day;
        date.tm_mon = t.month - 1;
        date.tm_year = t.year;
        file_info_.tmz_date = date;
        // Zip keeps a Unix mode in the high 16 bits of the external attributes, so the shift
        // places FILE_MODE and DIR_MODE there.
        file_info_.external_fa = FILE_MODE << 16;
        dir_info_.tmz_date = date;
        dir_info_.external_fa = DIR_MODE << 16;
    }

    // Depth first, each folder's entries in the order the file system lists them, every
    // folder entry before its content. Everything below the source is reached relative to a
    // folder descriptor, so a folder is entered only if it is a folder itself, never a link.
    // The levels below the source are held in `levels_`, not on the call stack.
    Result<ZipSummary> walk_source(UniqueFd dir, const fs::path& source) {
        // The root is entered with an empty relative name, so its children are named by their leaf
        // alone.
        if (auto r = enter(std::move(dir), source, ""); !r) return fail(std::move(r.error()));
        // Once admit has set stopped_at, the loop ends even though folders remain open on the
        // stack.
        while (!levels_.empty() && !stopped()) {
            Level& level = levels_.back();
            auto next = level.dir.next();
            if (!next) return fail(walk_error(level.path, next.error()));
            // An empty result means the folder is read to its end: it is dropped and its parent
            // resumes where it stopped.
            if (!*next) {
                levels_.pop_back();
                continue;
            }
            // The descriptor and names are taken before item(), because entering a folder pushes
            // onto levels_ and can reallocate it.
            const int dir_fd = level.dir.fd();
            const fs::path path = level.path / **next;
            // For example rel "a" and leaf "b" give "a/b"; at the root rel is empty, so the name
            // is just "b".
            const std::string rel = level.rel.empty() ? **next : level.rel + "/" + **next;
            // `level` may move once item() enters a folder.
            if (auto r = item(dir_fd, **next, path, rel); !r) return fail(std::move(r.error()));
        }
        // Closes the streams still open when the walk stopped early, before the note is written.
        levels_.clear();
        // The note fits because admit held back one entry and the note's name bytes for it.
        if (summary_.left_out.any()) {
            if (auto r = add_note(); !r) return fail(std::move(r.error()));
        }
        return std::move(summary_);
    }

  private:
    // One open folder: its stream, the path used in messages and the name relative to the source
    // used for entries.
    struct Level {
        DirStream dir;
        fs::path path;
        std::string rel;
    };

    bool stopped() const { return !summary_.left_out.stopped_at.empty(); }

    // Reads the folder open as `dir` next; a tree someone else wrote is taken back first.
    Result<void> enter(UniqueFd dir, const fs::path& path, const std::string& rel) {
        // Only in Skip mode, where links are never followed.
        if (options_.links == ZipLinks::Skip) {
            if (auto r = take_back(dir.get()); !r) return fail(walk_error(path, r.error()));
        }
        auto stream = DirStream::open(std::move(dir));
        if (!stream) return fail(walk_error(path, stream.error()));
        levels_.push_back({std::move(*stream), path, rel});
        return {};
    }

    Result<void> item(int dir_fd, const std::string& leaf, const fs::path& path,
                      const std::string& rel) {
        // The item's own status, not its target's, decides whether it is a folder to enter.
        struct stat own {};
        if (::fstatat(dir_fd, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(walk_error(path, errno));
        const std::string name = utf8_lossy(rel);

        if (options_.links == ZipLinks::Skip) {
            if (S_ISDIR(own.st_mode)) return folder(dir_fd, leaf, path, rel, name);
            // In Skip mode links, sockets, pipes and devices get no entry at all.
            if (!S_ISREG(own.st_mode)) return {};
            if (!admit(name)) return {};
            auto in = open_regular_at(dir_fd, leaf);
            if (!in) return fail(std::move(in.error()));
            if (!*in) return {};  // swapped for something else since the look
            return add_file(name, (*in)->get());
        }

        struct stat target {};
        // In follow mode a link whose target is a regular file is stored as that file's content.
        if (::fstatat(dir_fd, leaf.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)) {
            if (!admit(name)) return {};
            const UniqueFd in(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
            if (!in) return fail(Error::from_errno(errno));
            return add_file(name, in.get());
        }
        // Folders, links to folders, dangling links, sockets and pipes all become empty
        // folder entries; only real folders are entered.
        if (S_ISDIR(own.st_mode)) return folder(dir_fd, leaf, path, rel, name);
        if (!admit(name + "/")) return {};
        return add_dir(name + "/");
    }

    Result<void> folder(int dir_fd, const std::string& leaf, const fs::path& path,
                        const std::string& rel, const std::string& name) {
        if (!admit(name + "/")) return {};
        if (auto r = add_dir(name + "/"); !r) return r;
        // levels_ holds the root plus every folder entered; with depth 2, "a" and "a/b" are
        // entered, while "a/b/c" gets its entry but stays empty and is recorded.
        if (levels_.size() > caps_.depth) {
            summary_.left_out.deep_folders.add(name + "/");
            return {};
        }
        UniqueFd sub(
            ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            // A folder swapped for a link since the look stays an empty entry.
            if (options_.links == ZipLinks::Skip && (errno == ENOTDIR || errno == ELOOP)) return {};
            return fail(walk_error(path, errno));
        }
        return enter(std::move(sub), path, rel);
    }

    // Whether an entry of this name still fits; records what it is left out for when not.
    // A note entry always fits in what is held back for it.
    bool admit(const std::string& name) {
        ZipLeftOut& left = summary_.left_out;
        // A long name is skipped and recorded but does not stop the walk; for a folder, nothing
        // below it is reached either.
        if (name.size() > caps_.name_length) {
            left.long_names.add(name);
            return false;
        }
        const std::uint64_t note_names = ZIP_LEFT_OUT_NAME.size();
        // Example with caps.entries 10: names are admitted while entries is at most 8, so at most
        // 9 entries are written, and the tenth is left for the note.
        if (summary_.entries + 1 >= caps_.entries) {
            left.stopped_at = name;
        } else if (name_bytes_ + name.size() + note_names > caps_.name_bytes) {
            left.stopped_at = name;
            left.stopped_by_names = true;
        }
        // Any name that sets stopped_at is refused, and the walk loop ends on its next turn.
        return left.stopped_at.empty();
    }

    Result<void> open_entry(const std::string& name, const zip_fileinfo& info, int method,
                            int level) {
        // Raw deflate (negative window bits) as zip requires, with the UTF-8 name flag from
        // zip_name_flags and ZIP64 turned off.
        const int rc =
            zipOpenNewFileInZip4_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, VERSION_MADE_BY, zip_name_flags(name), 0);
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        // Entries and name bytes are counted only after minizip accepted the entry, so admit's
        // sums match what the archive holds.
        ++summary_.entries;
        name_bytes_ += name.size();
        return {};
    }

    Result<void> close_entry() {
        const int rc = zipCloseFileInZip(zf_);
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        return {};
    }

    Result<void> add_dir(const std::string& name) {
        // Method 0 stores without compression; a folder entry has no data.
        if (auto r = open_entry(name, dir_info_, 0, 0); !r) return r;
        return close_entry();
    }

    // Reads no further than the size the file had when it was opened, so a file that keeps
    // growing meanwhile ends all the same, and no further than the caps.
    Result<void> add_file(const std::string& name, int in) {
        struct stat st {};
        if (::fstat(in, &st) != 0) return fail(Error::from_errno(errno));
        // A negative size is read as zero, which makes an empty entry.
        std::uint64_t limit = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        if (limit > caps_.file_bytes) {
            summary_.left_out.cut_files.add(name);
            limit = caps_.file_bytes;
        }
        // Never underflows: content_bytes_ grows only by what was read, and that is at most
        // content_left.
        const std::uint64_t content_left = caps_.content_bytes - content_bytes_;
        if (limit > content_left) {
            summary_.left_out.over_content.add(name);
            // With the content budget spent, the file gets no entry at all, though it is still
            // recorded in over_content.
            if (content_left == 0) return {};
            limit = content_left;
        }

        if (auto r = open_entry(name, file_info_, Z_DEFLATED, DEFLATE_LEVEL); !r) return r;
        std::uint64_t total = 0;
        // A file that shrank since fstat ends early at a zero read, giving a shorter entry.
        while (total < limit) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), limit - total));
            const ssize_t n = ::read(in, chunk_.data(), want);
            if (n < 0) {
                // An interrupted read is retried without counting anything.
                if (errno == EINTR) continue;
                return fail(Error::from_errno(errno));
            }
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Stop before the sizes overflow their 32-bit fields: the entry stays readable,
            // cut at the last whole chunk.
            if (total > options_.max_entry_size)
                return fail(fmt::format(
                    "File {} is too large for the archive: an entry must stay below 4 GiB", name));
            // Only the bytes actually read are written, so a short read never pads the entry.
            const int rc = zipWriteInFileInZip(zf_, chunk_.data(), static_cast<unsigned>(n));
            if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        }
        // Only after the whole body is written, so a failed file does not charge the content
        // budget.
        content_bytes_ += total;
        return close_entry();
    }

    Result<void> add_note() {
        // Built from the same caps, so the numbers in the note are the limits that were applied.
        const std::string note = zip_left_out_note(summary_.left_out, caps_);
        if (auto r =
                open_entry(std::string(ZIP_LEFT_OUT_NAME), file_info_, Z_DEFLATED, DEFLATE_LEVEL);
            !r)
            return r;
        const int rc = zipWriteInFileInZip(zf_, note.data(), static_cast<unsigned>(note.size()));
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        return close_entry();
    }

    // The writer is owned by zip_tree_into, which closes it after the walk.
    zipFile zf_;
    ArchiveFile& file_;
    const ZipOptions& options_;
    const ZipCaps& caps_;
    // The stack of open folders; the last one is the folder being read.
    std::vector<Level> levels_;
    ZipSummary summary_;
    // Sum of the lengths of all entry names written, compared with caps.name_bytes.
    std::uint64_t name_bytes_ = 0;
    // Bytes of file content written so far, kept at or below caps.content_bytes.
    std::uint64_t content_bytes_ = 0;
    zip_fileinfo file_info_{};
    zip_fileinfo dir_info_{};
    // Reused for every read; the Zipper is created with make_unique, so this buffer is kept off
    // the stack.
    std::array<char, ZIP_CHUNK_SIZE> chunk_{};
};

}  // namespace

namespace {

// The folder `source`, reached without following a link anywhere on its path, open for
// reading.
Result<UniqueFd> open_source(const fs::path& source) {
    auto reached = reach_folder(source.native());
    if (!reached) {
        const WalkStop& stop = reached.error();
        if (stop.link) return fail(walk_error(source, Error(stop.message())));
        return fail(walk_error(source, stop.os_error));
    }
    // Opens "." relative to the reached descriptor, giving a new descriptor with O_RDONLY and
    // O_DIRECTORY for the walk.
    UniqueFd dir(::openat(reached->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(walk_error(source, errno));
    return dir;
}

// Writes the archive of the folder open as `source_dir` (named `source` in messages) into
// `archive_fd`. A source that could not be opened leaves an archive without entries.
Result<ZipSummary> zip_tree_into(Result<UniqueFd> source_dir, const fs::path& source,
                                 int archive_fd, const fs::path& shown_archive,
                                 const ZipOptions& options) {
    ArchiveFile file(archive_fd);
    zipFile zf = file.open_writer();
    // minizip may fail without an I/O error being recorded; ENOMEM then stands in as the reason.
    if (!zf) return fail(Error::from_errno(file.error() != 0 ? file.error() : ENOMEM));

    // The walk runs only when the source opened; otherwise its error passes through and the
    // archive is still finished.
    auto walked = source_dir ? std::make_unique<Zipper>(zf, file, options)
                                   ->walk_source(std::move(*source_dir), source)
                             : Result<ZipSummary>(fail(std::move(source_dir.error())));

    // Finishing also runs after a failure, so the entries written so far stay readable.
    const int rc = zipClose(zf, nullptr);
    // After a failed walk the walk's error is returned, and a close failure is only printed to
    // stderr.
    if (!walked) {
        if (rc != ZIP_OK)
            std::fprintf(stderr, "Failed to finish the zip archive %s: %s\n",
                         utf8_lossy(shown_archive.native()).c_str(),
                         zip_writer_error(rc, file.error()).what().c_str());
        return walked;
    }
    // After a full walk a failed close fails the call, since the archive may be incomplete.
    if (rc != ZIP_OK) return fail(zip_writer_error(rc, file.error()));
    return walked;
}

}  // namespace

Result<ZipSummary> zip_directory_into(const fs::path& source, int archive_fd,
                                      const fs::path& shown_archive, const ZipOptions& options) {
    return zip_tree_into(open_source(source), source, archive_fd, shown_archive, options);
}

Result<ZipSummary> zip_directory(const fs::path& source, const fs::path& archive,
                                 const ZipOptions& options) {
    // Never through a link, never into a file that was already there.
    auto fd = create_file_at(AT_FDCWD, archive.native(), ZIP_ARCHIVE_MODE, archive);
    if (!fd) return fail(std::move(fd.error()));
    // release() passes ownership of the descriptor to the ArchiveFile, which closes it.
    return zip_directory_into(source, fd->release(), archive, options);
}

Result<ZipSummary> zip_directory_at(int dir_fd, const std::string& source_name,
                                    const fs::path& shown_source, const std::string& archive_name,
                                    const fs::path& shown_archive, const ZipOptions& options) {
    // The archive is created before the source is opened, so a missing source still leaves an
    // archive without entries.
    auto archive = create_file_at(dir_fd, archive_name, ZIP_ARCHIVE_MODE, shown_archive);
    if (!archive) return fail(std::move(archive.error()));
    Result<UniqueFd> source = UniqueFd(
        ::openat(dir_fd, source_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An invalid UniqueFd means openat failed, and errno still holds its reason.
    if (!*source) source = fail(walk_error(shown_source, errno));
    return zip_tree_into(std::move(source), shown_source, archive->release(), shown_archive,
                         options);
}

Result<ZipSummary> zip_directory(const fs::path& source, const fs::path& archive) {
    // Every entry is dated with the time of the call.
    return zip_directory(source, archive, ZipOptions{std::chrono::system_clock::now()});
}

std::string zip_left_out_note(const ZipLeftOut& left_out, const ZipCaps& caps) {
    // Nothing left out gives an empty note.
    if (!left_out.any()) return {};
    std::string note = "Not everything in the folder is in this archive. Left out:\n";
    if (!left_out.stopped_at.empty()) {
        note += fmt::format("- {} and everything after it: the archive holds ",
                            escape_outside(left_out.stopped_at));
        // stopped_by_names tells which cap ended the walk, so only that cap is named.
        note += left_out.stopped_by_names
                    ? fmt::format("at most {} bytes of entry names\n", caps.name_bytes)
                    : fmt::format("at most {} entries\n", caps.entries);
    }
    const auto items = [&](const ZipLeftOut::Items& items, const std::string& what) {
        // Categories with no items produce no line.
        if (items.count == 0) return;
        note +=
            fmt::format("- {} {}; the first: {}\n", items.count, what, escape_outside(items.first));
    };
    items(left_out.long_names,
          fmt::format("names longer than {} bytes: left out with everything in them",
                      caps.name_length));
    items(left_out.deep_folders,
          fmt::format("folders more than {} levels down: kept empty", caps.depth));
    items(left_out.cut_files,
          fmt::format("files longer than {} bytes: cut there", caps.file_bytes));
    items(left_out.over_content,
          fmt::format("files past {} bytes of file content in all: cut or left out",
                      caps.content_bytes));
    return note;
}

Error zip_writer_error(int code, int os_error) {
    // A write failure reports the operating-system error that ArchiveFile recorded, when there is
    // one.
    if (code == ZIP_ERRNO && os_error != 0) return Error::from_errno(os_error);
    switch (code) {
        case ZIP_ERRNO:
            return Error("Zip writer error: write to the archive failed");
        case ZIP_PARAMERROR:
            return Error("Zip writer error: invalid parameter");
        case ZIP_BADZIPFILE:
            return Error("Zip writer error: entry needs ZIP64");
        case ZIP_INTERNALERROR:
            return Error("Zip writer error: internal error");
        default:
            // Other codes fall back to zlib's description of the code.
            return Error(fmt::format("Zip writer error: {}", ::zError(code)));
    }
}

// Bit 11 of the zip general-purpose flags marks a name as UTF-8; it is set only when some byte is
// outside ASCII, so pure ASCII names carry no flag.
unsigned long zip_name_flags(std::string_view name) {
    for (const unsigned char c : name)
        if (c >= 0x80) return 1u << 11;
    return 0;
}

}  // namespace hearth::common
