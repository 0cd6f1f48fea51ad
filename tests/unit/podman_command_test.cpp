/*
 * Checks build_podman_command, which turns a PodmanContext (app kind, service user name, effective
 * uid, passwd path and kept user variables) plus podman arguments and two flags into a command
 * description without running it. A parameterized suite covers each app kind with root and
 * non-root callers: program, working directory, environment handling, uid/gid switch and display
 * string. Further tests cover the kept variables, how the flags reach the pre-exec step and
 * kill-on-drop, which arguments are killed past the output cap, the escaped refusal text and
 * passwd error chains. Each test starts from a temporary passwd file that gives hearthserver uid
 * 999 and gid 998.
 */
#include "common/podman_command.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using test::TempDir;

// Shared arguments; they must come back unchanged from arguments() and appear quoted, each on its
// own, in display().
const std::vector<std::string> PS_ARGS = {"ps", "--format", "{{.Names}}"};

// One row of the kind-by-euid table; name becomes the suffix of the generated test name.
struct BuilderCase {
    const char* name;
    AppKind kind;
    std::uint32_t euid;
    bool as_service_user;  // cleared env, uid/gid from passwd
    bool refused;          // vigil-server without root
};

class PodmanBuilderTest : public ::testing::TestWithParam<BuilderCase> {
  protected:
    // Names "hearthserver" as the service user and points at the fixture's passwd file; the kept
    // user variables are left empty, so tests that need them set user_env afterwards.
    PodmanContext context(AppKind kind, std::uint32_t euid) const {
        return PodmanContext{kind, "hearthserver", euid, (tmp_ / "passwd").string(), {}};
    }
    // Runs before each test; the hearthserver line is where the 999/998 expected in the
    // service-user cases comes from.
    void SetUp() override {
        test::write_file(tmp_ / "passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "hearthserver:x:999:998:Service:/home/hearthserver:/usr/sbin/nologin\n");
    }
    TempDir tmp_;
};

TEST_P(PodmanBuilderTest, BuildsPerKindAndCaller) {
    const auto& c = GetParam();
    // The two false arguments are die_with_parent and new_session, as
    // FlagsReachPreExecAndKillOnDrop shows.
    auto cmd = build_podman_command(context(c.kind, c.euid), PS_ARGS, false, false);
    // A refused build yields an error whose chain holds one message listing the arguments as a
    // bracketed, quoted list.
    if (c.refused) {
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error().chain(),
                  std::vector<std::string>{
                      "Attempt to execute rootful command as non-root user with args: "
                      "[\"ps\", \"--format\", \"{{.Names}}\"]"});
        return;
    }
    ASSERT_TRUE(cmd) << full_report(cmd.error());
    EXPECT_EQ(cmd->program(), "/usr/bin/podman");
    EXPECT_EQ(cmd->arguments(), PS_ARGS);
    // Every build runs in "/tmp/" and does not kill on drop when die_with_parent is false.
    EXPECT_EQ(cmd->working_dir(), "/tmp/");
    EXPECT_FALSE(cmd->kills_on_drop());
    // Stream settings are the caller's.
    EXPECT_FALSE(cmd->stdin_setting());
    EXPECT_FALSE(cmd->stdout_setting());
    EXPECT_FALSE(cmd->stderr_setting());
    ASSERT_TRUE(cmd->pre_exec_settings()) << "the pre-exec step is attached in every case";
    const PreExecSetup& setup = *cmd->pre_exec_settings();
    EXPECT_FALSE(setup.new_session);
    EXPECT_FALSE(setup.die_with_parent);
    // Podman of another user never holds our terminal; our own keeps our session.
    EXPECT_EQ(setup.own_session, c.as_service_user);
    EXPECT_FALSE(setup.terminal_from_stdin);
    // Switching to the service user clears the environment and sets only PATH, and takes uid and
    // gid from the passwd file; display shows this as "env -i".
    if (c.as_service_user) {
        EXPECT_TRUE(cmd->env_cleared());
        EXPECT_TRUE(cmd->env_removed().empty());
        EXPECT_EQ(cmd->env_vars(), (std::vector<std::pair<std::string, std::string>>{
                                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
        EXPECT_EQ(setup.uid, 999u);
        EXPECT_EQ(setup.gid, 998u);
        EXPECT_EQ(cmd->display(),
                  "cd \"/tmp/\" && env -i PATH=\"/usr/local/bin:/usr/bin:/bin\" "
                  "\"/usr/bin/podman\" \"ps\" \"--format\" \"{{.Names}}\" (kill_on_drop: false)");
    } else if (c.euid == 0) {
        // Podman as root keeps root's environment but for the variables through which it
        // would read the service user's podman settings.
        EXPECT_FALSE(cmd->env_cleared());
        // Root without a user switch (the vigil_root row) inherits root's environment minus five
        // removed variables, in this order, which display renders as "env -u" options.
        EXPECT_TRUE(cmd->env_vars().empty());
        EXPECT_EQ(cmd->env_removed(),
                  (std::vector<std::string>{"HOME", "CONTAINERS_CONF", "XDG_CONFIG_HOME",
                                            "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}));
        EXPECT_FALSE(setup.uid);
        EXPECT_FALSE(setup.gid);
        EXPECT_EQ(cmd->display(),
                  "cd \"/tmp/\" && env -u HOME -u CONTAINERS_CONF -u XDG_CONFIG_HOME "
                  "-u XDG_DATA_HOME -u XDG_RUNTIME_DIR \"/usr/bin/podman\" \"ps\" \"--format\" "
                  "\"{{.Names}}\" (kill_on_drop: false)");
    } else {
        // A non-root caller runs podman as itself with the environment untouched and no uid or
        // gid, so display is only the cd and the quoted command.
        EXPECT_FALSE(cmd->env_cleared());
        EXPECT_TRUE(cmd->env_vars().empty());
        EXPECT_TRUE(cmd->env_removed().empty());
        EXPECT_FALSE(setup.uid);
        EXPECT_FALSE(setup.gid);
        EXPECT_EQ(cmd->display(),
                  "cd \"/tmp/\" && \"/usr/bin/podman\" \"ps\" \"--format\" \"{{.Names}}\" "
                  "(kill_on_drop: false)");
    }
}

// Hearthserver and RosterSyncService switch to the service user only as root; VigilServer as root
// keeps root, and as non-root is refused.
INSTANTIATE_TEST_SUITE_P(
    KindTimesEuid, PodmanBuilderTest,
    ::testing::Values(BuilderCase{"hearthserver_root", AppKind::Hearthserver, 0, true, false},
                      BuilderCase{"hearthserver_user", AppKind::Hearthserver, 1000, false, false},
                      BuilderCase{"roster_root", AppKind::RosterSyncService, 0, true, false},
                      BuilderCase{"roster_user", AppKind::RosterSyncService, 1000, false, false},
                      BuilderCase{"vigil_root", AppKind::VigilServer, 0, false, false},
                      BuilderCase{"vigil_user", AppKind::VigilServer, 1000, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Podman without a user switch gets the service user's variables that were kept for it (our
// other children never see them); as root, none of those that name the user's settings.
TEST_F(PodmanBuilderTest, PodmanWithoutAUserSwitchGetsTheKeptVariables) {
    // Eight variables of the service user's session, kept for podman in the context.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"USER", "hearthserver"},
        {"HOME", "/home/hearthserver"},
        {"LOGNAME", "hearthserver"},
        {"CONTAINERS_CONF", "/home/hearthserver/.config/containers/containers.conf"},
        {"XDG_DATA_HOME", "/home/hearthserver/.local/share"},
        {"XDG_CONFIG_HOME", "/home/hearthserver/.config"},
        {"XDG_RUNTIME_DIR", "/run/user/999"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/999/bus"}};
    struct Case {
        AppKind kind;
        std::uint32_t euid;
        std::vector<std::pair<std::string, std::string>> set;
    };
    // Hearthserver as non-root gets all eight in order; VigilServer as root gets only USER,
    // LOGNAME and DBUS_SESSION_BUS_ADDRESS (indices 0, 2, 7), the others being among the removed
    // ones; Hearthserver as root switches user, so only PATH is set.
    const Case cases[] = {
        {AppKind::Hearthserver, 1000, kept},
        {AppKind::VigilServer, 0, {kept[0], kept[2], kept[7]}},
        {AppKind::Hearthserver, 0, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}},
    };
    for (const auto& c : cases) {
        PodmanContext ctx = context(c.kind, c.euid);
        // Set after context() because context() leaves the kept variables empty.
        ctx.user_env = kept;
        auto cmd = build_podman_command(ctx, PS_ARGS, false, false);
        ASSERT_TRUE(cmd) << full_report(cmd.error());
        EXPECT_EQ(cmd->env_vars(), c.set) << cmd->display();
    }
}

TEST_F(PodmanBuilderTest, FlagsReachPreExecAndKillOnDrop) {
    struct Case {
        bool die_with_parent, new_session;
    };
    // The combination with both flags false is covered by the parameterized suite.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        for (std::uint32_t euid : {0u, 1000u}) {
            auto cmd = build_podman_command(context(AppKind::Hearthserver, euid), {"attach", "x"},
                                            c.die_with_parent, c.new_session);
            ASSERT_TRUE(cmd);
            const PreExecSetup& setup = *cmd->pre_exec_settings();
            EXPECT_EQ(setup.die_with_parent, c.die_with_parent);
            EXPECT_EQ(setup.new_session, c.new_session);
            // For Hearthserver, root means a switch to the service user, so own_session follows
            // euid == 0 here.
            EXPECT_EQ(setup.own_session, euid == 0);
            // kills_on_drop mirrors die_with_parent, and display always ends with the matching
            // "(kill_on_drop: ...)" text.
            EXPECT_EQ(cmd->kills_on_drop(), c.die_with_parent);
            EXPECT_EQ(cmd->display().ends_with(c.die_with_parent ? "(kill_on_drop: true)"
                                                                 : "(kill_on_drop: false)"),
                      true)
                << cmd->display();
        }
    }
}

// Past the byte cap, only the podman calls that relay what the container says are killed;
// podman's own commands are read to their end, so a container is never left half made.
TEST_F(PodmanBuilderTest, OnlyCallsThatRelayTheContainerAreKilledPastTheCap) {
    struct Case {
        std::vector<std::string> args;
        OverCap over_cap;
    };
    // exec, whether direct or after "container", and cp in either direction expect Kill; every
    // other row expects Drop, including "start exec", where exec is only an argument, a lone
    // "container" and no arguments at all.
    const Case cases[] = {
        {{"exec", "hearthserver", "systemctl", "is-system-running"}, OverCap::Kill},
        {{"exec", "hearthserver", "stat", "-c%s", "--", "/data/fw.bin"}, OverCap::Kill},
        {{"cp", "hearthserver:/tmp/support.tar.gz", "/tmp/x"}, OverCap::Kill},
        {{"cp", "/tmp/a", "hearthserver:/b"}, OverCap::Kill},
        {{"container", "exec", "hearthserver", "true"}, OverCap::Kill},
        {{"run", "--detach", "--name", "hearthserver", "localhost/hearth:1"}, OverCap::Drop},
        {{"start", "hearthserver"}, OverCap::Drop},
        {{"stop", "--time", "120", "hearthserver"}, OverCap::Drop},
        {{"rm", "hearthserver"}, OverCap::Drop},
        {{"container", "exists", "hearthserver"}, OverCap::Drop},
        {{"container", "inspect", "--format", "{{ json .State }}", "hearthserver"}, OverCap::Drop},
        {{"attach", "--sig-proxy=false", "hearthserver"}, OverCap::Drop},
        {{"start", "exec"}, OverCap::Drop},
        {{"container"}, OverCap::Drop},
        {{}, OverCap::Drop},
    };
    for (const auto& c : cases) {
        // The over-cap choice is expected to be the same for root and non-root callers.
        for (std::uint32_t euid : {0u, 1000u}) {
            auto cmd =
                build_podman_command(context(AppKind::Hearthserver, euid), c.args, false, false);
            ASSERT_TRUE(cmd);
            EXPECT_EQ(cmd->over_cap(), c.over_cap) << list_display(c.args);
        }
    }
}

TEST_F(PodmanBuilderTest, RootfulRefusalListsArgumentsEscaped) {
    // Uid 5 is non-root, so the rootful VigilServer kind is refused; no arguments show as "[]".
    auto none = build_podman_command(context(AppKind::VigilServer, 5), {}, false, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().what(),
              "Attempt to execute rootful command as non-root user with args: []");
    // Quotes and backslashes inside an argument are escaped with a backslash in the listed
    // arguments.
    auto odd =
        build_podman_command(context(AppKind::VigilServer, 5), {"a \"q\"", "b\\c"}, false, false);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().what(),
              "Attempt to execute rootful command as non-root user with args: "
              "[\"a \\\"q\\\"\", \"b\\\\c\"]");
}

TEST_F(PodmanBuilderTest, PasswdFailuresGetTheResolveContext) {
    struct Case {
        const char* name;
        std::optional<std::string> passwd;  // absent: no file
        std::vector<std::string> chain;
    };
    // Outer message of every expected chain; the cause follows it.
    const std::string ctx = "Failed to resolve uid/gid for user 'hearthserver' from passwd";
    // In "missing user" neither "hearthserver:x:999", which has too few fields, nor "
    // Hearthserver", with a leading space and capital, is taken as the user; "bad uid" fails on
    // the digit parse; "no file" on opening the file.
    const Case cases[] = {
        {"missing user",
         "root:x:0:0::/root:/bin/sh\nhearthserver:x:999\n Hearthserver:x:1:1::/:/bin/sh\n",
         {ctx, "Failed to get uid, user 'hearthserver' not found"}},
        {"bad uid", "hearthserver:x:99a:998::/:/bin/sh\n", {ctx, "invalid digit found in string"}},
        {"no file", std::nullopt, {ctx, "No such file or directory (os error 2)"}},
    };
    for (const auto& c : cases) {
        // Clears the previous round's file so that the "no file" case really has none.
        std::filesystem::remove(tmp_ / "passwd");
        if (c.passwd) test::write_file(tmp_ / "passwd", *c.passwd);
        // Both kinds that switch user as root must read passwd and pass its failure on with the
        // resolve context.
        for (AppKind kind : {AppKind::Hearthserver, AppKind::RosterSyncService}) {
            auto cmd = build_podman_command(context(kind, 0), PS_ARGS, false, false);
            ASSERT_FALSE(cmd) << c.name;
            EXPECT_EQ(cmd.error().chain(), c.chain) << c.name;
        }
        // Without root, and for the rootful kind, the passwd file is never read.
        EXPECT_TRUE(
            build_podman_command(context(AppKind::Hearthserver, 1000), PS_ARGS, false, false));
        // Hearthserver without root and VigilServer as root both succeed with a broken or missing
        // passwd, since neither switches user.
        EXPECT_TRUE(build_podman_command(context(AppKind::VigilServer, 0), PS_ARGS, false, false));
    }
}

}  // namespace
}  // namespace hearth::common
