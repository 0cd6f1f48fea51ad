/*
 * Tests the key=value config file: recognition of its own temporary file names, key names and
 * per-app default ports, reading and rewriting a file through config_get_at and config_set_at,
 * errors together with their context chains, the web port fallback, path_exists, and the debug log
 * written by a set. Each case works in its own TempDir, so no file is shared between cases. The
 * get/set table reads the file before and after each set, so both directions are checked against
 * the same file text.
 */
#include "common/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.hpp"
#include "common/text.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ConfigTest, OwnTemporaryNames) {
    struct Case {
        const char* name;
        bool ours;
    };
    // A name counts as ours only if it is a dot, the config's file name, ".tmp-", then two
    // unsigned decimal numbers joined by one dash. A missing leading dot, an empty, signed or
    // non-digit number, a third number, a single number or another base name all fail.
    const Case cases[] = {
        {".server.conf.tmp-123-0", true},  {".server.conf.tmp-1-42", true},
        {"server.conf.tmp-1-1", false},    {".server.conf.tmp-1-", false},
        {".server.conf.tmp--1", false},    {".server.conf.tmp-1-1x", false},
        {".server.conf.tmp-a-1", false},   {".server.conf.tmp-1", false},
        {".server.conf.tmp-1-1-1", false}, {".other.conf.tmp-1-1", false},
        {".server.conf", false},           {".server.conf.tmp-+1-1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_config_temporary_name(c.name, "server.conf"), c.ours) << c.name;
}

TEST(ConfigTest, KeyNamesAndDefaults) {
    // to_string and fmt formatting must both give the same upper-case name for each key.
    const std::pair<ConfigKey, const char*> names[] = {
        {ConfigKey::ContainerVersion, "CONTAINER_VERSION"},
        {ConfigKey::AppVersion, "APP_VERSION"},
        {ConfigKey::ContainerImageName, "CONTAINER_IMAGE_NAME"},
        {ConfigKey::ContainerArgHash, "CONTAINER_ARG_HASH"},
        {ConfigKey::WebPort, "WEB_PORT"},
        {ConfigKey::HearthUuid, "HEARTH_UUID"},
        {ConfigKey::NetworkMode, "NETWORK_MODE"},
    };
    for (const auto& [key, name] : names) {
        EXPECT_EQ(to_string(key), name);
        EXPECT_EQ(fmt::format("{}", key), name);
    }
    // Fixes NetworkMode's underlying value at 6, so the enum's numbering is checked as well as its
    // names.
    EXPECT_EQ(static_cast<int>(ConfigKey::NetworkMode), 6);
    // Each AppKind has its own default port, which web_port_at falls back to further down.
    EXPECT_EQ(default_web_port(AppKind::Hearthserver), 11443);
    EXPECT_EQ(default_web_port(AppKind::RosterSyncService), 12443);
    EXPECT_EQ(default_web_port(AppKind::VigilServer), 443);
}

// One table drives both operations: what config_get sees in a file, and the whole file
// after config_set.
TEST(ConfigTest, GetAndSetFollowTheFileFormat) {
    struct Case {
        const char* name;
        std::string before;
        ConfigKey key;
        std::optional<std::string> got;  // config_get before the set
        std::string value;
        std::string after;  // file after config_set(key, value)
    };
    // Keys and values are trimmed on read, including Unicode blanks, and the first matching line
    // wins. set rewrites every matching line as "KEY=value" and keeps all other lines, blank lines
    // and comments. When no line matches, it appends "KEY=value\n" at the end. CRLF line ends come
    // out as LF, while a lone CR at the end of the file stays in that line's content. Key matching
    // is case-sensitive, and a bare key without '=' never matches.
    const Case cases[] = {
        {"blanks around key and value, replaced in place", "A=1\nWEB_PORT = 8443 \nB=2\n",
         ConfigKey::WebPort, "8443", "9443", "A=1\nWEB_PORT=9443\nB=2\n"},
        {"value keeps further equals signs", "CONTAINER_IMAGE_NAME=registry/image:tag=x\n",
         ConfigKey::ContainerImageName, "registry/image:tag=x", "img",
         "CONTAINER_IMAGE_NAME=img\n"},
        {"first of two wins, both replaced", "NETWORK_MODE=host\nX=1\n NETWORK_MODE=bridge\n",
         ConfigKey::NetworkMode, "host", "pasta", "NETWORK_MODE=pasta\nX=1\nNETWORK_MODE=pasta\n"},
        {"bare key without equals ignored and kept", "WEB_PORT\nA=1\n", ConfigKey::WebPort,
         std::nullopt, "1", "WEB_PORT\nA=1\nWEB_PORT=1\n"},
        {"empty file", "", ConfigKey::WebPort, std::nullopt, "1", "WEB_PORT=1\n"},
        {"last line without line end", "A=1\nWEB_PORT=5", ConfigKey::WebPort, "5", "6",
         "A=1\nWEB_PORT=6\n"},
        {"CRLF rewritten as LF", "A=1\r\nWEB_PORT=5\r\nB=2\r\n", ConfigKey::WebPort, "5", "6",
         "A=1\nWEB_PORT=6\nB=2\n"},
        {"a lone CR at the end is part of the line", "A=1\r", ConfigKey::WebPort, std::nullopt, "6",
         "A=1\r\nWEB_PORT=6\n"},
        {"empty value is present", "HEARTH_UUID=\n", ConfigKey::HearthUuid, "", "u",
         "HEARTH_UUID=u\n"},
        {"key case matters", "web_port=1\n", ConfigKey::WebPort, std::nullopt, "2",
         "web_port=1\nWEB_PORT=2\n"},
        {"value stored untrimmed", "WEB_PORT=1\n", ConfigKey::WebPort, "1", " 2 ",
         "WEB_PORT= 2 \n"},
        {"Unicode white space trimmed", "\xC2\xA0WEB_PORT\xE3\x80\x80=\xE2\x80\x83x\xC2\xA0\n",
         ConfigKey::WebPort, "x", "y", "WEB_PORT=y\n"},
        {"blank lines and comments kept", "\n# note\n\nA=1\n\n", ConfigKey::WebPort, std::nullopt,
         "7", "\n# note\n\nA=1\n\nWEB_PORT=7\n"},
        {"other key with key as value", "A=WEB_PORT\n", ConfigKey::WebPort, std::nullopt, "3",
         "A=WEB_PORT\nWEB_PORT=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "server.conf";
        write_file(path, c.before);
        // got holds an optional: an empty one means the key is absent, while a failed read makes
        // the outer result false.
        auto got = config_get_at(path, c.key);
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, c.got);
        ASSERT_TRUE(config_set_at(path, c.key, c.value));
        EXPECT_EQ(read_file(path), c.after);
        auto again = config_get_at(path, c.key);
        ASSERT_TRUE(again);
        // The value is written untrimmed but read back trimmed: " 2 " is stored as "WEB_PORT= 2 "
        // and config_get_at returns "2".
        EXPECT_EQ(*again, std::string(trim(c.value)));
    }
}

// A missing file is not an error for config_get_at, which returns an empty optional. The required
// variant turns that into "Config missing property: NETWORK_MODE", and set creates the file with
// just the one line.
TEST(ConfigTest, AbsentFileReadsAbsentAndIsCreatedBySet) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    auto got = config_get_at(path, ConfigKey::WebPort);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    auto required = config_get_required_at(path, ConfigKey::NetworkMode);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().chain(),
              std::vector<std::string>{"Config missing property: NETWORK_MODE"});

    ASSERT_TRUE(config_set_at(path, ConfigKey::ContainerArgHash, "abc"));
    EXPECT_EQ(read_file(path), "CONTAINER_ARG_HASH=abc\n");
    EXPECT_EQ(*config_get_required_at(path, ConfigKey::ContainerArgHash), "abc");
}

