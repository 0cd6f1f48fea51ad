// The configuration file server.conf: KEY=VALUE lines in the app's data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

enum class ConfigKey {
    ContainerVersion,
    AppVersion,
    ContainerImageName,
    ContainerArgHash,
    WebPort,
    HearthUuid,
    NetworkMode,
};

// The key's name as it appears in the file, e.g. "NETWORK_MODE".
std::string_view to_string(ConfigKey key);

// The trimmed value of the first entry with the key; absent when the file or the entry is.
Result<std::optional<std::string>> config_get(ConfigKey key);
// As config_get, with an absent value turned into "Config missing property: {}".
Result<std::string> config_get_required(ConfigKey key);
// Replaces every entry of the key (or appends one) and rewrites the file.
Result<void> config_set(ConfigKey key, std::string_view value);
// The configured web port, or the app kind's default when it is absent or unusable.
std::uint16_t web_port();
// True when the path's metadata can be read, following symbolic links.
bool path_exists(const std::string& path);

}  // namespace hearth::common
