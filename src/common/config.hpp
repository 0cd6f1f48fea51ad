// The app's KEY=VALUE settings file (server.conf in the data folder).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.hpp"
#include "common/error.hpp"

namespace hearth::common {

enum class ConfigKey : std::uint8_t {
    ContainerVersion = 0,
    AppVersion = 1,
    ContainerImageName = 2,
    ContainerArgHash = 3,
    WebPort = 4,
    HearthUuid = 5,
    NetworkMode = 6,
};

// The display form: the key's name as it stands in the file ("WEB_PORT").
std::string_view to_string(ConfigKey key);

// The web port used when the file holds no usable WEB_PORT.
std::uint16_t default_web_port(AppKind kind);

// True when the path's metadata can be read (following symbolic links); false on any error.
bool path_exists(const std::string& path);

// ---- pure format rules ----

// The trimmed value of a line when it is an entry for `key`; absent otherwise.
// The line must be valid UTF-8.
std::optional<std::string_view> config_entry_value(std::string_view line, ConfigKey key);
// Replaces every entry for `key` in place with "KEY=value", or appends it when there is none.
std::vector<std::string> apply_config_set(std::vector<std::string> lines, ConfigKey key,
                                          std::string_view value);
// The file text: the lines joined by "\n", with a final "\n".
std::string render_config(const std::vector<std::string>& lines);

// ---- the file, at an explicit path ----

Result<std::optional<std::string>> config_get_at(const std::string& path, ConfigKey key);
Result<std::string> config_get_required_at(const std::string& path, ConfigKey key);
// Writers are serialised by an advisory lock on ".{name}.lock" beside the path: a regular
// file of this user's alone (mode 0600, made on first use and kept), opened without following
// a link; anything else at that name fails the set. The new text goes to a fresh file in the
// same folder that replaces the old one by rename, so a reader or a crash sees the old or the
// new file whole. On failure the old file stays as it was.
// Temporaries that a killed writer left beside the file are removed first, under the lock.
// Once the new file is in place a failed sync of the folder is only logged (WARN).
using FolderSync = int (*)(int dir_fd);
Result<void> config_set_at(const std::string& path, ConfigKey key, std::string_view value,
                           FolderSync sync_folder = nullptr);  // nullptr: fsync
// Whether a folder entry is one of our temporaries of the file named `base`:
// ".{base}.tmp-{pid}-{n}", both numbers decimal.
bool is_config_temporary_name(std::string_view name, std::string_view base);
std::uint16_t web_port_at(const std::string& path, AppKind kind);

// ---- the app's file (app_paths().config_file) ----

Result<std::optional<std::string>> config_get(ConfigKey key);
Result<std::string> config_get_required(ConfigKey key);
Result<void> config_set(ConfigKey key, std::string_view value);
std::uint16_t web_port();

}  // namespace hearth::common

template <>
struct fmt::formatter<hearth::common::ConfigKey> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(hearth::common::ConfigKey key, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(hearth::common::to_string(key), ctx);
    }
};
