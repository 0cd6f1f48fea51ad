#include <dirent.h>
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

#include "common/support/support.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

constexpr uLong VERSION_MADE_BY = ZIP_VERSION_MADE_BY;
constexpr uLong FILE_MODE = ZIP_FILE_MODE;
constexpr uLong DIR_MODE = ZIP_DIR_MODE;
constexpr int DEFLATE_LEVEL = ZIP_DEFLATE_LEVEL;

// The archive file behind an 8 KiB write buffer, driven by minizip through its I/O callbacks.
// We own the descriptor so the operating-system error of every failed call reaches the caller.
class ArchiveFile {
  public:
    explicit ArchiveFile(int fd) : fd_(fd) {}
    ~ArchiveFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // The last operating-system error seen, 0 when none.
    int error() const { return err_; }

    std::size_t write(const void* data, std::size_t size) {
        if (err_ != 0) return 0;
        if (len_ + size > buf_.size() && !flush()) return 0;
        // Large blocks (minizip hands over up to 64 KiB of compressed data) skip the buffer.
        if (size >= buf_.size()) {
            if (!write_all(static_cast<const char*>(data), size)) return 0;
        } else {
            std::memcpy(buf_.data() + len_, data, size);
            len_ += size;
        }
        pos_ += size;
        return size;
    }

    std::uint64_t tell() const { return pos_; }

    bool seek(std::uint64_t offset, int origin) {
        if (!flush()) return false;
        int whence = SEEK_SET;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
        if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
        const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
        if (at < 0) {
            err_ = errno;
            return false;
        }
        pos_ = static_cast<std::uint64_t>(at);
        return true;
    }

    bool close() {
        const bool flushed = flush();
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0 && err_ == 0) err_ = errno;
        return flushed && rc == 0;
    }

  private:
    bool flush() {
        if (err_ != 0) return false;
        if (len_ == 0) return true;
        if (!write_all(buf_.data(), len_)) return false;
        len_ = 0;
        return true;
    }

    bool write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                err_ = errno;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    int fd_;
    std::array<char, ZIP_CHUNK_SIZE> buf_{};
    std::size_t len_ = 0;
    std::uint64_t pos_ = 0;
    int err_ = 0;
};

// minizip I/O callbacks; `opaque` is the ArchiveFile.
ArchiveFile& archive_of(voidpf opaque) {
    return *static_cast<ArchiveFile*>(opaque);
}
voidpf ZCALLBACK io_open(voidpf opaque, const void*, int) {
    return opaque;
}
uLong ZCALLBACK io_read(voidpf, voidpf, void*, uLong) {
    return 0;
}
uLong ZCALLBACK io_write(voidpf opaque, voidpf, const void* buf, uLong size) {
    return archive_of(opaque).write(buf, size);
}
ZPOS64_T ZCALLBACK io_tell(voidpf opaque, voidpf) {
    return archive_of(opaque).tell();
}
long ZCALLBACK io_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    return archive_of(opaque).seek(offset, origin) ? 0 : -1;
}
int ZCALLBACK io_close(voidpf opaque, voidpf) {
    return archive_of(opaque).close() ? 0 : -1;
}
int ZCALLBACK io_error(voidpf opaque, voidpf) {
    return archive_of(opaque).error();
}

Error walk_error(const fs::path& path, int err) {
    return Error(fmt::format("IO error for operation on {}: {}", utf8_lossy(path.native()),
                             Error::from_errno(err).what()));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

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

    // Depth first, each folder's entries in the order the file system lists them, every
    // folder entry before its content.
    Result<void> walk(const fs::path& dir, const std::string& prefix) {
        std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
        if (!d) return fail(walk_error(dir, errno));
        for (;;) {
            errno = 0;
            const dirent* ent = ::readdir(d.get());
            if (!ent) {
                if (errno != 0) return fail(walk_error(dir, errno));
                return {};
            }
            const std::string_view leaf = ent->d_name;
            if (leaf == "." || leaf == "..") continue;
            const fs::path path = dir / leaf;
            std::string rel = prefix.empty() ? std::string(leaf) : prefix + "/" + std::string(leaf);

            bool descend = ent->d_type == DT_DIR;
            if (ent->d_type == DT_UNKNOWN) {
                struct stat lst {};
                if (::lstat(path.c_str(), &lst) != 0) return fail(walk_error(path, errno));
                descend = S_ISDIR(lst.st_mode);
            }

            struct stat st {};
            const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            const std::string name = utf8_lossy(rel);
            if (regular) {
                if (auto r = add_file(name, path); !r) return r;
            } else {
                // Folders, links to folders, dangling links, sockets and pipes all become empty
                // folder entries; only real folders are entered.
                if (auto r = add_dir(name + "/"); !r) return r;
                if (descend) {
                    if (auto r = walk(path, rel); !r) return r;
                }
            }
        }
    }

  private:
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

    Result<void> add_file(const std::string& name, const fs::path& path) {
        const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return fail(Error::from_errno(errno));
        if (auto r = open_entry(name, file_info_, Z_DEFLATED, DEFLATE_LEVEL); !r) return r;
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), chunk_.data(), chunk_.size());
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

Result<void> zip_directory(const fs::path& source, const fs::path& archive,
                           const ZipOptions& options) {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    ArchiveFile file(fd);

    zlib_filefunc64_def io{};
    io.zopen64_file = io_open;
    io.zread_file = io_read;
    io.zwrite_file = io_write;
    io.ztell64_file = io_tell;
    io.zseek64_file = io_seek;
    io.zclose_file = io_close;
    io.zerror_file = io_error;
    io.opaque = &file;
    zipFile zf = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zf) return fail(Error::from_errno(file.error() != 0 ? file.error() : ENOMEM));

    auto walked = std::make_unique<Zipper>(zf, file, options)->walk(source, "");

    // Finishing also runs after a failure, so the entries written so far stay readable.
    const int rc = zipClose(zf, nullptr);
    if (!walked) {
        if (rc != ZIP_OK)
            std::fprintf(stderr, "Failed to finish the zip archive %s: %s\n", archive.c_str(),
                         zip_writer_error(rc, file.error()).what().c_str());
        return walked;
    }
    if (rc != ZIP_OK) return fail(zip_writer_error(rc, file.error()));
    return {};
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
