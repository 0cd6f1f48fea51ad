// Reaching a folder by its path when someone less trusted may own a folder on the way (the
// service user owns its home folder and can make any name in it a link to anywhere): one name
// at a time, each through the descriptor of the folder above, never following a link.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace hearth::common {

// A folder on the way that neither root nor this process's user owns.
struct ForeignFolder {
    std::string path;
    uid_t owner = 0;
};

struct ReachedFolder {
    UniqueFd fd;  // the folder, O_PATH: enough for the *at calls and to open "." in it
    // The first folder on the way, the folder itself included, that someone else owns: that
    // user can rename it and put something else at any path below it.
    std::optional<ForeignFolder> foreign;
};

// Why a walk ended before its folder.
struct WalkStop {
    std::string path;   // the path walked so far, the name that stopped it included
    bool link = false;  // that name is a symbolic link
    int os_error = 0;   // else the operating-system error of opening it
    std::optional<ForeignFolder> foreign;  // as in ReachedFolder, for the way walked

    // "'{path}' is a symbolic link", or "'{path}': {the operating-system error}".
    std::string message() const;
};

// Walks to the folder `dir` from "/" (from the working folder when `dir` is relative), one
// name at a time, through the descriptor of the folder above and without following a link
// (a link on the way stops the walk, whatever it points to).
std::expected<ReachedFolder, WalkStop> reach_folder(std::string_view dir);

}  // namespace hearth::common
