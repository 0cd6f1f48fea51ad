// The archive file under a minizip writer: minizip writes through our own descriptor behind
// an 8 KiB buffer, so we choose how the file is created and every failed call keeps its
// operating-system error for the caller.
#pragma once

#include <minizip/zip.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/support/support.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {

class ArchiveFile {
  public:
    // Takes over `fd`, a file open for writing.
    explicit ArchiveFile(int fd) : fd_(fd) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // A minizip writer on this file (which must outlive it); null when minizip refused.
    zipFile open_writer();

    // The last operating-system error seen, 0 when none.
    int error() const { return err_; }

    std::size_t write(const void* data, std::size_t size);
    std::uint64_t tell() const { return pos_; }
    bool seek(std::uint64_t offset, int origin);
    bool close();

  private:
    bool flush();
    bool write_all(const char* p, std::size_t n);

    UniqueFd fd_;
    std::array<char, ZIP_CHUNK_SIZE> buf_{};
    std::size_t len_ = 0;
    std::uint64_t pos_ = 0;
    int err_ = 0;
};

}  // namespace hearth::common