// An empty value still counts as present for the required variant. A read error is passed through
// unchanged, with no "missing property" wrapping.
TEST(ConfigTest, RequiredGivesEmptyValueAndPassesErrorsThrough) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, "HEARTH_UUID=\n");
    auto uuid = config_get_required_at(path, ConfigKey::HearthUuid);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(*uuid, "");
    // The line that is not valid UTF-8 comes before the key, so reading fails before the key is
    // ever reached.
    write_file(path, "A=\xFF\nHEARTH_UUID=x\n");
    auto bad = config_get_required_at(path, ConfigKey::HearthUuid);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), "config get, error reading line");
}

TEST(ConfigTest, InvalidUtf8LineIsAReadError) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    const std::string text = "A=\xC3\x28\nWEB_PORT=1\n";
    write_file(path, text);

    // The error chain puts the operation's context first and the UTF-8 decoding cause second.
    auto got = config_get_at(path, ConfigKey::WebPort);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{"config get, error reading line",
                                        "stream did not contain valid UTF-8"}));

    // set reads the whole file before writing, so it fails on the same line with its own context.
    auto set = config_set_at(path, ConfigKey::WebPort, "2");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().chain(),
              (std::vector<std::string>{"config set, error reading line",
                                        "stream did not contain valid UTF-8"}));
    // A failed set leaves the file byte for byte as it was.
    EXPECT_EQ(read_file(path), text);

    // Reading stops at the first match, so a bad line after it goes unseen.
    write_file(path, "WEB_PORT=1\nA=\xFF\n");
    auto first = config_get_at(path, ConfigKey::WebPort);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "1");
}

