#include "common/support/private_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace hearth::common {

namespace fs = std::filesystem;

namespace {

// The folder `name` in `dir_fd`, never through a link; on failure invalid, with errno set.
UniqueFd open_dir_raw(int dir_fd, const std::string& name) {
    return UniqueFd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Moves the folder `name` in `from_fd` to the top of the removal under a name of its own.
Result<void> move_to_top(int from_fd, const std::string& name, int top_fd, std::uint64_t& serial) {
    for (;;) {
        const std::string moved = fmt::format(".deep-{}", serial++);
        if (::renameat2(from_fd, name.c_str(), top_fd, moved.c_str(), RENAME_NOREPLACE) == 0 ||
            errno == ENOENT)
            return {};
        if (errno != EEXIST) return fail(Error::from_errno(errno));
    }
}

// Empties the folder open as `top_fd` (which must be taken back already) without recursion:
// one stream per open level, each folder taken back before it is read, and a folder found
// below `limits.depth` levels moved up to the top, whose sweeps pick it up again. A folder
// is read again until a sweep finds it empty, so names that a listing skipped while entries
// went away are not missed.
Result<void> clear_tree(int top_fd, const RemoveLimits& limits) {
    struct Level {
        DirStream dir;
        std::string name;   // in the level above; empty for the top
        bool seen = false;  // this sweep found something
    };
    std::vector<Level> levels;
    auto top = DirStream::duplicate(top_fd);
    if (!top) return fail(std::move(top.error()));
    levels.push_back({std::move(*top), {}, false});
    std::uint64_t work = 0;
    std::uint64_t serial = 0;
    const auto budget_spent = [&] { return ++work > limits.items; };
    const auto gave_up = [&] {
        return fail(fmt::format("Gave up after {} removals: something keeps adding to the folder",
                                limits.items));
    };
    while (!levels.empty()) {
        Level& level = levels.back();
        const int fd = level.dir.fd();
        auto next = level.dir.next();
        if (!next) return fail(std::move(next.error()));
        if (!*next) {
            if (level.seen) {
                level.seen = false;
                level.dir.rewind();
                continue;
            }
            if (levels.size() == 1) return {};
            if (budget_spent()) return gave_up();
            const int parent = levels[levels.size() - 2].dir.fd();
            if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                levels.pop_back();
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) return fail(Error::from_errno(errno));
            level.dir.rewind();
            continue;
        }
        level.seen = true;
        if (budget_spent()) return gave_up();
        const std::string& name = **next;
        // Most entries are files: unlink first, and look closer only at a folder.
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return fail(Error::from_errno(errno));
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) return fail(Error::from_errno(errno));
        if (levels.size() > limits.depth) {
            if (auto r = move_to_top(fd, name, levels.front().dir.fd(), serial); !r) return r;
            continue;
        }
        UniqueFd sub = open_dir_raw(fd, name);
        if (!sub) {
            // Swapped for something else since: the next sweep meets it again.
            if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
            return fail(Error::from_errno(errno));
        }
        if (auto r = take_back(sub.get()); !r) return r;
        auto stream = DirStream::open(std::move(sub));
        if (!stream) return fail(std::move(stream.error()));
        levels.push_back({std::move(*stream), name, false});
    }
    return {};
}

