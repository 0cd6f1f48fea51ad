// An owned file descriptor, whole-buffer reads and writes on a descriptor, and the listing of
// a folder through its descriptor.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hearth::common {

// Owns a descriptor (move-only); closes it when the owner goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports the error a delayed write may only show here.
    Result<void> close();

  private:
    int fd_ = -1;
};

// Writes all of `data`, going on after short and interrupted writes. 0, or the errno of the
// write that failed. System calls only, so a child that still shares our memory may use it.
int write_all_errno(int fd, std::string_view data) noexcept;
// The same, failing with the operating-system error.
Result<void> write_all(int fd, std::string_view data);

// Reads until the end of the file, or until `max` bytes have been read; interrupted reads
// are repeated. The operating-system error of a failed read.
Result<std::string> read_all(int fd, std::size_t max = std::numeric_limits<std::size_t>::max());

// Copies what is left to read of `in` to `out` through a fixed buffer. The operating-system
// error of the failed read or write.
Result<void> copy_to_end(int in, int out);

// The names in the folder `dir_fd` ("." and ".." left out), in the order the file system
// lists them. The caller's descriptor stays usable.
Result<std::vector<std::string>> names_in(int dir_fd);

// A folder's names read one at a time through its own descriptor, so a folder of any size
// costs one buffer. Move-only; closes the descriptor when it goes.
class DirStream {
  public:
    // Takes over `fd`, a folder open for reading; reads from its first name on.
    static Result<DirStream> open(UniqueFd fd);
    // The same through a descriptor of its own for the folder open as `dir_fd`, which stays
    // open.
    static Result<DirStream> duplicate(int dir_fd);
    DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirStream& operator=(DirStream&& other) noexcept;
    ~DirStream();
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    int fd() const;
    // The next name ("." and ".." left out), in the order the file system lists them;
    // absent at the end.
    Result<std::optional<std::string>> next();
    // Back to the first name, to read the folder again.
    void rewind();

  private:
    explicit DirStream(void* dir) : dir_(dir) {}
    void* dir_ = nullptr;  // DIR*
};

}  // namespace hearth::common
