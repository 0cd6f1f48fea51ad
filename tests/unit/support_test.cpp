// Support names, zip time fields, the diagnostic command table and log file contents.
#include "common/support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/app_paths.hpp"
#include "common/support/host_support_file.hpp"

namespace {

using namespace hearth::common;
using namespace std::chrono;

// Builds a UTC time point from civil fields. sys_days uses the proleptic Gregorian calendar, so
// dates before 1970 become negative offsets.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             milliseconds ms = milliseconds{0}) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + ms;
}

TEST(SupportArchivePath, FormatsPrefixAndUtcTime) {
    struct Case {
        std::string prefix;
        system_clock::time_point t;
        std::string expected;
    };
    // The path is /tmp/, the prefix, -support-, then the UTC time as YYYY-MM-DDTHH-MM-SSZ with
    // dashes in place of colons. A time before the epoch still formats as its calendar date.
    const Case cases[] = {
        {"host", utc(2025, 3, 1, 14, 2, 3), "/tmp/host-support-2025-03-01T14-02-03Z"},
        {"camera", utc(1999, 12, 31, 23, 59, 59), "/tmp/camera-support-1999-12-31T23-59-59Z"},
        {"container-fallback", utc(2025, 1, 2, 3, 4, 5),
         "/tmp/container-fallback-support-2025-01-02T03-04-05Z"},
        // Fractions of a second are dropped, not rounded.
        {"hearth", utc(2025, 3, 1, 14, 2, 3, milliseconds{999}),
         "/tmp/hearth-support-2025-03-01T14-02-03Z"},
        {"container", utc(1969, 12, 31, 23, 59, 59), "/tmp/container-support-1969-12-31T23-59-59Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support_archive_path(c.prefix, c.t).string(), c.expected) << c.expected;
}

TEST(SupportArchivePath, SameSecondGivesSamePath) {
    // Because fractions are truncated, two calls within the same second produce the same path.
    EXPECT_EQ(support_archive_path("host", utc(2025, 3, 1, 14, 2, 3, milliseconds{1})),
              support_archive_path("host", utc(2025, 3, 1, 14, 2, 3, milliseconds{998})));
    EXPECT_NE(support_archive_path("host", utc(2025, 3, 1, 14, 2, 3)),
              support_archive_path("host", utc(2025, 3, 1, 14, 2, 4)));
}

TEST(SupportArchivePath, CurrentTimeFormNamesAFileUnderTmp) {
    const std::string p = support_archive_path("host").string();
    // Only the shape can be checked for the current time. The length matches a sample with a
    // four-digit year, and the fixed part before the date is 18 characters.
    ASSERT_EQ(p.size(), std::string("/tmp/host-support-2025-03-01T14-02-03Z").size());
    EXPECT_EQ(p.substr(0, 18), "/tmp/host-support-");
    EXPECT_EQ(p.back(), 'Z');
}

TEST(ZipTime, HoldsUtcFieldsWithinTheZipRange) {
    struct Case {
        system_clock::time_point t;
        ZipTime expected;
    };
    // Times before 1980-01-01 00:00:00 clamp to that instant, and times after 2107-12-31 23:59:58
    // clamp to it. Zip dates cover only those years, and zip seconds are stored in two-second
    // steps, hence the even last second.
    const Case cases[] = {
        {utc(2025, 3, 1, 14, 2, 3), {2025, 3, 1, 14, 2, 3}},
        {utc(1980, 1, 1, 0, 0, 0), {1980, 1, 1, 0, 0, 0}},
        {utc(1979, 12, 31, 23, 59, 59), {1980, 1, 1, 0, 0, 0}},
        {utc(1960, 6, 1, 12, 0, 0), {1980, 1, 1, 0, 0, 0}},
        {utc(2107, 12, 31, 23, 59, 58), {2107, 12, 31, 23, 59, 58}},
        {utc(2108, 1, 1, 0, 0, 0), {2107, 12, 31, 23, 59, 58}},
    };
    for (const auto& c : cases) {
        const ZipTime z = zip_time_of(c.t);
        EXPECT_EQ(std::tie(z.year, z.month, z.day, z.hour, z.minute, z.second),
                  std::tie(c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                           c.expected.minute, c.expected.second))
            << format_support_time(c.t);
    }
}

TEST(HostSupportCommands, TableForHearthserver) {
    using Args = std::vector<std::string>;
    const std::vector<SupportCommand> expected = {
        {"df", Args{"-h"}, "df"},
        {"memory", Args{"-h"}, "free"},
        {"podman_version", Args{"--version"}, "podman"},
        {"podman_info", Args{"info", "--debug"}, "podman"},
        {"podman_inspect", Args{"inspect", "hearthserver"}, "podman"},
        {"podman_events",
         Args{"events", "--filter", "container=hearthserver", "--since", "48h", "--stream=false"},
         "podman"},
        {"uptime", Args{}, "uptime"},
        {"cpu", Args{}, "lscpu"},
        {"loadavg", Args{"/proc/loadavg"}, "cat"},
        {"processes", Args{"auxfww"}, "ps"},
        {"open_ports", Args{"-tulpen"}, "ss"},
        {"container_list", Args{"ps", "-a"}, "podman"},
        {"container_images", Args{"images"}, "podman"},
        {"container_volumes", Args{"volume", "ls"}, "podman"},
        {"container_storage", Args{"system", "df"}, "podman"},
        {"routing_table", Args{"route"}, "ip"},
        {"os_release", Args{"/etc/os-release"}, "cat"},
        {"hostnamectl", Args{}, "hostnamectl"},
        {"systemd_failed", Args{"--failed"}, "systemctl"},
        {"systemd_services", Args{"list-units", "--type=service", "--all"}, "systemctl"},
        {"journal_hearthserver", Args{"-u", "hearthserver.service", "--no-pager", "--since=today"},
         "journalctl"},
        {"users", Args{}, "who"},
        {"env_vars", Args{}, "printenv"},
        {"tree_var_lib_bin", Args{"/var/lib/hearthserver/bin"}, "tree"},
        {"podman_logs_container", Args{"logs", "hearthserver"}, "podman"},
    };
    // The table is compared in order, entry by entry. Inserting a command shifts the indexes that
    // the next test reads.
    const auto actual = host_support_commands_for("hearthserver", "/var/lib/hearthserver/bin");
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << i;
}

TEST(HostSupportCommands, NamesFollowTheAppAndStayUnique) {
    const auto table = host_support_commands_for("vigil-server", "/var/lib/vigil-server/bin");
    std::set<std::string> names;
    for (const auto& c : table) names.insert(c.name);
    // No two entries share a name.
    EXPECT_EQ(names.size(), table.size());
    // Index 20 is the journal entry, 5 the events filter and 23 the tree listing. The app name
    // goes into the unit and container names, and the bin folder is passed through as given.
    EXPECT_EQ(table[20].name, "journal_vigil-server");
    EXPECT_EQ(table[20].args[1], "vigil-server.service");
    EXPECT_EQ(table[5].args[2], "container=vigil-server");
    EXPECT_EQ(table[23].args, std::vector<std::string>{"/var/lib/vigil-server/bin"});
}

TEST(HostSupportCommands, ProcessTableIsBuiltFromThisInstallation) {
    const auto expected = host_support_commands_for(app_paths().app_name, app_paths().bin_dir);
    // HOST_SUPPORT_COMMANDS must equal a table built from this process's own app name and bin
    // folder.
    EXPECT_EQ(*HOST_SUPPORT_COMMANDS, expected);
}

TEST(CommandLogContent, StandardErrorFollowsASeparatorOnlyWhenPresent) {
    struct Case {
        std::string out, err, expected;
    };
    // stderr adds a newline, a separator line and its text only when it is non-empty; stdout is
    // never altered. NUL and other bytes pass through, which is why those strings have explicit
    // lengths.
    const Case cases[] = {
        {"", "", ""},
        {"out\n", "", "out\n"},
        {"", "err", "\n=== STDERR ===\nerr"},
        {"out", "err\n", "out\n=== STDERR ===\nerr\n"},
        {std::string("a\0b", 3), std::string("\xff", 1),
         std::string("a\0b\n=== STDERR ===\n\xff", 20)},
    };
    for (const auto& c : cases) EXPECT_EQ(command_log_content(c.out, c.err), c.expected);
}

// Whatever the sizes of the pieces, a stream keeps its first `head` and last `tail` bytes
// and counts the bytes between them.
TEST(HeadAndTail, KeepsTheStartAndTheEndOfAStreamInPiecesOfAnySize) {
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    struct Sizes {
        std::uint64_t head, tail;
    };
    // Every head and tail size is crossed with several stream lengths and piece sizes, including
    // pieces larger than what is left.
    for (const Sizes s : {Sizes{0, 0}, Sizes{4, 0}, Sizes{0, 5}, Sizes{4, 5}, Sizes{10, 7}}) {
        for (std::size_t length : {0u, 3u, 9u, 10u, 36u}) {
            for (std::size_t piece : {1u, 2u, 6u, 36u}) {
                HeadAndTail kept(s.head, s.tail);
                std::string head;
                const std::string_view stream = std::string_view(data).substr(0, length);
                for (std::size_t at = 0; at < length; at += piece)
                    head += kept.add(stream.substr(at, piece));
                std::string tail;
                for (const std::string_view part : kept.tail()) tail += part;

                const std::size_t head_size = std::min<std::size_t>(s.head, length);
                // The tail starts at length − tail but never before the head ends, so the two
                // never overlap. With head 10 and tail 7, length 9 keeps all 9 bytes in the head
                // and leaves the tail empty. Length 36 gives tail_from 29 and 19 bytes left out.
                const std::size_t tail_from =
                    std::max<std::size_t>(head_size, length > s.tail ? length - s.tail : 0);
                SCOPED_TRACE(testing::Message() << "head " << s.head << " tail " << s.tail
                                                << " length " << length << " piece " << piece);
                EXPECT_EQ(head, stream.substr(0, head_size));
                EXPECT_EQ(tail, stream.substr(tail_from));
                EXPECT_EQ(kept.left_out(), tail_from - head_size);
                EXPECT_EQ(kept.total(), length);
            }
        }
    }
}

TEST(CommandLogContent, FailureHoldsHeaderAndErrorText) {
    // The error renders as the system message followed by the os error number. The header keeps
    // two spaces before its closing ===.
    EXPECT_EQ(command_failure_content(hearth::Error::from_errno(2)),
              "\n=== COMMAND EXECUTION FAILED  ===\nNo such file or directory (os error 2)");
}

}  // namespace
