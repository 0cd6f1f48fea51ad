/*
 * Splits text held in memory into lines, and reads files line by line through getline. Each line
 * read from a file is checked for UTF-8 and loses its "\n" or "\r\n". A LineReader owns its FILE
 * and closes it when destroyed; a moved-from reader holds null.
 */
#include "common/line_reader.hpp"

#include <cerrno>
#include <cstdlib>

#include "common/text.hpp"

namespace hearth::common {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines; "a\n" gives ["a"], and "a\r\nb" gives ["a", "b"].
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return lines;
}

Result<LineReader> LineReader::open(const std::string& path) {
    // The "e" mode is a glibc extension that opens the file with O_CLOEXEC.
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return fail(Error::from_errno(errno));
    return LineReader(f);
}

LineReader::~LineReader() {
    if (file_) std::fclose(file_);
}

Result<std::optional<std::string>> LineReader::next() {
    char* buf = nullptr;
    std::size_t cap = 0;
    // errno is cleared so that a value left over from an earlier call is not taken for a read
    // error.
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, file_);
    if (n < 0) {
        const int err = errno;
        std::free(buf);
        // getline returns -1 both at the end and on an error; ferror tells the two apart, and EIO
        // stands in when errno stayed 0.
        if (std::ferror(file_)) return fail(Error::from_errno(err != 0 ? err : EIO));
        return std::optional<std::string>{};
    }
    std::string line(buf, static_cast<std::size_t>(n));
    std::free(buf);
    // Validity is checked before the line end is stripped, so the "\n" and "\r" are part of what
    // is checked.
    if (!is_valid_utf8(line)) return fail(std::string(INVALID_UTF8_TEXT));
    if (line.ends_with('\n')) {
        line.pop_back();
        // Only a "\r" right before "\n" is removed; a last line ending in "\r" with no "\n" keeps
        // it.
        if (line.ends_with('\r')) line.pop_back();
    }
    return std::optional<std::string>(std::move(line));
}

}  // namespace hearth::common
