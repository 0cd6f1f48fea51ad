#include "common/remove_stale_installers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/app_paths.hpp"
#include "common/folder_walk.hpp"
#include "common/log.hpp"

namespace hearth::common {

void remove_stale_installers(const std::vector<std::string>& temp_dirs,
                             std::string_view file_name) {
    const std::string name(file_name);
    for (const auto& dir : temp_dirs) {
        // The service user owns its home folder and can make its tmp folder a link to a
        // folder of anyone: only the folder that the path itself leads to is cleaned.
        auto folder = reach_folder(dir);
        if (!folder) {
            // A folder that is not there (no home tmp folder) is nothing to clean.
            if (folder.error().link)
                HLOG_WARN(REMOVE_STALE_INSTALLERS_TARGET,
                          "Folder '{}' is not cleaned of a stale installer: {}", dir,
                          folder.error().message());
            continue;
        }
        // unlinkat without AT_REMOVEDIR, unlike a recursive or directory-aware remove, cannot
        // take a folder with it, and removes a link itself, never what it points to.
        (void)::unlinkat(folder->fd.get(), name.c_str(), 0);
    }
}

void remove_stale_installers() {
    const AppPaths& paths = app_paths();
    remove_stale_installers(paths.temp_dirs, paths.installer_file_name);
}

}  // namespace hearth::common
