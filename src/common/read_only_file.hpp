// A file opened for reading whole. Opening and reading are separate steps because callers
// treat a file that cannot be opened differently from one that cannot be read.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {

class ReadOnlyFile {
  public:
    // The system error when the file cannot be opened.
    static Result<ReadOnlyFile> open(const std::string& path);

    // The remaining bytes, or the system error of a failed read (e.g. the path is a folder).
    Result<std::string> read_all();

  private:
    explicit ReadOnlyFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Opens and reads in one step; either failure gives the system error.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace hearth::common
