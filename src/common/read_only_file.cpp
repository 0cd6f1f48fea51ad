/*
 * Opens a file read-only as its own step, then reads the rest of it through the shared read_all
 * helper. read_whole_file joins the two steps and passes on either error.
 */
#include "common/read_only_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace hearth::common {

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno));
    return ReadOnlyFile(std::move(fd));
}

Result<std::string> ReadOnlyFile::read_all() {
    return common::read_all(fd_.get());
}

Result<std::string> read_whole_file(const std::string& path) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return fail(std::move(file.error()));
    return file->read_all();
}

}  // namespace hearth::common
