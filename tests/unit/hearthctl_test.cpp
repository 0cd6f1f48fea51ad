// The command line of hearthctl: what each invocation parses to, prints and exits with, for
// every app kind; the steps of `status`.
#include "hearthctl/hearthctl.hpp"

#include <gtest/gtest.h>

namespace hearthctl {
namespace {

using hearth::common::AppKind;
using namespace std::chrono_literals;

// Substring test for help and error texts whose full wording the tests do not pin.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Prepends a full program path as argv[0], so each case lists only its arguments. Usage text will
// show only the file name, hearthctl.
ParseOutcome parse(std::vector<std::string> args, AppKind kind = AppKind::Hearthserver) {
    args.insert(args.begin(), "/usr/local/bin/hearthctl");
    return parse_hearthctl(kind, args);
}

// Each argument list must parse to the given command value. An empty list gives the default
// Hearthctl, which holds no command.
TEST(HearthctlParse, CommandsParseToTheirValues) {
    struct Case {
        std::vector<std::string> args;
        Hearthctl want;
    } cases[] = {
        {{}, Hearthctl{}},
        {{"status"}, Hearthctl{Status{}}},
        {{"shell"}, Hearthctl{Shell{}}},
        {{"support"}, Hearthctl{Support{}}},
        {{"version"}, Hearthctl{Version{}}},
        {{"setup", "tok en"}, Hearthctl{hearthctl::Setup{"tok en"}}},
        // Not trimmed, and a token may look like an option's value or a command's name.
        {{"setup", " status "}, Hearthctl{hearthctl::Setup{" status "}}},
        {{"setup", "status"}, Hearthctl{hearthctl::Setup{"status"}}},
        {{"setup", "--", "-x"}, Hearthctl{hearthctl::Setup{"-x"}}},
        {{"setup", "--", "--help=x"}, Hearthctl{hearthctl::Setup{"--help=x"}}},
        // A "--" with nothing after it adds nothing.
        {{"--"}, Hearthctl{}},
        {{"status", "--"}, Hearthctl{Status{}}},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.args);
        // On failure the streamed message shows the parser's standard error for that case.
        ASSERT_TRUE(std::holds_alternative<Hearthctl>(got))
            << c.args.size() << " " << std::get<ParseExit>(got).err;
        EXPECT_EQ(std::get<Hearthctl>(got), c.want);
    }
}

// Every usage error exits with status 2 and writes nothing to standard output. Standard error gets
// an "error: " line and then the usage.
TEST(HearthctlParse, UsageErrorsGoToStandardErrorWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"setup"},              // token missing
        {"setup", "a", "b"},    // surplus value
        {"setup", "\xff\xfe"},  // not UTF-8
        {"frobnicate"},         // unknown subcommand
        {"--nope"},             // unknown option
        {"status", "extra"},    // surplus argument
        {"status", "-V"},       // version only on the root
        {"status", "shell"},    // one command only
        {"help", "nope"},       // help for an unknown command
    };
    for (const auto& args : cases) {
        const auto got = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << args.front();
        const auto& exit = std::get<ParseExit>(got);
        EXPECT_EQ(exit.status, 2) << args.front();
        EXPECT_TRUE(exit.out.empty()) << args.front();
        EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
        EXPECT_TRUE(contains(exit.err, "Usage: hearthctl")) << exit.err;
    }
}

// Only the first line of standard error is checked, and it is compared whole after the "error: "
// prefix.
TEST(HearthctlParse, UsageErrorsNameTheArgumentAtFault) {
    const struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error, after "error: "
    } cases[] = {
        // Values after "--" are values, never commands; the root takes none.
        {{"--", "status"}, "unexpected argument 'status' found"},
        {{"--", "foo", "bar"}, "unexpected argument 'foo' found"},
        {{"status", "--", "x"}, "unexpected argument 'x' found"},
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"--nope"}, "unexpected argument '--nope' found"},
        {{"status", "extra"}, "unexpected argument 'extra' found"},
        {{"status", "--version"}, "unexpected argument '--version' found"},
        {{"setup", "a", "b"}, "unexpected argument 'b' found"},
        // An unknown option is named before the missing token.
        {{"setup", "-x"}, "unexpected argument '-x' found"},
        {{"setup"}, "SETUP_TOKEN is required"},
        // None of the flags takes a value.
        {{"--version=1"}, "unexpected value '1' for '--version' found; no more were expected"},
        {{"--version=true"},
         "unexpected value 'true' for '--version' found; no more were expected"},
        {{"-V=2"}, "unexpected value '2' for '-V' found; no more were expected"},
        {{"--help=x"}, "unexpected value 'x' for '--help' found; no more were expected"},
        {{"--help="}, "unexpected value '' for '--help' found; no more were expected"},
        {{"-h=1"}, "unexpected value '1' for '-h' found; no more were expected"},
        {{"status", "--help=x"}, "unexpected value 'x' for '--help' found; no more were expected"},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << c.message;
        const auto& exit = std::get<ParseExit>(got);
        EXPECT_EQ(exit.status, 2) << c.message;
        EXPECT_EQ(exit.out, "") << c.message;
        // When there is no newline, find returns npos and substr takes the whole string, so a
        // one-line message is compared as well.
        EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), "error: " + c.message);
    }
}

