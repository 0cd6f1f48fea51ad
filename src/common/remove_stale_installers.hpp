// Removing firmware installer files left behind in the temporary folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hearth::common {

inline constexpr std::string_view REMOVE_STALE_INSTALLERS_TARGET =
    "hearth_app::common::remove_stale_installers";

// Removes what is at "{dir}/{name}", never following a link: a file, a link or a special file
// whoever owns it (a failure is ignored); a folder, which podman cp leaves when it copied a
// folder, with everything in it, but only when `folder_owner` (the user podman copies as)
// owns it. A folder that stays, because someone else owns it, no owner is known or the
// removal failed, is logged as a WARN under `target`. `dir` is reached without following a
// link (see reach_folder): one whose path holds a link is left alone, with a WARN.
void remove_installer(const std::string& dir, const std::string& name,
                      std::optional<uid_t> folder_owner, std::string_view target);

// remove_installer for "{dir}/{file_name}" in each folder, in order.
void remove_stale_installers(const std::vector<std::string>& temp_dirs, std::string_view file_name,
                             std::optional<uid_t> folder_owner);
// The same with the user podman copies as (podman_user(): the service user, or root for a
// rootful kind) as the owner of folders.
void remove_stale_installers(const std::vector<std::string>& temp_dirs, std::string_view file_name);
// The same over the temporary folders and installer file name of the app's paths.
void remove_stale_installers();

}  // namespace hearth::common
