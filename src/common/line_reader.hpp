// Line-by-line reading of small text files (configuration, passwd).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hearth::common {

// The error of a line that is not well-formed UTF-8.
inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// Splits text into lines: each ends at "\n", which is dropped together with a "\r" right
// before it. A final line without "\n" counts; text ending in "\n" has no empty last line.
// Each line keeps the bytes as they are; validity is up to the caller (see line_is_valid).
std::vector<std::string_view> split_lines(std::string_view text);

// Reads a file line by line through a buffer, with the splitting rules of split_lines.
class LineReader {
  public:
    // Opens for reading; the error is the system's.
    static Result<LineReader> open(const std::string& path);

    LineReader(LineReader&& o) noexcept : file_(o.file_) { o.file_ = nullptr; }
    LineReader& operator=(LineReader&&) = delete;
    LineReader(const LineReader&) = delete;
    ~LineReader();

    // The next line; absent at the end; an error when reading fails or the line (with its
    // line end) is not valid UTF-8.
    Result<std::optional<std::string>> next();
    int fd() const { return fileno(file_); }

  private:
    explicit LineReader(std::FILE* f) : file_(f) {}
    std::FILE* file_;
};

}  // namespace hearth::common
