#include "hearthctl/hearthctl.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "commands/setup.hpp"
#include "commands/shell.hpp"
#include "commands/support.hpp"
#include "common/exit_now.hpp"
#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/text.hpp"
#include "common/tracing_utils.hpp"
#include "common/unique_fd.hpp"
#include "common/user_utils.hpp"

namespace hearthctl {

namespace common = hearth::common;
using common::AppKind;
using common::AppPaths;

namespace {

constexpr std::string_view COMMANDS_GROUP = "Commands";

// Usage lines name the program by its file name, and subcommands under it, whatever the
// root command itself is called.
class UsageFormatter : public CLI::Formatter {
  public:
    explicit UsageFormatter(std::string program) : program_(std::move(program)) {}
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::vector<std::string> names;
        for (const CLI::App* a = app; a->get_parent() != nullptr; a = a->get_parent())
            names.insert(names.begin(), a->get_name());
        std::string path = program_;
        for (const auto& n : names) path += " " + n;
        return CLI::Formatter::make_usage(app, path);
    }

  private:
    std::string program_;
};

std::string program_name_of(const std::vector<std::string>& argv, std::string_view fallback) {
    if (argv.empty() || argv.front().empty()) return std::string(fallback);
    const std::string name = std::filesystem::path(argv.front()).filename().string();
    return name.empty() ? std::string(fallback) : hearth::utf8_lossy(name);
}

std::string usage_of(const CLI::App& app) {
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    return formatter ? formatter->make_usage(&app, app.get_name()) : std::string();
}

ParseExit usage_error(const CLI::App& app, std::string_view message) {
    const CLI::App* deepest = &app;
    while (true) {
        const auto subs = deepest->get_subcommands();
        if (subs.empty()) break;
        deepest = subs.front();
    }
    return ParseExit{2, "",
                     fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                                 usage_of(*deepest))};
}

// The help text of one command (the root or a subcommand) without delegating to the
// subcommand that a parse selected.
std::string help_of(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
}

// None of the parser's flags (-h/--help, -V/--version) takes a value, but the parser would
// read "--help=x" as help and "-V=2" as -V followed by more flags; such an argument is a usage
// error. The text of the error, or nothing. Arguments after "--" are values.
std::optional<std::string> flag_given_a_value(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--") break;
        const auto eq = arg.find('=');
        if (eq == std::string::npos || arg.size() < 2 || arg[0] != '-') continue;
        std::string flag;
        if (arg.starts_with("--")) {
            flag = arg.substr(0, eq);
            if (flag != "--help" && flag != "--version") continue;
        } else {
            // A cluster of short flags ("-hV=x"): the last one before '=' is given the value.
            const std::string_view letters = std::string_view(arg).substr(1, eq - 1);
            if (letters.empty() || letters.find_first_not_of("hV") != std::string_view::npos)
                continue;
            flag = std::string("-") + letters.back();
        }
        return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                           hearth::utf8_lossy(arg.substr(eq + 1)), flag);
    }
    return std::nullopt;
}

// Help and version act where they appear, before anything after them is looked at, so the
// first of them on the command line wins ("-hV" is help, "-Vh" the version).
void act_when_parsed(CLI::App& app) {
    if (CLI::Option* help = app.get_help_ptr())
        help->trigger_on_parse()->each([](const std::string&) { throw CLI::CallForHelp(); });
    if (CLI::Option* version = app.get_version_ptr()) version->trigger_on_parse();
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_name().empty()) act_when_parsed(*sub);
}

// The first argument that no command took, in command-line order: one left over by the
// selected subcommand, else one the root collected into `surplus`. "--" itself is not one.
std::optional<std::string> first_unexpected(const CLI::App& app,
                                            const std::vector<std::string>& surplus) {
    for (const CLI::App* sub : app.get_subcommands())
        for (const std::string& arg : sub->remaining())
            if (arg != "--") return arg;
    for (const std::string& arg : app.remaining())
        if (arg != "--") return arg;
    if (!surplus.empty()) return surplus.front();
    return std::nullopt;
}

