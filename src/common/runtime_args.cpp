/*
 * Turns an installation's configuration, port map and optional mount map into the `podman run`
 * argument list for the app's container, and hashes that list. build_podman_run_args reads the
 * required configuration values and checks the network mode, then reads the extra mounts and hands
 * everything to make_podman_run_args. That function lays the arguments out in a fixed order and
 * hashes them with run_args_hash. The lifecycle code stores that hash under CONTAINER_ARG_HASH and
 * re-creates a container made with other arguments, so any change to the content or order of the
 * list re-creates existing containers.
 */
#include "common/runtime_args.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "common/log.hpp"
#include "common/read_only_file.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::runtime";

std::string_view as_view(const boost::json::string& s) {
    return {s.data(), s.size()};
}

// Only the 26 ASCII capitals change; any other byte, including parts of multi-byte UTF-8, is
// copied unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void append(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
    for (auto item : items) out.emplace_back(item);
}

}  // namespace

// Matching is case-insensitive, but the error echoes the mode exactly as configured, so "Foo"
// fails as "Invalid network mode: Foo".
Result<std::vector<std::string>> network_args(std::string_view network_mode) {
    // The three words contain no letter whose Unicode lower case differs from the ASCII one
    // in a way that could match, so ASCII lower-casing decides the same.
    const std::string mode = ascii_lower(network_mode);
    const std::string a1(HOST_ALIAS_CONTAINERS), a2(HOST_ALIAS_DOCKER);
    if (mode == "slirp4nets")
        return std::vector<std::string>{
            "--network",         "slirp4netns:allow_host_loopback=true,port_handler=slirp4netns",
            "--add-host",        a1 + ":10.0.2.2",
            "--add-host",        a2 + ":10.0.2.2",
            "--cap-add=NET_RAW", "--cap-add=NET_ADMIN"};
    if (mode == "pasta")
        return std::vector<std::string>{
            "--network",
            "pasta:--ns-ifname,eth0,--map-host-loopback,203.0.113.113,--dns-forward,203.0.113.113",
            "--add-host",
            a1 + ":203.0.113.113",
            "--add-host",
            a2 + ":203.0.113.113",
            "--dns",
            "203.0.113.113",
            "--cap-add=NET_RAW",
            "--cap-add=NET_ADMIN"};
    // Native mode shares the host's network stack and runs privileged, with no host aliases or
    // added capabilities.
    if (mode == "native") return std::vector<std::string>{"--privileged", "--network", "host"};
    return fail(fmt::format("Invalid network mode: {}", network_mode));
}

// Returns on the first bad group or entry, so a partly invalid map gives no mounts at all rather
// than the valid part.
Result<MountMap> parse_mount_map(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    boost::system::error_code ec;
    const boost::json::value root = boost::json::parse(text, ec);
    if (ec) return fail(ec.message());
    const auto* groups = root.if_object();
    if (!groups) return fail("expected an object of mount groups at the top level");
    MountMap map;
    for (const auto& [name, value] : *groups) {
        const auto* entries = value.if_object();
        if (!entries)
            return fail(fmt::format("expected an object of mounts for group {}", as_view(name)));
        // operator[] creates the group even when its object is empty, so an empty group is kept
        // but adds no arguments.
        auto& group = map[std::string(as_view(name))];
        for (const auto& [source, target] : *entries) {
            const auto* path = target.if_string();
            if (!path)
                return fail(fmt::format("expected a string as container path for {} in group {}",
                                        as_view(source), as_view(name)));
            group[std::string(as_view(source))] = std::string(as_view(*path));
        }
    }
    return map;
}

// Both map levels iterate in byte order, so the same map always yields the same arguments and the
// same hash.
std::vector<std::string> mount_args(const MountMap& mounts, std::string_view app_name) {
    std::vector<std::string> out;
    for (const auto& [group, entries] : mounts) {
        for (const auto& [source, path] : entries) {
            out.emplace_back("-v");
            // A leading '/' marks a host path, passed as is; anything else names a per-app volume.
            // For example, app "foo" with source "cache" and path "/c" gives "foo_cache:/c".
            if (source.starts_with('/'))
                out.push_back(fmt::format("{}:{}", source, path));
            else
                out.push_back(fmt::format("{}_{}:{}", app_name, source, path));
        }
    }
    return out;
}

std::vector<std::string> mount_args_from_text(std::string_view text, std::string_view mounts_file,
                                              std::string_view app_name) {
    auto mounts = parse_mount_map(text);
    if (!mounts) {
        HLOG_WARN(TARGET, "Failed to parse {}: {}", mounts_file, mounts.error().what());
        return {};
    }
    return mount_args(*mounts, app_name);
}

// SHA-256 gives 32 digest bytes, hence 64 hex digits; a digest failure throws rather than
// returning a Result.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0xA3 becomes "a" then "3".
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

// The arguments are joined with single spaces and no trailing space, so {"run", "-d"} hashes the
// bytes "run -d".
std::string run_args_hash(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += args[i];
    }
    return sha256_hex(joined);
}