// Takes back every folder below the folder open as `top_fd`: folders down to
// TREE_MAX_OPEN_LEVELS are entered, one below that is taken back without being entered
// (nobody but us reaches what is in it any more). Nothing but folders is touched: once every
// folder is ours and 0700 nobody else reaches a file in them by its path, and a file there
// may be a hard link, made by the folder's old owner, to anybody's file.
Result<void> take_back_tree(int top_fd) {
    std::vector<DirStream> levels;
    auto top = DirStream::duplicate(top_fd);
    if (!top) return fail(std::move(top.error()));
    levels.push_back(std::move(*top));
    while (!levels.empty()) {
        const int fd = levels.back().fd();
        auto next = levels.back().next();
        if (!next) return fail(std::move(next.error()));
        if (!*next) {
            levels.pop_back();
            continue;
        }
        const std::string& name = **next;
        // The folder is ours alone already: nobody can swap the entry in between.
        UniqueFd sub = open_dir_raw(fd, name);
        if (!sub) {
            // Not a folder (a file, a link, a special file): left as it is.
            if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
            return fail(Error::from_errno(errno));
        }
        if (auto r = take_back(sub.get()); !r) return r;
        if (levels.size() > TREE_MAX_OPEN_LEVELS) continue;
        auto stream = DirStream::open(std::move(sub));
        if (!stream) return fail(std::move(stream.error()));
        levels.push_back(std::move(*stream));
    }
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
    auto cleared = take_back(fd_.get());
    if (cleared) cleared = clear_tree(fd_.get(), RemoveLimits{});
    fd_.reset();
    const fs::path path = std::move(path_);
    path_.clear();
    if (!cleared) return cleared;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    return {};
}

Result<void> PrivateDir::keep() {
    if (!fd_) return {};
    auto taken = take_back(fd_.get());
    if (taken) taken = take_back_tree(fd_.get());
    fd_.reset();
    path_.clear();
    return taken;
}

void keep_after_failure(PrivateDir& dir, std::string_view target, std::string_view what) {
    const std::string shown = utf8_lossy(dir.path().native());
    if (shown.empty()) return;
    if (auto r = dir.keep(); !r)
        HLOG_WARN(target, "Failed to take back {}: {}", shown, r.error().what());
    HLOG_WARN(target, "{} stays in {}", what, shown);
}

Result<UniqueFd> open_dir_at(int dir_fd, const std::string& name) {
    UniqueFd fd = open_dir_raw(dir_fd, name);
    if (!fd) return fail(Error::from_errno(errno));
    return fd;
}

Result<void> take_back(int dir_fd) {
    if (::fchown(dir_fd, ::geteuid(), ::getegid()) != 0) return fail(Error::from_errno(errno));
    if (::fchmod(dir_fd, 0700) != 0) return fail(Error::from_errno(errno));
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
    auto fd = open_dir_at(dir_fd, name);
    if (!fd) return fail(std::move(fd.error()));
    // mkdirat applied the umask; the mode asked for is the one meant.
    if (::fchmod(fd->get(), mode) != 0) return fail(Error::from_errno(errno));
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

namespace {

// remove_tree_at, with `owner` (when given) required of a folder at `name`.
Result<void> remove_tree_of_at(int dir_fd, const std::string& name, std::optional<uid_t> owner,
                               const RemoveLimits& limits) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return fail(Error::from_errno(errno));
    UniqueFd sub = open_dir_raw(dir_fd, name);
    if (!sub) {
        // Swapped for something else since: unlink that.
        if (errno != ENOTDIR && errno != ELOOP) return fail(Error::from_errno(errno));
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
        return fail(Error::from_errno(errno));
    }
    if (owner) {
        // Checked on the folder now open: whatever is put at the name later is not emptied.
        struct stat st {};
        if (::fstat(sub.get(), &st) != 0) return fail(Error::from_errno(errno));
        if (st.st_uid != *owner)
            return fail(fmt::format("owned by uid {}, not by uid {}", st.st_uid, *owner));
    }
    if (auto r = take_back(sub.get()); !r) return r;
    if (auto r = clear_tree(sub.get(), limits); !r) return r;
    sub.reset();
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return fail(Error::from_errno(errno));
}

}  // namespace

Result<void> remove_tree_at(int dir_fd, const std::string& name, const RemoveLimits& limits) {
    return remove_tree_of_at(dir_fd, name, std::nullopt, limits);
}

Result<void> remove_tree_owned_at(int dir_fd, const std::string& name, uid_t owner,
                                  const RemoveLimits& limits) {
    return remove_tree_of_at(dir_fd, name, owner, limits);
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