// Between -h and -V, whichever comes first decides the output, whether they are given as separate
// arguments or combined in one short-option group.
TEST(HearthctlParse, FirstOfHelpAndVersionWins) {
    const std::string help = std::get<ParseExit>(parse({"--help"})).out;
    // The version text is the app name, a blank and the version, then a newline, with standard
    // error empty.
    const ParseExit version{0, "hearthserver 5.1.42\n", ""};
    EXPECT_EQ(std::get<ParseExit>(parse({"-hV"})), (ParseExit{0, help, ""}));
    EXPECT_EQ(std::get<ParseExit>(parse({"-h", "--version"})), (ParseExit{0, help, ""}));
    EXPECT_EQ(std::get<ParseExit>(parse({"-Vh"})), version);
    EXPECT_EQ(std::get<ParseExit>(parse({"--version", "-h"})), version);
    // Help acts where it stands: what follows is not looked at.
    const auto status_help = std::get<ParseExit>(parse({"status", "-h", "extra"}));
    EXPECT_EQ(status_help.status, 0);
    EXPECT_TRUE(contains(status_help.out, "Usage: hearthctl status")) << status_help.out;
}

TEST(HearthctlParse, VersionOptionPrintsAppNameAndVersion) {
    for (const char* flag : {"-V", "--version"}) {
        const auto got = std::get<ParseExit>(parse({flag}));
        EXPECT_EQ(got, (ParseExit{0, "hearthserver 5.1.42\n", ""}));
    }
    // The printed name follows the app kind, not the file name in argv[0].
    EXPECT_EQ(std::get<ParseExit>(parse({"-V"}, AppKind::VigilServer)).out,
              "vigil-server 5.1.42\n");
}

// The root help is the same text whether reached by -h, --help, the help subcommand, or a direct
// root_help call with the program name.
TEST(HearthctlParse, RootHelpListsTheVisibleCommandsInOrder) {
    const std::string help = std::get<ParseExit>(parse({"--help"})).out;
    EXPECT_EQ(std::get<ParseExit>(parse({"-h"})).out, help);
    EXPECT_EQ(std::get<ParseExit>(parse({"help"})).out, help);
    EXPECT_EQ(root_help(AppKind::Hearthserver, "hearthctl"), help);
    EXPECT_TRUE(help.starts_with("Tessel OS Server: 5.1.42\n")) << help;
    EXPECT_TRUE(contains(help, "Usage: hearthctl [OPTIONS] [SUBCOMMAND]")) << help;
    EXPECT_TRUE(contains(help, "-V,--version")) << help;
    EXPECT_TRUE(
        help.ends_with("To uninstall Tessel OS Server, please run the \"hearthserver-purge\"\n"))
        << help;
    // Each line is searched from where the previous one was found, so the lines must appear in
    // this order. at is set to the start of the match, so two lines overlapping the same spot
    // would also pass.
    std::size_t at = 0;
    for (const char* line : {"Display the status of the container and services",
                             "Open a shell session inside the container", "Generate support file",
                             "Show current version", "Print this message or the help"}) {
        const std::size_t found = help.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << help;
        at = found;
    }
    // setup is left out of this app kind's help.
    EXPECT_FALSE(contains(help, "setup")) << help;
}

// Only RosterSyncService lists setup in its help, yet every kind parses it.
TEST(HearthctlParse, SetupIsListedOnlyForRosterSyncService) {
    struct Case {
        AppKind kind;
        bool listed;
    } cases[] = {{AppKind::Hearthserver, false},
                 {AppKind::RosterSyncService, true},
                 {AppKind::VigilServer, false}};
    for (const auto& c : cases) {
        const std::string help = std::get<ParseExit>(parse({"--help"}, c.kind)).out;
        EXPECT_EQ(contains(help, "Setup the Tessel OS with a setup token"), c.listed) << help;
        // Hidden or not, it is parsed and run.
        EXPECT_EQ(std::get<Hearthctl>(parse({"setup", "t"}, c.kind)),
                  Hearthctl{hearthctl::Setup{"t"}});
    }
    // The purge hint names the kind's own purge program.
    const std::string roster =
        std::get<ParseExit>(parse({"--help"}, AppKind::RosterSyncService)).out;
    EXPECT_TRUE(contains(roster, "please run the \"roster-sync-service-purge\"")) << roster;
}

