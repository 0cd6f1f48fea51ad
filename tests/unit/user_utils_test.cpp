/*
 * Tests the passwd lookup and the podman user environment. The table test feeds each passwd text
 * to both the pure parser and the file reader, and requires the same ids or the same
 * single-message error chain from each. The PodmanEnvTest fixture sets every variable it watches
 * to "before", builds paths for one app kind and writes a passwd file. Its tests check that podman
 * gets its own variables while the process environment stays as it was. TearDown then restores or
 * unsets each variable.
 */
#include "common/user_utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using test::TempDir;
using test::write_file;

// A full seven-field entry for the looked-up user with uid 999 and gid 998, placed before or after
// other lines to test which line is matched.
const std::string kLine = "hearthserver:x:999:998:Service:/home/hearthserver:/usr/sbin/nologin";

TEST(UserUtilsTest, PasswdLookupTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<UserIds> ids;
        const char* error;
    };
    // The cases show these rules. A line counts only if it has at least four fields and its first
    // field equals the name exactly. The first such line decides, even when its ids fail to parse.
    // "+999" is accepted and "-1" is not. 4294967295 parses, but one more overflows. Invalid UTF-8
    // fails only when it comes before the match, because reading stops at the matching line.
    const Case cases[] = {
        {"plain line", "root:x:0:0::/root:/bin/sh\n" + kLine + "\n", UserIds{999, 998}, nullptr},
        {"four fields suffice", "hearthserver:x:999:998", UserIds{999, 998}, nullptr},
        {"three fields skipped", "hearthserver:x:999\n", std::nullopt,
         "Failed to get uid, user 'hearthserver' not found"},
        {"three fields skipped, later line used", "hearthserver:x:999\n" + kLine + "\n",
         UserIds{999, 998}, nullptr},
        {"empty uid", "hearthserver:x::998\n", std::nullopt,
         "cannot parse integer from empty string"},
        {"bad uid digit", "hearthserver:x:99a:998\n", std::nullopt,
         "invalid digit found in string"},
        {"uid too large", "hearthserver:x:4294967296:998\n", std::nullopt,
         "number too large to fit in target type"},
        {"bad gid", "hearthserver:x:999:g\n", std::nullopt, "invalid digit found in string"},
        {"plus sign", "hearthserver:x:+999:998\n", UserIds{999, 998}, nullptr},
        {"minus sign", "hearthserver:x:-1:998\n", std::nullopt, "invalid digit found in string"},
        {"largest uid", "hearthserver:x:4294967295:0\n", UserIds{4294967295u, 0}, nullptr},
        {"leading blank does not match", " " + kLine + "\n", std::nullopt,
         "Failed to get uid, user 'hearthserver' not found"},
        {"capital does not match", "Hearthserver:x:1:1\n", std::nullopt,
         "Failed to get uid, user 'hearthserver' not found"},
        {"prefix does not match", "hearthserver2:x:1:1\nhearth:x:2:2\n", std::nullopt,
         "Failed to get uid, user 'hearthserver' not found"},
        {"first line wins even when broken", "hearthserver:x:bad:1\n" + kLine + "\n", std::nullopt,
         "invalid digit found in string"},
        {"CRLF line ends", "root:x:0:0\r\nhearthserver:x:999:998\r\n", UserIds{999, 998}, nullptr},
        {"invalid UTF-8 before the match", "r\xFFoot:x:0:0\n" + kLine + "\n", std::nullopt,
         "stream did not contain valid UTF-8"},
        {"invalid UTF-8 after the match is not read", kLine + "\nr\xFF:x:0:0\n", UserIds{999, 998},
         nullptr},
        {"empty file", "", std::nullopt, "Failed to get uid, user 'hearthserver' not found"},
    };
    // One directory serves every case, and each case overwrites the same passwd file before
    // reading it.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pure parser and the file reader must agree on every case.
        write_file(dir / "passwd", c.text);
        // The error chain must hold exactly one message, so neither path may wrap the parse error
        // in extra context.
        const Result<UserIds> results[] = {parse_passwd_user_ids(c.text, "hearthserver"),
                                           lookup_user_ids_in(dir / "passwd", "hearthserver")};
        for (const auto& r : results) {
            if (c.ids) {
                ASSERT_TRUE(r) << r.error().what();
                EXPECT_EQ(*r, *c.ids);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
            }
        }
    }
}

