/*
 * These tests cover building the podman run argument list and its hash. The list holds fixed
 * flags, a network group chosen by mode, environment pairs, the app's volumes, extra mounts from a
 * JSON mount map, port bindings, and the image last. Pure functions are checked with literal
 * inputs. The BuildRunArgsTest fixture runs the whole asynchronous build over port map and mount
 * map files in a temporary folder and a fake configuration source, recording which keys were read
 * and in what order. Log capture shows which parse failures warn and which stay silent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/runtime_args.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

// Log target under which mount map parse failures are expected to warn.
constexpr const char* RUNTIME = "hearth_app::common::runtime";

// The 17 arguments a hearthserver list starts with. Index 6 is the container name after --name,
// which AppKinds shows varies by kind; NetworkModes relies on the count 17.
const std::vector<std::string> FIXED = {"run",
                                        "--detach",
                                        "--pids-limit",
                                        "65536",
                                        "--systemd=always",
                                        "--name",
                                        "hearthserver",
                                        "--restart",
                                        "unless-stopped",
                                        "--health-cmd",
                                        "curl --fail http://127.0.0.1/api/ping || exit 1",
                                        "--health-interval",
                                        "60s",
                                        "--health-timeout",
                                        "5s",
                                        "--health-retries",
                                        "3"};

RunArgsConfig native_config() {
    return {"registry.example/hearth:1.0", "uuid-1", "native", 11443};
}

// Appends the parts in order into one list; used to add the expected tail to FIXED.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Index of the first occurrence of `needle`, or -1.
long find_arg(const std::vector<std::string>& args, const std::string& needle) {
    auto it = std::find(args.begin(), args.end(), needle);
    return it == args.end() ? -1 : it - args.begin();
}

// Collects the argument after each occurrence of flag, in order. The bound i + 1 < size skips a
// flag in last place, and an empty list never enters the loop, since 1 < 0 is false.
std::vector<std::string> values_after(const std::vector<std::string>& args,
                                      const std::string& flag) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) out.push_back(args[i + 1]);
    return out;
}

// The first two are the standard SHA-256 vectors for the empty string and "abc".
TEST(RunArgsTest, Sha256MatchesKnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Joined by single spaces, none at the ends.
    EXPECT_EQ(run_args_hash({"a", "b c"}), sha256_hex("a b c"));
    EXPECT_EQ(run_args_hash({"abc"}), sha256_hex("abc"));
    // run_args_hash hashes the list as its space-joined text, so {"a", "b c"} hashes like "a b c",
    // and an empty list hashes like the empty string.
    EXPECT_EQ(run_args_hash({}), sha256_hex(""));
}

// The complete list for a native hearthserver with one port map entry and no mount map; the
// hash was computed separately with printf '%s' ... | sha256sum.
TEST(RunArgsTest, WorkedExample) {
    auto got = make_podman_run_args(build_app_paths(AppKind::Hearthserver), native_config(),
                                    {PortBinding{{0, 0, 0, 0}, 8080, 80, Protocol::Tcp}}, {});
    ASSERT_TRUE(got) << full_report(got.error());
    // After the fixed part come the native group, five -e pairs, four -v volumes, the two -p
    // bindings and finally the image.
    const auto want = concat({FIXED,
                              {"--privileged",
                               "--network",
                               "host",
                               "-e",
                               "HEARTH_UUID=uuid-1",
                               "-e",
                               "APP_VERSION=5.1.42",
                               "-e",
                               "APP_MODEL=HEARTHSERVER",
                               "-e",
                               "PRODUCT_NAME=Tessel OS Server",
                               "-e",
                               "FIRMWARE_PLATFORM=linux-x64",
                               "-v",
                               "hearthserver_persistent:/persistent",
                               "-v",
                               "hearthserver_var_log:/var/log",
                               "-v",
                               "hearthserver_data:/data",
                               "-v",
                               "hearthserver_srv:/srv",
                               "-p",
                               "0.0.0.0:8080:80",
                               "-p",
                               "0.0.0.0:11443:443",
                               "registry.example/hearth:1.0"}});
    EXPECT_EQ(got->args, want);
    EXPECT_EQ(got->hash, "d266edeeb42b05a2c291c1174fbe518b07dfae74f7943d0700f246e8e635b7b9");
}

// Modes are matched ignoring ASCII case but otherwise exactly. slirp4nets, pasta and native in any
// case are accepted. The spelling slirp4netns, empty text, surrounding blanks, a trailing newline
// and non-ASCII bytes in place of a letter are rejected.
TEST(RunArgsTest, NetworkModes) {
    const std::string a1 = "host.containers.internal", a2 = "host.docker.internal";
    const std::vector<std::string> slirp = {
        "--network",         "slirp4netns:allow_host_loopback=true,port_handler=slirp4netns",
        "--add-host",        a1 + ":10.0.2.2",
        "--add-host",        a2 + ":10.0.2.2",
        "--cap-add=NET_RAW", "--cap-add=NET_ADMIN"};
    const std::vector<std::string> pasta = {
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
    const std::vector<std::string> native = {"--privileged", "--network", "host"};
    struct Case {
        std::string mode;
        std::vector<std::string> want;  // empty: rejected
    };
    const Case cases[] = {
        {"slirp4nets", slirp}, {"SLIRP4NETS", slirp}, {"Slirp4Nets", slirp},
        {"pasta", pasta},      {"PASTA", pasta},      {"native", native},
        {"Native", native},    {"slirp4netns", {}},   {"", {}},
        {" native", {}},       {"native ", {}},       {"host", {}},
        {"pasta\n", {}},       {"nat\xC4\xB1ve", {}},
    };
    for (const auto& c : cases) {
        RunArgsConfig config = native_config();
        config.network_mode = c.mode;
        auto got = make_podman_run_args(build_app_paths(AppKind::Hearthserver), config, {}, {});
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.mode;
            // A rejected mode gives a one-message chain that echoes the mode as written, blanks
            // included.
            EXPECT_EQ(got.error().chain(),
                      std::vector<std::string>{"Invalid network mode: " + c.mode});
            continue;
        }
        ASSERT_TRUE(got) << c.mode;
        // The group sits right after the 17 fixed arguments, before the environment.
        const std::vector<std::string> group(got->args.begin() + 17,
                                             got->args.begin() + 17 + c.want.size());
        EXPECT_EQ(group, c.want) << c.mode;
        EXPECT_EQ(got->args[17 + c.want.size()], "-e") << c.mode;
        // The size is 17 fixed arguments, plus the group, plus 10 for five -e pairs, 8 for four -v
        // pairs, 2 for the web -p pair and 1 for the image. For native: 17 + 3 + 10 + 8 + 2 + 1 =
        // 41.
        EXPECT_EQ(got->args.size(), 17 + c.want.size() + 10 + 8 + 2 + 1) << c.mode;
    }
}

TEST(RunArgsTest, AppKinds) {
    struct Case {
        AppKind kind;
        std::string app;
        std::string platform;
        std::vector<std::string> volumes;
        // Expected -p values. Empty means the kind publishes nothing: neither the given UDP
        // binding nor the web port appears.
        std::vector<std::string> published;
    };
    const Case cases[] = {
        {AppKind::Hearthserver,
         "hearthserver",
         "linux-x64",
         {"hearthserver_persistent:/persistent", "hearthserver_var_log:/var/log",
          "hearthserver_data:/data", "hearthserver_srv:/srv"},
         {"0.0.0.0:5353:53/udp", "0.0.0.0:12000:443"}},
        {AppKind::RosterSyncService,
         "roster-sync-service",
         "linux-x64",
         {"roster-sync-service_persistent:/persistent", "roster-sync-service_var_log:/var/log",
          "roster-sync-service_data:/data", "roster-sync-service_srv:/srv"},
         {"0.0.0.0:5353:53/udp", "0.0.0.0:12000:443"}},
        {AppKind::VigilServer,
         "vigil-server",
         "cv72",
         {"vigil-server_persistent:/persistent", "vigil-server_var_log:/var/log",
          "vigil-server_data:/data"},
         {}},
    };
    for (const auto& c : cases) {
        RunArgsConfig config = native_config();
        // A web port of 12000 keeps the web binding apart from the default 11443. The UDP binding
        // gets its /udp suffix and comes before it.
        config.web_port = 12000;
        auto got = make_podman_run_args(build_app_paths(c.kind), config,
                                        {PortBinding{{0, 0, 0, 0}, 5353, 53, Protocol::Udp}}, {});
        ASSERT_TRUE(got);
        const auto& args = got->args;
        EXPECT_EQ(args[6], c.app);
        EXPECT_EQ(values_after(args, "-e"),
                  (std::vector<std::string>{
                      "HEARTH_UUID=uuid-1", "APP_VERSION=5.1.42", "APP_MODEL=HEARTHSERVER",
                      "PRODUCT_NAME=Tessel OS Server", "FIRMWARE_PLATFORM=" + c.platform}))
            << c.app;
        EXPECT_EQ(values_after(args, "-v"), c.volumes) << c.app;
        EXPECT_EQ(values_after(args, "-p"), c.published) << c.app;
        EXPECT_EQ(args.back(), "registry.example/hearth:1.0");
        // The returned hash must equal run_args_hash of the returned list itself.
        EXPECT_EQ(got->hash, run_args_hash(args));
    }
}

// Mount arguments pass through unchanged. They land after the app's own volumes and before the
// first -p.
TEST(RunArgsTest, ExtraMountsGoBetweenVolumesAndPorts) {
    const std::vector<std::string> mounts = {"-v", "/srv/media:/media", "-v",
                                             "hearthserver_cache:/cache"};
    auto got =
        make_podman_run_args(build_app_paths(AppKind::Hearthserver), native_config(), {}, mounts);
    ASSERT_TRUE(got);
    const long at = find_arg(got->args, "/srv/media:/media");
    // at > 0 also rules out -1, and at - 2 stays in range because the mount follows its -v.
    ASSERT_GT(at, 0);
    EXPECT_EQ(got->args[at - 2], "hearthserver_srv:/srv");
    EXPECT_EQ(got->args[at + 1], "-v");
    EXPECT_EQ(got->args[at + 2], "hearthserver_cache:/cache");
    EXPECT_EQ(got->args[at + 3], "-p");
    EXPECT_EQ(got->args[at + 4], "0.0.0.0:11443:443");
}

// Each group member maps a source to a target inside the container. A source starting with / is
// used as a host path; any other source is prefixed with the app name and an underscore to form a
// volume name. Groups go in byte order of their names (B before a before b), and so do members
// within a group. Group names never appear, and targets are copied as written, even empty or with
// :ro.
TEST(RunArgsTest, MountMapParsing) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"empty", "{}", {}},
        {"host path and volume",
         R"({"extra": {"cache": "/cache", "/srv/media": "/media"}})",
         {"-v", "/srv/media:/media", "-v", "hearthserver_cache:/cache"}},
        {"groups in byte order, names never shown",
         R"({"b": {"x": "/x"}, "B": {"y": "/y"}, "a": {"/z": "/z"}})",
         {"-v", "hearthserver_y:/y", "-v", "/z:/z", "-v", "hearthserver_x:/x"}},
        {"paths kept as written",
         R"({"g": {"/with space": "/in:ro", "rel/path": ""}})",
         {"-v", "/with space:/in:ro", "-v", "hearthserver_rel/path:"}},
    };
    for (const auto& c : cases) {
        log::CaptureForTest capture;
        // The file path only appears in warnings; the app name supplies the volume prefix. Valid
        // input must log nothing.
        EXPECT_EQ(mount_args_from_text(c.json, "/m.json", "hearthserver"), c.want) << c.name;
        EXPECT_TRUE(capture.events().empty()) << c.name;
    }
}

// Empty or blank text, non-object roots, a group that is not an object, a non-string or null
// target, trailing text, invalid UTF-8 in a key and 100000 open brackets each give no arguments
// and exactly one warning.
TEST(RunArgsTest, InvalidMountMapWarnsAndAddsNothing) {
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "null",
        R"({"g": []})",
        R"({"g": {"cache": 1}})",
        R"({"g": {"cache": null}})",
        R"({"g": {"cache": "/c"}} trailing)",
        "{\"g\": {\"c\xFF\": \"/c\"}}",
        std::string(100000, '['),
    };
    for (const auto& text : cases) {
        log::CaptureForTest capture;
        EXPECT_TRUE(mount_args_from_text(text, "/data/mounts.json", "hearthserver").empty());
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << text.substr(0, 40);
        EXPECT_EQ(events[0].level, log::Level::Warn);
        EXPECT_EQ(events[0].target, RUNTIME);
        EXPECT_TRUE(events[0].message.starts_with("Failed to parse /data/mounts.json: "))
            << events[0].message;
        // Some reason must follow the file prefix.
        EXPECT_GT(events[0].message.size(),
                  std::string("Failed to parse /data/mounts.json: ").size());
    }
}

// read_extra_mounts runs as an awaitable. A missing file gives nothing and logs nothing, while a
// readable map gives its -v pairs.
TEST(RunArgsTest, ReadExtraMountsFromFile) {
    test::TempDir dir;
    const std::string file = (dir / "mounts.json").string();
    auto read = [&](const std::string& path) {
        return test::run_awaitable(read_extra_mounts(path, "hearthserver"));
    };
    {
        log::CaptureForTest capture;
        EXPECT_TRUE(read(file).empty());
        EXPECT_TRUE(capture.events().empty()) << "an absent mount map is silent";
    }
    test::write_file(file, R"({"extra": {"/srv/media": "/media"}})");
    EXPECT_EQ(read(file), (std::vector<std::string>{"-v", "/srv/media:/media"}));
    // The first pass empties the file and the second passes the folder itself. Each must warn
    // once, naming the path given.
    for (const std::string& path : {file, dir.path().string()}) {
        if (path == file) test::write_file(file, "");
        log::CaptureForTest capture;
        EXPECT_TRUE(read(path).empty());
        ASSERT_EQ(capture.events().size(), 1u) << path;
        EXPECT_TRUE(capture.events()[0].message.starts_with("Failed to parse " + path + ": "));
    }
}

// The whole operation over files in a temporary folder and a fake configuration.
class BuildRunArgsTest : public ::testing::Test {
  protected:
    void SetUp() override { use_kind(AppKind::Hearthserver); }

    // Rebuilds the paths for the kind and then moves both map files into the temporary folder. It
    // must be called again after every kind change, or the paths point back to their built-in
    // locations.
    void use_kind(AppKind kind) {
        paths = build_app_paths(kind);
        paths.portmap_file = (dir / "portmap.json").string();
        paths.mounts_file = (dir / "mounts.json").string();
    }

    // The first callable of the source logs each key asked and fails with "Config missing
    // property" when the key is absent from config. The second returns port. The build is then run
    // to completion.
    Result<PodmanRunArgs> build() {
        RunArgsConfigSource source{
            [this](ConfigKey key) -> Result<std::string> {
                // Recorded before the lookup, so a missing key still appears in asked.
                asked.emplace_back(to_string(key));
                auto it = config.find(key);
                if (it == config.end())
                    return fail(fmt::format("Config missing property: {}", to_string(key)));
                return it->second;
            },
            [this] { return port; }};
        return test::run_awaitable(build_podman_run_args(paths, source));
    }

    test::TempDir dir;
    AppPaths paths;
    // Holds all three keys the build reads; tests erase or overwrite entries to steer it.
    std::map<ConfigKey, std::string> config = {{ConfigKey::ContainerImageName, "img:1"},
                                               {ConfigKey::HearthUuid, "u-1"},
                                               {ConfigKey::NetworkMode, "native"}};
    std::uint16_t port = 11443;
    std::vector<std::string> asked;
};

TEST_F(BuildRunArgsTest, EmptyPortMapGivesOnlyTheWebBinding) {
    test::write_file(paths.portmap_file, "{}");
    auto got = build();
    ASSERT_TRUE(got) << full_report(got.error());
    EXPECT_EQ(values_after(got->args, "-p"), std::vector<std::string>{"0.0.0.0:11443:443"});
    // Keys are read in this order: image, uuid, network mode.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"CONTAINER_IMAGE_NAME", "HEARTH_UUID", "NETWORK_MODE"}));
    EXPECT_EQ(got->args.back(), "img:1");
}

// The upper-case mode PASTA is accepted and the web port becomes 8000. The dns entry "8080" has no
// colon, so it is logged and skipped, and the build still succeeds.
TEST_F(BuildRunArgsTest, CombinesFilesAndConfiguration) {
    test::write_file(paths.portmap_file,
                     R"({"web": {"0.0.0.0:8443": "443", "127.0.0.1:9443": "443"},
                         "dns": {"0.0.0.0:53": "53/udp", "8080": "80"}})");
    test::write_file(paths.mounts_file,
                     R"({"extra": {"/srv/media": "/media", "cache": "/cache"}})");
    config[ConfigKey::NetworkMode] = "PASTA";
    port = 8000;
    log::CaptureForTest capture;
    auto got = build();
    ASSERT_TRUE(got) << full_report(got.error());
    EXPECT_EQ(
        std::vector<std::string>(got->args.end() - 12, got->args.end()),
        (std::vector<std::string>{"hearthserver_srv:/srv", "-v", "/srv/media:/media", "-v",
                                  "hearthserver_cache:/cache", "-p", "0.0.0.0:53:53/udp", "-p",
                                  "127.0.0.1:9443:443", "-p", "0.0.0.0:8000:443", "img:1"}));
    // args[17] is --network, so index 18 holds the pasta option text.
    EXPECT_EQ(
        got->args[18],
        "pasta:--ns-ifname,eth0,--map-host-loopback,203.0.113.113,--dns-forward,203.0.113.113");
    EXPECT_TRUE(capture.contains("Invalid address in port map for service dns: 8080"));
    EXPECT_EQ(got->hash, run_args_hash(got->args));
}

// Two builds, and a third with members reordered in both files, give identical results and hashes.
// Output order comes from sorting, not from member order.
TEST_F(BuildRunArgsTest, StableAndIndependentOfMemberOrder) {
    test::write_file(paths.portmap_file,
                     R"({"a": {"0.0.0.0:1": "1", "0.0.0.0:2": "2"}, "b": {"0.0.0.0:3": "3"}})");
    test::write_file(paths.mounts_file, R"({"x": {"p": "/p", "/q": "/q"}, "y": {"r": "/r"}})");
    auto first = build();
    auto second = build();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    test::write_file(paths.portmap_file,
                     R"({"b": {"0.0.0.0:3": "3"}, "a": {"0.0.0.0:2": "2", "0.0.0.0:1": "1"}})");
    test::write_file(paths.mounts_file, R"({"y": {"r": "/r"}, "x": {"/q": "/q", "p": "/p"}})");
    auto reordered = build();
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, *first);
    // Any change that reaches the list changes the hash.
    config[ConfigKey::HearthUuid] = "u-2";
    auto changed = build();
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->hash, first->hash);
}

// Without a port map, both kinds fail before any key is read. This includes VigilServer, which
// publishes no ports.
TEST_F(BuildRunArgsTest, MissingPortMapFailsBeforeConfiguration) {
    for (AppKind kind : {AppKind::Hearthserver, AppKind::VigilServer}) {
        use_kind(kind);
        asked.clear();
        auto got = build();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().chain(),
                  (std::vector<std::string>{"Failed to get container socket bindings",
                                            "No such file or directory (os error 2)"}));
        EXPECT_TRUE(asked.empty());
    }
}

// A number in place of the container port text fails the whole map. The chain has three levels:
// the build's context, the port map parse message and the parser's own reason, which is left
// unchecked.
TEST_F(BuildRunArgsTest, PortMapNumberFailsWithParseChain) {
    test::write_file(paths.portmap_file, R"({"web": {"0.0.0.0:80": 80}})");
    auto got = build();
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().chain().size(), 3u);
    EXPECT_EQ(got.error().chain()[0], "Failed to get container socket bindings");
    EXPECT_EQ(got.error().chain()[1], "Failed to parse port map file");
}

// The source's error reaches the caller without added context, and no key after the failing one is
// read, so NETWORK_MODE is never asked.
TEST_F(BuildRunArgsTest, MissingKeyIsReturnedUnchangedAndStopsTheReads) {
    test::write_file(paths.portmap_file, "{}");
    config.erase(ConfigKey::HearthUuid);
    auto got = build();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              std::vector<std::string>{"Config missing property: HEARTH_UUID"});
    EXPECT_EQ(asked, (std::vector<std::string>{"CONTAINER_IMAGE_NAME", "HEARTH_UUID"}));
}

// The mode is checked before the mount map is read, so the broken mounts file produces no warning.
TEST_F(BuildRunArgsTest, BadNetworkModeFailsBeforeTheMountMap) {
    test::write_file(paths.portmap_file, "{}");
    test::write_file(paths.mounts_file, "not json");
    config[ConfigKey::NetworkMode] = "slirp4netns";
    log::CaptureForTest capture;
    auto got = build();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{"Invalid network mode: slirp4netns"});
    EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace hearth::common