Result<PodmanRunArgs> make_podman_run_args(const AppPaths& paths, const RunArgsConfig& config,
                                           std::vector<PortBinding> bindings,
                                           const std::vector<std::string>& extra_mounts) {
    // Every installation gets the web binding: all host addresses on the configured web port to
    // container port 443 over TCP. Vigil servers drop it below along with the other bindings.
    bindings.push_back(PortBinding{{0, 0, 0, 0}, config.web_port, 443, Protocol::Tcp});
    // The mode is checked again here because this function can be called directly, without
    // build_podman_run_args.
    auto network = network_args(config.network_mode);
    if (!network) return fail(std::move(network.error()));

    const std::string& app = paths.app_name;
    const bool vigil = paths.kind == AppKind::VigilServer;
    std::vector<std::string> args;
    // The argument order is fixed from here to the image; it feeds the hash, so moving an argument
    // re-creates containers as surely as changing one.
    append(args, {"run", "--detach", "--pids-limit", "65536", "--systemd=always", "--name"});
    args.push_back(app);
    append(args, {"--restart", "unless-stopped", "--health-cmd",
                  "curl --fail http://127.0.0.1/api/ping || exit 1", "--health-interval", "60s",
                  "--health-timeout", "5s", "--health-retries", "3"});
    args.insert(args.end(), network->begin(), network->end());

    for (std::string env :
         {fmt::format("HEARTH_UUID={}", config.hearth_uuid), fmt::format("APP_VERSION={}", VERSION),
          fmt::format("APP_MODEL={}", paths.app_id_upper),
          fmt::format("PRODUCT_NAME={}", paths.display_name),
          fmt::format("FIRMWARE_PLATFORM={}", vigil ? "cv72" : "linux-x64")}) {
        args.emplace_back("-e");
        args.push_back(std::move(env));
    }

    // Vigil servers get no _srv volume; the others get all four named volumes, prefixed with the
    // app name.
    std::vector<std::string> volumes = {app + "_persistent:/persistent", app + "_var_log:/var/log",
                                        app + "_data:/data"};
    if (!vigil) volumes.push_back(app + "_srv:/srv");
    for (auto& v : volumes) {
        args.emplace_back("-v");
        args.push_back(std::move(v));
    }

    // Extra mounts follow the built-in volumes and come already split into "-v" and value pairs by
    // mount_args.
    args.insert(args.end(), extra_mounts.begin(), extra_mounts.end());

    // The vigil-server container runs on the host network; nothing is published.
    if (!vigil)
        for (const auto& b : bindings)
            for (auto& a : port_binding_args(b)) args.push_back(std::move(a));

    // The image must come last: podman reads everything after it as the container's command.
    args.push_back(config.image);

    PodmanRunArgs out;
    // The hash is computed before args is moved out, over exactly the list that is stored.
    out.hash = run_args_hash(args);
    out.args = std::move(args);
    return out;
}

// Takes its strings by value because a coroutine may outlive the caller's buffers.
asio::awaitable<std::vector<std::string>> read_extra_mounts(std::string mounts_file,
                                                            std::string app_name) {
    // The mount map is optional: a file that cannot be opened means no extra mounts.
    auto file = ReadOnlyFile::open(mounts_file);
    // A missing or unreadable file is not logged; only read and parse failures produce a WARN.
    if (!file) co_return std::vector<std::string>{};
    auto text = file->read_all();
    if (!text) {
        HLOG_WARN(TARGET, "Failed to parse {}: {}", mounts_file, text.error().what());
        co_return std::vector<std::string>{};
    }
    co_return mount_args_from_text(*text, mounts_file, app_name);
}

asio::awaitable<std::vector<std::string>> read_extra_mounts() {
    const AppPaths& paths = app_paths();
    co_return co_await read_extra_mounts(paths.mounts_file, paths.app_name);
}

// The steps run in a fixed order. The port map comes first, then the image, the UUID and the
// network mode. The first failing step's error is returned and nothing after it runs.
asio::awaitable<Result<PodmanRunArgs>> build_podman_run_args(AppPaths paths,
                                                             RunArgsConfigSource config) {
    auto bindings = get_container_socket_bindings(paths.portmap_file);
    if (!bindings)
        co_return fail(
            std::move(bindings.error()).context("Failed to get container socket bindings"));

    RunArgsConfig values;
    values.web_port = config.web_port();
    auto image = config.required(ConfigKey::ContainerImageName);
    if (!image) co_return fail(std::move(image.error()));
    values.image = std::move(*image);
    auto uuid = config.required(ConfigKey::HearthUuid);
    if (!uuid) co_return fail(std::move(uuid.error()));
    values.hearth_uuid = std::move(*uuid);
    auto mode = config.required(ConfigKey::NetworkMode);
    if (!mode) co_return fail(std::move(mode.error()));
    values.network_mode = std::move(*mode);

    // Reject the mode before touching the mount map, so a bad mode reports only itself.
    if (auto network = network_args(values.network_mode); !network)
        co_return fail(std::move(network.error()));

    // Reading mounts never fails, so from here the only possible error is from
    // make_podman_run_args.
    const auto mounts = co_await read_extra_mounts(paths.mounts_file, paths.app_name);
    co_return make_podman_run_args(paths, values, std::move(*bindings), mounts);
}

asio::awaitable<Result<PodmanRunArgs>> build_podman_run_args() {
    // The default source reads the process's configuration file; tests supply their own
    // RunArgsConfigSource instead.
    co_return co_await build_podman_run_args(
        app_paths(), RunArgsConfigSource{[](ConfigKey key) { return config_get_required(key); },
                                         [] { return web_port(); }});
}

}  // namespace hearth::common
