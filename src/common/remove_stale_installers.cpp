#include "common/remove_stale_installers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/app_paths.hpp"
#include "common/folder_walk.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/support/private_dir.hpp"

namespace hearth::common {

void remove_installer(const std::string& dir, const std::string& name,
                      std::optional<uid_t> folder_owner, std::string_view target) {
    // The service user owns its home folder and can make its tmp folder a link to a folder of
    // anyone: only the folder that the path itself leads to is cleaned.
    auto folder = reach_folder(dir);
    if (!folder) {
        // A folder that is not there (no home tmp folder) is nothing to clean.
        if (folder.error().link)
            HLOG_WARN(target, "Folder '{}' is not cleaned of a stale installer: {}", dir,
                      folder.error().message());
        return;
    }
    // unlinkat removes a link itself, never what it points to.
    if (::unlinkat(folder->fd.get(), name.c_str(), 0) == 0 || errno != EISDIR) return;
    // A folder: a copy of a folder out of the container, or what podman cp put into it.
    const std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
    if (!folder_owner) {
        HLOG_WARN(target, "Folder '{}' is not removed: the service user is not known", path);
        return;
    }
    if (auto r = remove_tree_owned_at(folder->fd.get(), name, *folder_owner); !r)
        HLOG_WARN(target, "Folder '{}' is not removed: {}", path, r.error().what());
}

void remove_stale_installers(const std::vector<std::string>& temp_dirs, std::string_view file_name,
                             std::optional<uid_t> folder_owner) {
    const std::string name(file_name);
    for (const auto& dir : temp_dirs)
        remove_installer(dir, name, folder_owner, REMOVE_STALE_INSTALLERS_TARGET);
}

void remove_stale_installers(const std::vector<std::string>& temp_dirs,
                             std::string_view file_name) {
    // A folder there is a copy of a folder that podman made: its top folder is the user's
    // that podman copies as (the service user; root for a rootful kind).
    remove_stale_installers(temp_dirs, file_name, podman_user());
}

void remove_stale_installers() {
    const AppPaths& paths = app_paths();
    remove_stale_installers(paths.temp_dirs, paths.installer_file_name);
}

}  // namespace hearth::common
