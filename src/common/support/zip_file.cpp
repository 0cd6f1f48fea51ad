/*
 * Connects minizip's file callbacks to ArchiveFile, which writes through its own descriptor behind
 * a buffer. open_writer installs the callbacks with the ArchiveFile itself as the opaque pointer,
 * so each callback turns back into a method call on it. Writes collect in buf_ while pos_ tracks
 * the logical position, and seek and close flush first. The first operating-system error is kept
 * in err_; after it, writes and flushes fail without touching the file.
 */
#include "common/support/zip_file.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace hearth::common {

namespace {

// minizip I/O callbacks; `opaque` is the ArchiveFile.
ArchiveFile& archive_of(voidpf opaque) {
    return *static_cast<ArchiveFile*>(opaque);
}
voidpf ZCALLBACK io_open(voidpf opaque, const void*, int) {
    // The ArchiveFile serves as the stream handle, so the stream arguments of the other callbacks
    // go unused.
    return opaque;
}
uLong ZCALLBACK io_read(voidpf, voidpf, void*, uLong) {
    // Reads nothing: the file is only written.
    return 0;
}
uLong ZCALLBACK io_write(voidpf opaque, voidpf, const void* buf, uLong size) {
    return archive_of(opaque).write(buf, size);
}
ZPOS64_T ZCALLBACK io_tell(voidpf opaque, voidpf) {
    return archive_of(opaque).tell();
}
long ZCALLBACK io_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    // minizip expects 0 on success and -1 on failure.
    return archive_of(opaque).seek(offset, origin) ? 0 : -1;
}
int ZCALLBACK io_close(voidpf opaque, voidpf) {
    return archive_of(opaque).close() ? 0 : -1;
}
int ZCALLBACK io_error(voidpf opaque, voidpf) {
    return archive_of(opaque).error();
}

}  // namespace

zipFile ArchiveFile::open_writer() {
    zlib_filefunc64_def io{};
    io.zopen64_file = io_open;
    io.zread_file = io_read;
    io.zwrite_file = io_write;
    io.ztell64_file = io_tell;
    io.zseek64_file = io_seek;
    io.zclose_file = io_close;
    io.zerror_file = io_error;
    io.opaque = this;
    // The name only reaches io_open, which ignores it: the file is already open.
    return zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
}

std::size_t ArchiveFile::write(const void* data, std::size_t size) {
    if (err_ != 0) return 0;
    // A block that does not fit in what is left of the buffer first flushes what is held, keeping
    // the file in write order.
    if (len_ + size > buf_.size() && !flush()) return 0;
    // Large blocks (minizip hands over up to 64 KiB of compressed data) skip the buffer.
    if (size >= buf_.size()) {
        if (!write_all(static_cast<const char*>(data), size)) return 0;
    } else {
        std::memcpy(buf_.data() + len_, data, size);
        len_ += size;
    }
    // pos_ counts buffered bytes too, so tell() is right without a flush.
    pos_ += size;
    return size;
}

bool ArchiveFile::seek(std::uint64_t offset, int origin) {
    // Buffered bytes must reach the file before the offset moves, or they would land at the new
    // position.
    if (!flush()) return false;
    int whence = SEEK_SET;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
    if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
    const off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    if (at < 0) {
        err_ = errno;
        return false;
    }
    // Uses the offset lseek returned, which is also correct for relative origins.
    pos_ = static_cast<std::uint64_t>(at);
    return true;
}

bool ArchiveFile::close() {
    // The descriptor is closed even when the flush failed; release() keeps UniqueFd from closing
    // it again.
    const bool flushed = flush();
    const int rc = ::close(fd_.release());
    // An earlier error is kept over the close error.
    if (rc != 0 && err_ == 0) err_ = errno;
    return flushed && rc == 0;
}

bool ArchiveFile::flush() {
    if (err_ != 0) return false;
    if (len_ == 0) return true;
    if (!write_all(buf_.data(), len_)) return false;
    len_ = 0;
    return true;
}

bool ArchiveFile::write_all(const char* p, std::size_t n) {
    err_ = write_all_errno(fd_.get(), std::string_view(p, n));
    return err_ == 0;
}

}  // namespace hearth::common
