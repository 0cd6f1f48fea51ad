#include <fcntl.h>
#include <fmt/format.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/support/private_dir.hpp"
#include "common/support/support.hpp"
#include "common/support/zip_file.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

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
        : zf_(zf), file_(file), options_(options) {
        const ZipTime t = zip_time_of(options.modified);
        tm_zip date{};
        date.tm_sec = t.second;
        date.tm_min = t.minute;
        date.tm_hour = t.hour;
        date.tm_mday = t.day;
        date.tm_mon = t.month - 1;
        date.tm_year = t.year;
        file_info_.tmz_date = date;
        file_info_.external_fa = FILE_MODE << 16;
        dir_info_.tmz_date = date;
        dir_info_.external_fa = DIR_MODE << 16;
    }

    Result<void> walk_source(const fs::path& source) {
        UniqueFd dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail(walk_error(source, errno));
        return walk(dir.get(), source, "");
    }

  private:
    // Depth first, each folder's entries in the order the file system lists them, every
    // folder entry before its content. Everything below `dir_fd` is reached relative to a
    // folder descriptor, so a folder is entered only if it is a folder itself, never a link.
    Result<void> walk(int dir_fd, const fs::path& dir, const std::string& prefix) {
        auto names = names_in(dir_fd);
        if (!names) return fail(walk_error(dir, names.error()));
        for (const std::string& leaf : *names) {
            const fs::path path = dir / leaf;
            const std::string rel = prefix.empty() ? leaf : prefix + "/" + leaf;
            if (auto r = item(dir_fd, leaf, path, rel); !r) return r;
        }
        return {};
    }

    Result<void> item(int dir_fd, const std::string& leaf, const fs::path& path,
                      const std::string& rel) {
        struct stat own {};
        if (::fstatat(dir_fd, leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(walk_error(path, errno));
        const std::string name = utf8_lossy(rel);

        if (options_.links == ZipLinks::Skip) {
            if (S_ISDIR(own.st_mode)) return folder(dir_fd, leaf, path, rel, name);
            if (!S_ISREG(own.st_mode)) return {};
            auto in = open_regular_at(dir_fd, leaf);
            if (!in) return fail(std::move(in.error()));
            if (!*in) return {};  // swapped for something else since the look
            return add_file(name, (*in)->get());
        }

        struct stat target {};
        if (::fstatat(dir_fd, leaf.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)) {
            const UniqueFd in(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
            if (!in) return fail(Error::from_errno(errno));
            return add_file(name, in.get());
        }
        // Folders, links to folders, dangling links, sockets and pipes all become empty
        // folder entries; only real folders are entered.
        if (S_ISDIR(own.st_mode)) return folder(dir_fd, leaf, path, rel, name);
        return add_dir(name + "/");
    }

    Result<void> folder(int dir_fd, const std::string& leaf, const fs::path& path,
                        const std::string& rel, const std::string& name) {
        if (auto r = add_dir(name + "/"); !r) return r;
        const UniqueFd sub(
            ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            // A folder swapped for a link since the look stays an empty entry.
            if (options_.links == ZipLinks::Skip && (errno == ENOTDIR || errno == ELOOP)) return {};
            return fail(walk_error(path, errno));
        }
        return walk(sub.get(), path, rel);
    }

    Result<void> open_entry(const std::string& name, const zip_fileinfo& info, int method,
                            int level) {
        const int rc =
            zipOpenNewFileInZip4_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, VERSION_MADE_BY, zip_name_flags(name), 0);
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        return {};
    }

    Result<void> add_dir(const std::string& name) {
        if (auto r = open_entry(name, dir_info_, 0, 0); !r) return r;
        const int rc = zipCloseFileInZip(zf_);
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        return {};
    }

    Result<void> add_file(const std::string& name, int in) {
        if (auto r = open_entry(name, file_info_, Z_DEFLATED, DEFLATE_LEVEL); !r) return r;
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in, chunk_.data(), chunk_.size());
            if (n < 0) {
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
            const int rc = zipWriteInFileInZip(zf_, chunk_.data(), static_cast<unsigned>(n));
            if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        }
        const int rc = zipCloseFileInZip(zf_);
        if (rc != ZIP_OK) return fail(zip_writer_error(rc, file_.error()));
        return {};
    }

    zipFile zf_;
    ArchiveFile& file_;
    const ZipOptions& options_;
    zip_fileinfo file_info_{};
    zip_fileinfo dir_info_{};
    std::array<char, ZIP_CHUNK_SIZE> chunk_{};
};

}  // namespace

Result<void> zip_directory_into(const fs::path& source, int archive_fd,
                                const fs::path& shown_archive, const ZipOptions& options) {
    ArchiveFile file(archive_fd);
    zipFile zf = file.open_writer();
    if (!zf) return fail(Error::from_errno(file.error() != 0 ? file.error() : ENOMEM));

    auto walked = std::make_unique<Zipper>(zf, file, options)->walk_source(source);

    // Finishing also runs after a failure, so the entries written so far stay readable.
    const int rc = zipClose(zf, nullptr);
    if (!walked) {
        if (rc != ZIP_OK)
            std::fprintf(stderr, "Failed to finish the zip archive %s: %s\n",
                         utf8_lossy(shown_archive.native()).c_str(),
                         zip_writer_error(rc, file.error()).what().c_str());
        return walked;
    }
    if (rc != ZIP_OK) return fail(zip_writer_error(rc, file.error()));
    return {};
}

Result<void> zip_directory(const fs::path& source, const fs::path& archive,
                           const ZipOptions& options) {
    // Never through a link, never into a file that was already there.
    auto fd = create_file_at(AT_FDCWD, archive.native(), ZIP_ARCHIVE_MODE, archive);
    if (!fd) return fail(std::move(fd.error()));
    return zip_directory_into(source, fd->release(), archive, options);
}

Result<void> zip_directory(const fs::path& source, const fs::path& archive) {
    return zip_directory(source, archive, ZipOptions{std::chrono::system_clock::now()});
}

Error zip_writer_error(int code, int os_error) {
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
            return Error(fmt::format("Zip writer error: {}", ::zError(code)));
    }
}

unsigned long zip_name_flags(std::string_view name) {
    for (const unsigned char c : name)
        if (c >= 0x80) return 1u << 11;
    return 0;
}

}  // namespace hearth::common