// `help [COMMAND]`: the root's help or a named subcommand's, hidden ones included.
ParseOutcome help_subcommand(const CLI::App& root, const std::vector<std::string>& names) {
    if (names.empty()) return ParseExit{0, help_of(root), ""};
    const CLI::App* target = nullptr;
    for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == names.front()) target = sub;
    if (target == nullptr)
        return usage_error(
            root, fmt::format("unrecognized subcommand '{}'", hearth::utf8_lossy(names.front())));
    if (names.size() > 1)
        return usage_error(
            root, fmt::format("unrecognized subcommand '{}'", hearth::utf8_lossy(names[1])));
    return ParseExit{0, help_of(*target), ""};
}

}  // namespace

std::string about_line(const AppPaths& paths) {
    return fmt::format("{}: {}", paths.display_name, common::VERSION);
}

std::string after_help_line(const AppPaths& paths) {
    return fmt::format("To uninstall {}, please run the \"{}-purge\"", paths.display_name,
                       paths.app_name);
}

std::unique_ptr<CLI::App> build_hearthctl_command_for(AppKind kind, std::string program_name) {
    const AppPaths paths = common::build_app_paths(kind);
    auto app = std::make_unique<CLI::App>(about_line(paths), paths.app_name);
    app->formatter(std::make_shared<UsageFormatter>(std::move(program_name)));
    app->set_help_flag("-h,--help", "Print help");
    app->set_version_flag("-V,--version", fmt::format("{} {}", paths.app_name, common::VERSION),
                          "Print version");
    app->require_subcommand(0, 1);

    const auto command = [&](std::string name, std::string help) {
        CLI::App* sub = app->add_subcommand(std::move(name), std::move(help));
        sub->group(std::string(COMMANDS_GROUP));
        return sub;
    };
    command("status", "Display the status of the container and services");
    command("shell", "Open a shell session inside the container");
    command("support", "Generate support file");
    command("version", "Show current version");
    CLI::App* setup = command("setup", "Setup the Tessel OS with a setup token");
    setup
        ->add_option("SETUP_TOKEN",
                     "The setup token obtained from the organization's roster sync service "
                     "settings section")
        ->required()
        ->expected(1);
    // Left out of the listing, still parsed and run.
    if (kind != AppKind::RosterSyncService) setup->group("");
    CLI::App* help = command("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", "Print help for the subcommand(s)");

    // Set last: subcommands would inherit it.
    app->footer(after_help_line(paths));
    return app;
}

std::unique_ptr<CLI::App> build_hearthctl_command() {
    return build_hearthctl_command_for(common::BUILD_APP_KIND, "hearthctl");
}

std::string root_help(AppKind kind, std::string program_name) {
    return help_of(*build_hearthctl_command_for(kind, std::move(program_name)));
}

ParseOutcome parse_hearthctl(AppKind kind, const std::vector<std::string>& argv) {
    const AppPaths paths = common::build_app_paths(kind);
    auto app = build_hearthctl_command_for(kind, program_name_of(argv, paths.app_name));
    if (auto bad = flag_given_a_value(argv)) return usage_error(*app, *bad);
    // `help` reads the names after it itself: the parser would take them for subcommands.
    if (argv.size() >= 2 && argv[1] == "help") {
        std::vector<std::string> names(argv.begin() + 2, argv.end());
        const bool own_help = std::any_of(names.begin(), names.end(), [](const std::string& a) {
            return a == "-h" || a == "--help";
        });
        if (own_help) return ParseExit{0, help_of(*app->get_subcommand("help")), ""};
        return help_subcommand(*app, names);
    }
    act_when_parsed(*app);
    // The root takes no values. Without a place for them the parser would read a value after
    // "--" as a subcommand ("hearthctl -- status"); here they are kept, to be refused below.
    std::vector<std::string> surplus;
    app->add_option_group("")->add_option("surplus", surplus)->allow_extra_args();

    // CLI11 takes the arguments in reverse order, without the program.
    std::vector<std::string> rest;
    for (std::size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);
    try {
        app->parse(rest);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app->help(), ""};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        // An unknown argument is named before a missing one ("setup -x").
        if (auto extra = first_unexpected(*app, surplus))
            return usage_error(
                *app, fmt::format("unexpected argument '{}' found", hearth::utf8_lossy(*extra)));
        return usage_error(*app, e.what());
    }

    const auto subs = app->get_subcommands();
    if (auto extra = first_unexpected(*app, surplus)) {
        // A word where a command belongs, or any value after "--" or after a command.
        const std::string shown = hearth::utf8_lossy(*extra);
        if (subs.empty() && app->remaining().empty())
            return usage_error(*app, fmt::format("unrecognized subcommand '{}'", shown));
        return usage_error(*app, fmt::format("unexpected argument '{}' found", shown));
    }
    if (subs.empty()) return Hearthctl{};
    const CLI::App& sub = *subs.front();
    const std::string& name = sub.get_name();
    if (name == "status") return Hearthctl{Status{}};
    if (name == "shell") return Hearthctl{Shell{}};
    if (name == "support") return Hearthctl{Support{}};
    if (name == "version") return Hearthctl{Version{}};
    if (name == "help") return help_subcommand(*app, {});
    if (name == "setup") {
        const auto& values = sub.get_option("SETUP_TOKEN")->results();
        if (values.size() != 1)
            return usage_error(*app, "the required argument SETUP_TOKEN was not provided");
        if (!hearth::is_valid_utf8(values.front()))
            return usage_error(*app, "invalid UTF-8 was detected in one or more arguments");
        return Hearthctl{Setup{values.front()}};
    }
    return usage_error(*app, fmt::format("unrecognized subcommand '{}'", name));
}

