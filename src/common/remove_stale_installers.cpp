#include "common/remove_stale_installers.hpp"

#include <unistd.h>

#include "common/app_paths.hpp"

namespace hearth::common {

void remove_stale_installers(const std::vector<std::string>& temp_dirs,
                             std::string_view file_name) {
    for (const auto& dir : temp_dirs) {
        const std::string path = dir + "/" + std::string(file_name);
        // unlink, unlike a recursive or directory-aware remove, cannot take a folder with it.
        (void)::unlink(path.c_str());
    }
}

void remove_stale_installers() {
    const AppPaths& paths = app_paths();
    remove_stale_installers(paths.temp_dirs, paths.installer_file_name);
}

}  // namespace hearth::common
