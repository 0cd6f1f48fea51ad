/*
 * Builds a GeneratedTree inside an existing folder using directory descriptors and *at calls, so
 * no path grows with depth. make_generated_tree walks down one level at a time. At each level it
 * creates level_files files, makes the next folder, opens it and closes the parent, then creates
 * the bottom files. The first failure stops the walk and comes back as text carrying errno.
 */
#include "support/generated_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hearth::test {

namespace {

// Call this directly after the failing system call, while errno still belongs to it.
std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string make_files(int dir_fd, std::int64_t count, std::size_t length) {
    for (std::int64_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        // For example, length 3 and i = 7 give "7ff". A number longer than length keeps all its
        // digits. O_EXCL makes an already existing name fail.
        if (name.size() < length) name.append(length - name.size(), 'f');
        const int fd =
            ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return failed("create " + name);
        ::close(fd);
    }
    return {};
}

}  // namespace

std::string make_generated_tree(const std::filesystem::path& dir, const GeneratedTree& tree) {
    // A name_length below 1 is raised to 1.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(tree.name_length, 1));
    const std::string folder(length, 'd');
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("open " + dir.string());
    std::string error;
    for (std::int64_t i = 0; i < tree.depth && error.empty(); ++i) {
        error = make_files(fd, tree.level_files, length);
        if (!error.empty()) break;
        if (::mkdirat(fd, folder.c_str(), 0755) != 0) {
            error = failed("mkdir at level " + std::to_string(i));
            break;
        }
        const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // If opening the new folder fails, fd becomes -1 once the parent is closed. The loop then
        // stops on the error, and the final close skips it.
        if (next < 0) error = failed("open level " + std::to_string(i + 1));
        ::close(fd);
        fd = next;
    }
    // Bottom files are made only when every level succeeded. With depth 0 they go straight into
    // dir.
    if (error.empty()) error = make_files(fd, tree.files, length);
    if (fd >= 0) ::close(fd);
    return error;
}

}  // namespace hearth::test