// ---------------------------------------------------------------------------------------------
// status

std::vector<StatusStep> status_steps(const AppPaths& paths,
                                     std::chrono::milliseconds captured_limit) {
    const std::string podman(common::PODMAN_PROGRAM);
    std::vector<StatusStep> steps;
    steps.push_back(
        {podman,
         {"ps", "--format", "table {{.ID}}\t{{.Names}}\t{{.Created}}\t{{.RunningFor}}\t{{.Status}}",
          "--filter", "name=" + paths.app_name},
         std::nullopt,
         captured_limit});
    steps.push_back({"", {}, "\nHost service:\n\n"});
    if (!paths.tmp_runtime) {
        steps.push_back({"systemctl", {"status", paths.service_name, "--no-pager"}, std::nullopt});
        steps.push_back({"systemctl", {"status", paths.updater_name, "--no-pager"}, std::nullopt});
    }
    steps.push_back({"", {}, "\nContainer services:\n\n"});
    for (const char* unit : {"tessel", "tessel-core", "bramble"})
        steps.push_back({podman,
                         {"exec", paths.app_name, "bash", "-c",
                          fmt::format("systemctl status {} --no-pager", unit)},
                         std::nullopt,
                         captured_limit});
    return steps;
}

namespace {

// Whether the display goes on after a step: not once the reader of our output has gone
// (`status | head`), which ends the command as a success, as it would have ended had the
// programs written there themselves.
enum class Display { GoesOn, ReaderGone };

// One query inside the container, its output escaped on its way to our standard streams as
// it arrives. What the container prints must not drive the administrator's terminal (set
// its title, write its clipboard, clear it) nor forge lines of ours. A reader that has gone
// stops the query (killed and reaped) without an error.
Result<Display> run_captured_step(common::Command cmd, std::chrono::milliseconds limit,
                                  std::uint64_t max_bytes) {
    cmd.on_over_cap(common::OverCap::Kill);
    std::array<hearth::OutsideTextStream, 2> escapers;
    bool reader_gone = false;
    const auto out = [&](int stream, std::string_view text) -> Result<void> {
        const int err = common::write_all_errno(stream == 1 ? STDOUT_FILENO : STDERR_FILENO, text);
        if (err == 0) return {};
        reader_gone = err == EPIPE;
        return hearth::fail(Error::from_errno(err));
    };
    auto ran = common::run_limited(cmd, {max_bytes, limit},
                                   [&](int stream, std::string_view data) -> Result<void> {
                                       return out(stream, escapers[stream - 1].escape(data));
                                   });
    if (reader_gone) return Display::ReaderGone;
    if (!ran) return hearth::fail(std::move(ran.error()));
    for (int stream : {1, 2}) {
        if (auto r = out(stream, escapers[stream - 1].finish()); !r) {
            if (reader_gone) return Display::ReaderGone;
            return hearth::fail(std::move(r.error()));
        }
    }
    if (ran->cut == common::OutputCut::Time)
        HLOG_ERROR(TARGET, "Command \"{}\" timed out after {} seconds and was stopped",
                   cmd.display(), hearth::seconds_display(limit));
    else if (ran->cut == common::OutputCut::Size)
        HLOG_ERROR(TARGET, "Command \"{}\" printed more than {} bytes and was stopped",
                   cmd.display(), max_bytes);
    return Display::GoesOn;
}

// Writes a header before the next program writes to the same output itself. A reader that
// has gone ends the display; any other failure to write is the command's error, or a status
// that showed nothing would pass for one that worked.
Result<Display> write_header(const std::string& header) {
    const int err = common::write_all_errno(STDOUT_FILENO, header);
    if (err == 0) return Display::GoesOn;
    if (err == EPIPE) return Display::ReaderGone;
    return hearth::fail(Error::from_errno(err));
}

// Whether the reader of our standard output has gone (`status | head` once head has ended).
// A host program writes there itself, so it shows only in how that program ended, and not
// always (one that ignores SIGPIPE fails its own way): the output itself is asked. A pipe
// whose reader has gone reports an error when polled for writing, a socket whose peer has
// gone a hang-up; a terminal or a file has no reader to lose.
bool output_reader_gone(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISFIFO(st.st_mode)) return (p.revents & POLLERR) != 0;
    if (S_ISSOCK(st.st_mode)) return (p.revents & (POLLERR | POLLHUP)) != 0;
    return false;
}

}  // namespace