TEST(ConfigTest, UnreadablePathsGiveTheirContexts) {
    TempDir dir;
    // A folder where the file should be: it exists, but no line can be read.
    const std::string folder = dir / "server.conf";
    // The directory opens, but the first line read fails with EISDIR, which is reported under the
    // read context.
    std::filesystem::create_directory(folder);
    auto got = config_get_at(folder, ConfigKey::WebPort);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"config get, error reading line",
                                                             "Is a directory (os error 21)"}));

    // The folder of the file is missing, or is a regular file.
    write_file(dir / "plain", "x");
    // When the parent folder is missing or is a regular file, get treats the config as absent, but
    // set fails at creating the file with the OS cause shown next to each path.
    const std::pair<std::string, std::string> missing[] = {
        {dir / "no-such-folder" / "server.conf", "No such file or directory (os error 2)"},
        {dir / "plain" / "server.conf", "Not a directory (os error 20)"},
    };
    for (const auto& [path, cause] : missing) {
        auto r = config_get_at(path, ConfigKey::WebPort);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        auto set = config_set_at(path, ConfigKey::WebPort, "1");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().chain(),
                  (std::vector<std::string>{"config set, error creating file", cause}));
    }
    // The regular file used as a parent folder is left untouched by the failed set.
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(ConfigTest, WebPortFallsBackToTheKindsDefault) {
    struct Case {
        std::optional<std::string> file;  // absent: no file
        std::uint16_t expected;
    };
    // Only a whole decimal number from 0 to 65535 is used, after trimming and with an optional
    // leading '+'; 0 itself is accepted. Out-of-range, negative, partly numeric, empty or a bare
    // '+' value, a missing key, a missing file or a read error all give the kind's default, which
    // is 11443 for Hearthserver.
    const Case cases[] = {
        {"WEB_PORT=0\n", 0},           {"WEB_PORT=+8443\n", 8443},
        {"WEB_PORT = 65535\n", 65535}, {"WEB_PORT=70000\n", 11443},
        {"WEB_PORT=65536\n", 11443},   {"WEB_PORT=-1\n", 11443},
        {"WEB_PORT=8443a\n", 11443},   {"WEB_PORT=\n", 11443},
        {"WEB_PORT=+\n", 11443},       {"A=1\n", 11443},
        {std::nullopt, 11443},         {"A=\xFF\nWEB_PORT=1\n", 11443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("<no file>"));
        TempDir dir;
        const std::string path = dir / "server.conf";
        if (c.file) write_file(path, *c.file);
        EXPECT_EQ(web_port_at(path, AppKind::Hearthserver), c.expected);
    }
    // The other kinds fall back to their own defaults both when the file is missing and when the
    // value is not a number.
    TempDir dir;
    EXPECT_EQ(web_port_at(dir / "server.conf", AppKind::RosterSyncService), 12443);
    EXPECT_EQ(web_port_at(dir / "server.conf", AppKind::VigilServer), 443);
    write_file(dir / "server.conf", "WEB_PORT=x\n");
    EXPECT_EQ(web_port_at(dir / "server.conf", AppKind::VigilServer), 443);
}

// path_exists follows symlinks, so a dangling link counts as absent. A path below a regular file
// gives false rather than an error.
TEST(ConfigTest, PathExistsFollowsLinks) {
    TempDir dir;
    write_file(dir / "file", "x");
    std::filesystem::create_symlink(dir / "file", dir / "good-link");
    std::filesystem::create_symlink(dir / "none", dir / "dangling");
    EXPECT_TRUE(path_exists(dir / "file"));
    EXPECT_TRUE(path_exists(dir.path()));
    EXPECT_TRUE(path_exists(dir / "good-link"));
    EXPECT_FALSE(path_exists(dir / "dangling"));
    EXPECT_FALSE(path_exists(dir / "none"));
    EXPECT_FALSE(path_exists(dir / "file" / "below"));
}

// The file does not exist beforehand, so this also covers creation. A single set gives exactly one
// Debug event, with the config target and the message "Config set KEY=value".
TEST(ConfigTest, SetLogsTheChangeAtDebug) {
    TempDir dir;
    log::CaptureForTest capture;
    ASSERT_TRUE(config_set_at(dir / "server.conf", ConfigKey::WebPort, "9443"));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "hearth_app::common::config");
    EXPECT_EQ(events[0].message, "Config set WEB_PORT=9443");
}

}  // namespace
}  // namespace hearth::common
