#include "common/support/private_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

Result<void> clear_dir(int dir_fd) {
    auto names = names_in(dir_fd);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names)
        if (auto r = remove_tree_at(dir_fd, name); !r) return r;
    return {};
}

}  // namespace

Result<PrivateDir> PrivateDir::create(const fs::path& parent, std::string_view prefix) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(templ.data())) return fail(Error::from_errno(errno));
    fs::path path(templ);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        ::rmdir(path.c_str());
        return fail(Error::from_errno(err));
    }
    // mkdtemp made it 0700 for us; in a sticky /tmp nobody else can have swapped it since.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("{} is not the private folder just made for this run",
                                utf8_lossy(path.native())));
    return PrivateDir(std::move(path), std::move(fd));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        (void)remove();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (!fd_) return;
    const std::string shown = utf8_lossy(path_.native());
    if (auto r = remove(); !r)
        HLOG_WARN(SUPPORT_LOG_TARGET, "Failed to remove {}: {}", shown, r.error().what());
}

Result<void> PrivateDir::share_with_group(gid_t gid, mode_t mode) {
    if (::fchown(fd_.get(), static_cast<uid_t>(-1), gid) != 0)
        return fail(Error::from_errno(errno));
    if (::fchmod(fd_.get(), mode) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> PrivateDir::share_file_for_reading(const std::string& name, gid_t gid) {
    if (auto r = share_file_with_group(fd_.get(), name, gid); !r) return r;
    return share_with_group(gid, 0710);
}

Result<void> PrivateDir::unshare() {
    if (::fchmod(fd_.get(), 0700) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> PrivateDir::remove() {
    if (!fd_) return {};
    // Emptied through our own descriptor, then unlinked from its parent by name: the folder
    // sits in a sticky /tmp, where nobody else can rename it away.
    auto cleared = clear_dir(fd_.get());
    fd_.reset();
    const fs::path path = std::move(path_);
    path_.clear();
    if (!cleared) return cleared;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    return {};
}

Error already_exists(const fs::path& path) {
    return Error::from_errno(EEXIST).context(
        fmt::format("{} already exists; refusing to reuse it", utf8_lossy(path.native())));
}

Result<UniqueFd> make_dir_at(int dir_fd, const std::string& name, mode_t mode,
                             const fs::path& shown_path) {
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) {
        if (errno == EEXIST) return fail(already_exists(shown_path));
        return fail(Error::from_errno(errno));
    }
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno));
    // mkdirat applied the umask; the mode asked for is the one meant.
    if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno(errno));
    return fd;
}

Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode,
                                const fs::path& shown_path) {
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == EEXIST) return fail(already_exists(shown_path));
        return fail(Error::from_errno(errno));
    }
    return fd;
}

Result<std::optional<UniqueFd>> open_regular_at(int dir_fd, const std::string& name) {
    struct stat before {};
    if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(Error::from_errno(errno));
    if (!S_ISREG(before.st_mode)) return std::optional<UniqueFd>{};
    // O_NONBLOCK: should the entry have been swapped for a FIFO meanwhile, opening it must
    // not wait for a writer; fstat below then refuses it.
    UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::optional<UniqueFd>{};
        return fail(Error::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<UniqueFd>{};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::from_errno(errno));
    return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<UniqueFd>> open_regular(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::from_errno(errno));
    return open_regular_at(dir.get(), path.filename().native());
}

Result<void> remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) {
            if (auto r = clear_dir(sub.get()); !r) return r;
            sub.reset();
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
            return fail(Error::from_errno(errno));
        }
        // Swapped for something else since the look: fall through and unlink that.
        if (errno != ENOTDIR && errno != ELOOP) return fail(Error::from_errno(errno));
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return fail(Error::from_errno(errno));
}

Result<void> share_file_with_group(int dir_fd, const std::string& name, gid_t gid) {
    auto file = open_regular_at(dir_fd, name);
    if (!file) return fail(std::move(file.error()));
    if (!*file) return fail(fmt::format("{} is not a regular file", utf8_lossy(name)));
    const int fd = (*file)->get();
    if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0) return fail(Error::from_errno(errno));
    if (::fchmod(fd, 0640) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace hearth::common
