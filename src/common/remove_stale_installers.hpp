// Removing firmware installer files left behind in the temporary folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hearth::common {

inline constexpr std::string_view REMOVE_STALE_INSTALLERS_TARGET =
    "hearth_app::common::remove_stale_installers";

// Deletes "{dir}/{file_name}" in each folder, in order; every failure is ignored. Only a file
// (or link) of that name is removed, never a folder. Each folder is reached without
// following a link (see reach_folder): one whose path holds a link is left alone, with a WARN.
void remove_stale_installers(const std::vector<std::string>& temp_dirs, std::string_view file_name);
// The same over the temporary folders and installer file name of the app's paths.
void remove_stale_installers();

}  // namespace hearth::common
