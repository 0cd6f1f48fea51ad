#include "common/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "common/app_paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::config";

// Splits a line at its first "=": the trimmed key, or absent when there is no "=".
std::optional<std::string_view> entry_key(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(line.substr(0, eq));
}

std::uint16_t default_web_port(AppKind kind) {
    switch (kind) {
        case AppKind::Hearthserver:
            return 11443;
        case AppKind::RosterSyncService:
            return 12443;
        case AppKind::VigilServer:
            return 443;
    }
    return 11443;
}

}  // namespace

std::string_view to_string(ConfigKey key) {
    switch (key) {
        case ConfigKey::ContainerVersion:
            return "CONTAINER_VERSION";
        case ConfigKey::AppVersion:
            return "APP_VERSION";
        case ConfigKey::ContainerImageName:
            return "CONTAINER_IMAGE_NAME";
        case ConfigKey::ContainerArgHash:
            return "CONTAINER_ARG_HASH";
        case ConfigKey::WebPort:
            return "WEB_PORT";
        case ConfigKey::HearthUuid:
            return "HEARTH_UUID";
        case ConfigKey::NetworkMode:
            return "NETWORK_MODE";
    }
    return "";
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::optional<std::string>> config_get(ConfigKey key) {
    const std::string& file = app_paths().config_file;
    if (!path_exists(file)) return std::optional<std::string>{};
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(Error::from_errno(errno).context("config get, failed to open file"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line))
            return fail(Error("stream did not contain valid UTF-8")
                            .context("config get, error reading line"));
        const auto k = entry_key(line);
        if (k && *k == to_string(key))
            return std::optional<std::string>(std::string(trim(line.substr(line.find('=') + 1))));
    }
    return std::optional<std::string>{};
}

Result<std::string> config_get_required(ConfigKey key) {
    auto value = config_get(key);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return fail(fmt::format("Config missing property: {}", to_string(key)));
    return std::move(**value);
}

Result<void> config_set(ConfigKey key, std::string_view value) {
    HLOG_DEBUG(TARGET, "Config set {}={}", to_string(key), value);
    const std::string& file = app_paths().config_file;
    const std::string new_line = fmt::format("{}={}", to_string(key), value);
    std::vector<std::string> lines;
    bool found = false;
    if (path_exists(file)) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail(Error::from_errno(errno).context("config set, failed to open file"));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_valid_utf8(line))
                return fail(Error("stream did not contain valid UTF-8")
                                .context("config set, error reading line"));
            const auto k = entry_key(line);
            if (k && *k == to_string(key)) {
                lines.push_back(new_line);
                found = true;
            } else {
                lines.push_back(line);
            }
        }
    }
    if (!found) lines.push_back(new_line);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error::from_errno(errno).context("config set, error creating file"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out << '\n';
        out << lines[i];
    }
    out << '\n';
    out.flush();
    if (!out) return fail(Error("write failed").context("config set, error writing file"));
    return {};
}

std::uint16_t web_port() {
    const std::uint16_t fallback = default_web_port(app_paths().kind);
    auto value = config_get(ConfigKey::WebPort);
    if (!value || !*value) return fallback;
    auto port = parse_u16(**value);
    return port ? *port : fallback;
}

}  // namespace hearth::common
