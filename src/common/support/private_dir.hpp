// Working folders for support data. /tmp is shared with every local user, and what podman
// copies out of the container is written by the service user: both may leave links or
// special files where root is about to write or read. So every run works in a folder of its
// own, made fresh under /tmp with a name nobody can guess (mkdtemp), and every step below it
// goes through directory descriptors: files are created O_EXCL|O_NOFOLLOW, ownership and modes
// change through descriptors, and removal never follows a link out of the folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {

inline constexpr std::string_view SUPPORT_LOG_TARGET = "hearth_app::common::support";

// Folder levels a walk of a tree holds open at once. Trees that the container or the service
// user wrote can be any depth; nothing of ours needs more than a few levels.
inline constexpr std::size_t TREE_MAX_OPEN_LEVELS = 64;

// Limits of removing a tree that someone else may still be writing into.
struct RemoveLimits {
    // Folder levels held open at once; a folder below them is moved up to the top of the
    // removal and removed from there, so any depth is removed with as many descriptors.
    std::size_t depth = TREE_MAX_OPEN_LEVELS;
    // Entries met before the removal gives up (about one per file, two per folder): far
    // more than a container's log folders hold, but a process that keeps making folders in
    // one it still owns and holds open could otherwise be chased without end.
    std::uint64_t items = std::uint64_t{1} << 22;
};

// A folder made for one run: {parent}/{prefix}XXXXXX, mode 0700, owned by this process's user.
// Removed with everything in it when the object goes (or by remove()); a failure then is
// logged as a WARN, since the run's outcome is already decided. keep() leaves it instead.
class PrivateDir {
  public:
    static Result<PrivateDir> create(const std::filesystem::path& parent, std::string_view prefix);

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Lets the group `gid` in with `mode` (e.g. 0710 to reach a file, 0730 to create one),
    // for as long as podman, running as the service user, needs it.
    Result<void> share_with_group(gid_t gid, mode_t mode);
    // Lets the group `gid` read the file `name` in the folder (share_file_with_group) and
    // reach it (the folder 0710), so podman running as the service user can copy it.
    Result<void> share_file_for_reading(const std::string& name, gid_t gid);
    // Back to 0700: nobody but the owner reaches anything below any more.
    Result<void> unshare();
    // Removes the folder and its content now; afterwards the object holds nothing.
    Result<void> remove();
    // Leaves the folder and its content on disk, taken back first: the folder and every
    // folder below it this process's user's and group's with mode 0700. What else they hold
    // stays as it is (a file there may be a hard link to someone else's file); nobody but
    // this process's user reaches it any more. Afterwards the object holds nothing; the
    // folder stays even when taking something back failed (that error is returned).
    Result<void> keep();

  private:
    PrivateDir(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// For a step of `hearthctl support` that failed: keeps `dir` (PrivateDir::keep) with what
// the step wrote before it failed, for the administrator who ran the command to get it, and
// logs WARN "{what} stays in {path}" under `target`.
void keep_after_failure(PrivateDir& dir, std::string_view target, std::string_view what);

// "{path} already exists; refusing to reuse it", over the operating-system error.
Error already_exists(const std::filesystem::path& path);

// Creates the folder `name` in `dir_fd` with `mode` and opens it (O_NOFOLLOW|O_DIRECTORY).
// Something already there is the error of already_exists(shown_path).
Result<UniqueFd> make_dir_at(int dir_fd, const std::string& name, mode_t mode,
                             const std::filesystem::path& shown_path);
// Creates the file `name` in `dir_fd` (or the path `name` with AT_FDCWD) for writing,
// O_CREAT|O_EXCL|O_NOFOLLOW, with `mode`. Something already there is the error of
// already_exists(shown_path).
Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode,
                                const std::filesystem::path& shown_path);

// Opens the regular file `name` in `dir_fd` for reading without following a link. Nothing
// (an absent result) when the entry is not a regular file: a link, a folder, a FIFO, a
// socket or a device is never opened. Other failures are the operating-system error.
Result<std::optional<UniqueFd>> open_regular_at(int dir_fd, const std::string& name);
// The same for a path: the last component is not followed.
Result<std::optional<UniqueFd>> open_regular(const std::filesystem::path& path);

// Opens the folder `name` in `dir_fd` for reading (O_DIRECTORY|O_NOFOLLOW): never a link.
Result<UniqueFd> open_dir_at(int dir_fd, const std::string& name);

// Takes the folder open as `dir_fd` back from whoever had it: owner and group become this
// process's, then the mode 0700. From then on nobody else adds to it or takes from it, not
// even through a descriptor opened before. (The owner changes first: the old owner could
// otherwise change the mode back in between.)
Result<void> take_back(int dir_fd);

// Removes `name` in `dir_fd`, and for a folder everything in it, without following links.
// Absent already counts as removed. Each folder is taken back before it is emptied; nothing
// recurses on the stack, and at most `limits.depth` folders are open at once.
Result<void> remove_tree_at(int dir_fd, const std::string& name, const RemoveLimits& limits = {});
// The same, but a folder only when `owner` owns it (as opened, so nothing put at the name
// afterwards is emptied); a folder of anyone else stays, with the error "owned by uid {}, not
// by uid {}". Below it, owners do not matter.
Result<void> remove_tree_owned_at(int dir_fd, const std::string& name, uid_t owner,
                                  const RemoveLimits& limits = {});

// Gives the group `gid` read access to the regular file `name` in `dir_fd` (mode 0640),
// through a descriptor opened without following links.
Result<void> share_file_with_group(int dir_fd, const std::string& name, gid_t gid);

}  // namespace hearth::common