Result<void> run_status_steps(const std::vector<StatusStep>& steps, const std::string& working_dir,
                              const PodmanBuilder& podman_builder,
                              std::uint64_t in_container_max_bytes) {
    for (const auto& step : steps) {
        if (output_reader_gone(STDOUT_FILENO)) return {};
        if (step.header) {
            auto written = write_header(*step.header);
            if (!written) return hearth::fail(std::move(written.error()));
            if (*written == Display::ReaderGone) return {};
            continue;
        }
        common::Command cmd(step.program);
        if (podman_builder && step.program == common::PODMAN_PROGRAM) {
            auto built = podman_builder(step.args);
            if (!built) {
                // The builder's refusal is this step's outcome, not the command's: the
                // headers and the host units still have something to show.
                HLOG_ERROR(TARGET, "{}", built.error().what());
                continue;
            }
            cmd = std::move(*built);
        } else {
            cmd.args(step.args).current_dir(working_dir);
        }
        if (step.captured_limit) {
            auto shown =
                run_captured_step(std::move(cmd), *step.captured_limit, in_container_max_bytes);
            if (!shown) return hearth::fail(std::move(shown.error()));
            if (*shown == Display::ReaderGone) return {};
            continue;
        }
        if (auto ran = common::run_blocking(cmd); !ran) return hearth::fail(ran.error());
    }
    return {};
}

Result<void> show_status() {
    if (auto env = common::set_podman_user_env(); !env) return env;
    return run_status_steps(
        status_steps(common::app_paths()), std::string(common::PODMAN_WORKING_DIR),
        [](std::vector<std::string> args) { return common::podman_command(std::move(args)); });
}

