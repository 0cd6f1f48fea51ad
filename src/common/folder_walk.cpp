/*
 * Walks a path one name at a time with openat and O_NOFOLLOW, each step from the descriptor of the
 * folder above, so no symbolic link on the way is followed. reach_folder holds the descriptor of
 * the current folder and replaces it at each step. On the way it records the first folder owned by
 * neither root nor the effective user. On failure it returns a WalkStop with the path walked so
 * far, the name that stopped it and what ownership it found; WalkStop::message turns that into
 * text.
 */
#include "common/folder_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"

namespace hearth::common {

std::string WalkStop::message() const {
    const std::string shown = escape_outside(path);
    if (link) return fmt::format("'{}' is a symbolic link", shown);
    // The error appears in Error's form, such as "No such file or directory (os error 2)".
    return fmt::format("'{}': {}", shown, Error::from_errno(os_error).what());
}

std::expected<ReachedFolder, WalkStop> reach_folder(std::string_view dir) {
    const bool absolute = dir.starts_with('/');
    std::string walked = absolute ? "/" : ".";
    ReachedFolder reached;
    const auto stop = [&](int err, bool link = false) {
        // stop moves reached.foreign out, so it is only ever called in a return.
        return std::unexpected(WalkStop{walked, link, err, std::move(reached.foreign)});
    };
    reached.fd.reset(::open(walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Here walked is still "/" or ".", so a failure to open the starting folder is reported under
    // that name.
    if (!reached.fd) return stop(errno);
    const uid_t us = ::geteuid();
    for (std::size_t next = 0;;) {
        struct stat st {};
        if (::fstat(reached.fd.get(), &st) != 0) return stop(errno);
        // The check runs on every folder reached, the starting and final ones included, and only
        // the first foreign folder is kept.
        if (!reached.foreign && st.st_uid != 0 && st.st_uid != us)
            reached.foreign = ForeignFolder{walked, st.st_uid};
        // Runs of slashes are skipped, so "a//b/" walks "a" and then "b", and the trailing slash
        // ends the walk at "b".
        next = dir.find_first_not_of('/', next);
        if (next == std::string_view::npos) return reached;
        const std::size_t end = std::min(dir.find('/', next), dir.size());
        const std::string name(dir.substr(next, end - next));
        next = end;
        // walked reads as the user would write it: "." is replaced by the first name ("a"), after
        // "/" a name is appended directly ("/a"), and otherwise a slash is added ("/a/b").
        if (walked == ".")
            walked = name;
        else if (walked.ends_with('/'))
            walked += name;
        else
            walked += "/" + name;
        const int fd =
            ::openat(reached.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            struct stat own {};
            // With O_DIRECTORY and O_NOFOLLOW, a link is refused with ENOTDIR just like a plain
            // file, so a non-following fstatat tells the two apart.
            const bool link =
                err == ENOTDIR &&
                ::fstatat(reached.fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(own.st_mode);
            return stop(err, link);
        }
        // reset closes the descriptor of the folder above, so one descriptor is open at a time.
        reached.fd.reset(fd);
    }
}

}  // namespace hearth::common