// All three routes to setup's help give its description, usage line and argument text. None shows
// the root-only version option or the purge hint.
TEST(HearthctlParse, SubcommandHelpShowsItsUsageAndNoVersion) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"setup", "-h"}, {"setup", "--help"}, {"help", "setup"}}) {
        const auto got = std::get<ParseExit>(parse(args));
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(contains(got.out, "Setup the Tessel OS with a setup token")) << got.out;
        EXPECT_TRUE(contains(got.out, "Usage: hearthctl setup")) << got.out;
        EXPECT_TRUE(contains(got.out, "SETUP_TOKEN")) << got.out;
        EXPECT_TRUE(contains(got.out,
                             "The setup token obtained from the organization's roster sync service "
                             "settings section"))
            << got.out;
        EXPECT_FALSE(contains(got.out, "--version")) << got.out;
        EXPECT_FALSE(contains(got.out, "purge")) << got.out;
    }
    // help followed by another subcommand's name shows that subcommand's usage.
    const auto status = std::get<ParseExit>(parse({"help", "status"}));
    EXPECT_TRUE(contains(status.out, "Usage: hearthctl status")) << status.out;
}

// Only the last path component of argv[0] appears in the usage line, whatever directories precede
// it.
TEST(HearthctlParse, UsageNamesTheProgramByItsFileName) {
    const auto got =
        std::get<ParseExit>(parse_hearthctl(AppKind::Hearthserver, {"./bin/hctl", "-h"}));
    EXPECT_TRUE(contains(got.out, "Usage: hctl [OPTIONS]")) << got.out;
}

// status is a list of steps. Podman steps carry a capture limit, systemctl steps have none, and
// header steps have an empty program and no arguments.
TEST(StatusSteps, RunInOrderWithHeadersBetween) {
    auto paths = hearth::common::build_app_paths(AppKind::Hearthserver);
    const std::string ps_format =
        "table {{.ID}}\t{{.Names}}\t{{.Created}}\t{{.RunningFor}}\t{{.Status}}";
    // Pins the literal at 65 characters, with each \t counted as one, so any change to its fields
    // or separators shows here.
    EXPECT_EQ(ps_format.size(), 65u);
    const std::vector<StatusStep> want = {
        {"/usr/bin/podman",
         {"ps", "--format", ps_format, "--filter", "name=hearthserver"},
         std::nullopt,
         60s},
        {"", {}, "\nHost service:\n\n"},
        {"systemctl", {"status", "hearthserver", "--no-pager"}, std::nullopt},
        {"systemctl", {"status", "hearthserver-updater", "--no-pager"}, std::nullopt},
        {"", {}, "\nContainer services:\n\n"},
        {"/usr/bin/podman",
         {"exec", "hearthserver", "bash", "-c", "systemctl status tessel --no-pager"},
         std::nullopt,
         60s},
        {"/usr/bin/podman",
         {"exec", "hearthserver", "bash", "-c", "systemctl status tessel-core --no-pager"},
         std::nullopt,
         60s},
        {"/usr/bin/podman",
         {"exec", "hearthserver", "bash", "-c", "systemctl status bramble --no-pager"},
         std::nullopt,
         60s},
    };
    EXPECT_EQ(status_steps(paths), want);
    // 16 counts the leading newline, the 13 characters of "Host service:" and the two trailing
    // newlines.
    EXPECT_EQ(want[1].header->size(), 16u);

    // Only the podman steps are captured and limited, each by the limit given.
    auto quick = want;
    // A given limit replaces 60s only on steps that already have one; steps with no limit keep
    // none.
    for (auto& step : quick)
        if (step.captured_limit) step.captured_limit = 5ms;
    EXPECT_EQ(status_steps(paths, 5ms), quick);

    // With a temporary runtime, the two host systemctl steps at indices 2 and 3 are dropped, but
    // the "Host service:" header before them stays.
    paths.tmp_runtime = true;
    auto without_host = want;
    without_host.erase(without_host.begin() + 2, without_host.begin() + 4);
    EXPECT_EQ(status_steps(paths), without_host);
}

}  // namespace
}  // namespace hearthctl