void print_version() {
    std::fwrite(common::VERSION.data(), 1, common::VERSION.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// main body

namespace {

void write_out(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

// A failed status or shell: one ERROR event, then status 1 without returning to the entry.
[[noreturn]] void fail_immediately(common::WriterGuard& guard, const Error& e) {
    HLOG_ERROR(TARGET, "{}", e.what());
    common::exit_now(guard, 1);
}

// The process's own arguments, as the kernel shows them in /proc/<pid>/cmdline to every
// local user; set by hearthctl_main.
std::span<char*> process_arguments;

}  // namespace

void hide_argument(std::string_view secret) {
    if (secret.empty()) return;
    // Past the program name and the subcommand: what matches is the value, copied by now.
    for (std::size_t i = 2; i < process_arguments.size(); ++i) {
        char* arg = process_arguments[i];
        if (arg && secret == arg) std::memset(arg, 0, secret.size());
    }
}

asio::awaitable<Result<void>> run_hearthctl(std::vector<std::string> args) {
    const AppPaths& paths = common::app_paths();
    auto guard = common::init_tracing(paths.app_name);
    if (!guard) co_return hearth::fail(std::move(guard.error()));

    auto parsed = parse_hearthctl(paths.kind, args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_out(stdout, exit->out);
        write_out(stderr, exit->err);
        common::exit_now(*guard, exit->status);
    }
    const Hearthctl& cli = std::get<Hearthctl>(parsed);
    if (cli.command)
        if (const auto* setup = std::get_if<Setup>(&*cli.command))
            hide_argument(setup->setup_token);
    if (!cli.command) {
        const std::string help = root_help(paths.kind, program_name_of(args, paths.app_name));
        if (std::fwrite(help.data(), 1, help.size(), stdout) != help.size() ||
            std::fflush(stdout) != 0)
            co_return hearth::fail(Error::from_errno(errno));
        co_return Result<void>{};
    }

    const Commands& command = *cli.command;
    if (std::holds_alternative<Status>(command)) {
        if (auto r = show_status(); !r) fail_immediately(*guard, r.error());
    } else if (std::holds_alternative<Shell>(command)) {
        if (auto r = co_await hearth::commands::open_shell(); !r)
            fail_immediately(*guard, r.error());
    } else if (std::holds_alternative<Support>(command)) {
        co_return co_await hearth::commands::run_support();
    } else if (std::holds_alternative<Version>(command)) {
        print_version();
    } else if (const auto* setup = std::get_if<Setup>(&command)) {
        co_return co_await hearth::commands::run_setup(setup->setup_token);
    }
    co_return Result<void>{};
}

int hearthctl_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    process_arguments = std::span<char*>(argv, static_cast<std::size_t>(std::max(argc, 0)));
    std::optional<asio::io_context> io;
    std::vector<std::thread> workers;
    // One task runs at a time; a second thread keeps the runtime serving while the first is
    // held by status's blocking waits. More threads only add to the start-up of every call
    // (each costs a stack and its page faults) without work to give them.
    constexpr unsigned threads = 2;
    try {
        io.emplace(static_cast<int>(threads));
    } catch (const std::exception& e) {
        // No logging exists yet: say it on standard error and stop like a panic.
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }

    // The programs we start as the service user run in sessions of their own, away from the
    // terminal, so the terminal's Ctrl-C no longer reaches them: we take SIGINT, SIGTERM and
    // SIGHUP ourselves, stop every child, and the command unwinds through its failure path
    // (no further program starts, waits end), which takes back or names what it collected.
    // Both go before the runtime whose services they use.
    std::optional<asio::strand<asio::io_context::executor_type>> signal_strand(
        asio::make_strand(*io));
    std::optional<asio::signal_set> signals(std::in_place, *signal_strand, SIGINT, SIGTERM, SIGHUP);
    std::atomic<int> interrupted{0};
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int signo) {
            if (ec) return;
            if (interrupted.exchange(signo) == 0)
                HLOG_WARN(TARGET, "Interrupted by SIG{}: stopping", ::sigabbrev_np(signo));
            common::stop_all_children();
            signals->async_wait(on_signal);
        };
    signals->async_wait(on_signal);

    std::optional<Result<void>> outcome;
    std::exception_ptr escaped;
    asio::co_spawn(*io, run_hearthctl(std::move(args)), [&](std::exception_ptr ep, Result<void> r) {
        if (ep)
            escaped = ep;
        else
            outcome.emplace(std::move(r));
        asio::post(*signal_strand, [&] { signals->cancel(); });
    });
    try {
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io->run(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }
    io->run();
    for (auto& t : workers) t.join();
    signals.reset();
    signal_strand.reset();
    io.reset();

    // An exception that escaped the main body is a panic (terminate handler: status 101).
    if (escaped) std::rethrow_exception(escaped);
    // Interrupted after the command's last step: it still did not end as asked.
    if (interrupted.load() != 0 && outcome && *outcome)
        outcome.emplace(hearth::fail("Interrupted"));
    if (outcome && *outcome) return 0;
    if (outcome) {
        const std::string report =
            fmt::format("Error: {}\n", hearth::full_report(outcome->error()));
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
    }
    return 1;
}

}  // namespace hearthctl