TEST(UserUtilsTest, MissingPasswdFileIsTheSystemError) {
    TempDir dir;
    // Nothing was written to the directory, so the OS error comes back unwrapped, with no "user
    // not found" message.
    auto r = lookup_user_ids_in(dir / "passwd", "hearthserver");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Reads the host's real passwd, so it relies on root having uid 0 and gid 0 there.
TEST(UserUtilsTest, RealPasswdHasRoot) {
    auto r = lookup_user_ids("root");
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, (UserIds{0, 0}));
}

// Saves the variables the set-up touches and puts them back afterwards.
class PodmanEnvTest : public ::testing::Test {
  protected:
    // These are the eight variables the podman environment can set. SetUp sets each to "before",
    // so any write by the code under test shows up.
    static constexpr const char* kVars[] = {"USER",
                                            "HOME",
                                            "LOGNAME",
                                            "CONTAINERS_CONF",
                                            "XDG_DATA_HOME",
                                            "XDG_CONFIG_HOME",
                                            "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS"};

    void SetUp() override {
        for (const char* v : kVars) {
            // Only variables that exist are saved; an absent one gets no map entry, so TearDown
            // unsets it.
            if (const char* value = std::getenv(v)) saved_[v] = value;
            ::setenv(v, "before", 1);
        }
        // This kind's home is /home/roster-sync-service, and the written passwd gives the service
        // user uid 999; the expected values below come from these two.
        paths_ = build_app_paths(AppKind::RosterSyncService);
        write_file(dir_ / "passwd", "root:x:0:0\nhearthserver:x:999:998:S:/h:/bin/sh\n");
    }
    void TearDown() override {
        for (const char* v : kVars) {
            auto it = saved_.find(v);
            if (it == saved_.end())
                ::unsetenv(v);
            else
                ::setenv(v, it->second.c_str(), 1);
        }
    }
    // Returns "<unset>" for a missing variable so that it differs from an empty one.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }

    TempDir dir_;
    AppPaths paths_;
    std::map<std::string, std::string> saved_;
};

TEST_F(PodmanEnvTest, KeepsTheUsersVariablesForPodmanOnly) {
    // Clears any recorded entries first, so the comparison sees only what this call adds.
    clear_podman_user_env();
    // The runtime dir comes from uid 999 as /run/user/999, and the bus address is built from that
    // dir.
    ASSERT_TRUE(set_podman_user_env_with(paths_, dir_ / "passwd"));
    // The user is the service user; the folders follow the kind's home.
    EXPECT_EQ(podman_user_env(),
              (EnvVars{{"USER", "hearthserver"},
                       {"HOME", "/home/roster-sync-service"},
                       {"LOGNAME", "hearthserver"},
                       {"CONTAINERS_CONF",
                        "/home/roster-sync-service/.config/containers/containers.conf"},
                       {"XDG_DATA_HOME", "/home/roster-sync-service/.local/share"},
                       {"XDG_CONFIG_HOME", "/home/roster-sync-service/.config"},
                       {"XDG_RUNTIME_DIR", "/run/user/999"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/999/bus"}}));
    // Our other children run with the environment we were started with.
    for (const char* v : kVars) EXPECT_EQ(env(v), "before") << v;
}

TEST_F(PodmanEnvTest, TmpRuntimeLeavesTheBusAddressAlone) {
    // With a tmp runtime, XDG_RUNTIME_DIR becomes /tmp/runtime-<user name> and no bus address is
    // recorded, leaving seven entries with the runtime dir last.
    paths_.tmp_runtime = true;
    ASSERT_TRUE(set_podman_user_env_with(paths_, dir_ / "passwd"));
    const EnvVars vars = podman_user_env();
    ASSERT_EQ(vars.size(), 7u);
    EXPECT_EQ(vars.back(), (std::pair<std::string, std::string>{"XDG_RUNTIME_DIR",
                                                                "/tmp/runtime-hearthserver"}));
    EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "before");
}

TEST_F(PodmanEnvTest, FailedLookupChangesNothing) {
    // Runs in both runtime modes, with a passwd that lacks the service user.
    for (bool tmp_runtime : {false, true}) {
        clear_podman_user_env();
        paths_.tmp_runtime = tmp_runtime;
        write_file(dir_ / "passwd", "root:x:0:0\n");
        auto r = set_podman_user_env_with(paths_, dir_ / "passwd");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), "Failed to get uid, user 'hearthserver' not found");
        // A missing file yields the plain OS error rather than the user-not-found message.
        auto missing = set_podman_user_env_with(paths_, dir_ / "absent");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
        // Neither failure records any entry or touches the process environment.
        EXPECT_TRUE(podman_user_env().empty());
        for (const char* v : kVars) EXPECT_EQ(env(v), "before") << v;
    }
}

}  // namespace
}  // namespace hearth::common
