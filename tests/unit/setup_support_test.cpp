// Pure rules of the setup and support commands.
#include <gtest/gtest.h>

#include "commands/setup.hpp"
#include "commands/shell.hpp"
#include "commands/support.hpp"
#include "common/support/container_support_file.hpp"
#include "common/support/container_support_file_fallback.hpp"

namespace hearth::commands {
namespace {

// is_valid_header_value allows printable ASCII, tab and any byte from 0x80 up, including a lone
// 0xFF that is not valid UTF-8. It refuses LF, CR, NUL, DEL and ESC.
TEST(SetupRules, HeaderValuesAllowTabAndHighBytesOnly) {
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"", true},          {"abc DEF-123_~", true},
        {"tab\there", true}, {"caf\xc3\xa9", true},
        {"\xff", true},      {"line\nbreak", false},
        {"cr\r", false},     {std::string("nul\0", 4), false},
        {"del\x7f", false},  {"\x1b[0m", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_header_value(c.value), c.ok) << c.value;
}

// reason_phrase gives the standard phrase for 400, 401 and 503 and a placeholder for others, such
// as 299 and 599.
TEST(SetupRules, ReasonPhrasesAndUrls) {
    EXPECT_EQ(reason_phrase(400), "Bad Request");
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
    EXPECT_EQ(loopback_url(11443, PING_PATH), "https://127.0.0.1:11443/api/ping");
    EXPECT_EQ(loopback_url(443, HANDOFF_TOKEN_PATH),
              "https://127.0.0.1:443/api/setup/rosterHandoffToken");
}

TEST(SetupRules, RetryHintKeepsTheBlankBeforeTheLineBreaks) {
    // The message follows a fixed prefix, then a blank and two newlines, then a rerun command
    // naming the given binary.
    EXPECT_EQ(
        retry_hint("Failed to send roster handoff token request", "hearthserver"),
        "Failed to register roster handoff token: Failed to send roster handoff token request \n\n"
        "You can try again by running: hearthserver setup <SETUP_TOKEN> --force-install");
}

// fallback_subfolder_name drops leading slashes and . components and joins the remaining parts
// with underscores. A trailing slash leaves a trailing underscore, and "/." gives empty text.
TEST(SupportRules, FallbackSubfolderNames) {
    const std::vector<std::string> want = {"var_log",
                                           "data_tessel-core_logs",
                                           "data_tessel_logs",
                                           "data_cloudlet-agent_log",
                                           "data_cloudlet-user-assets_log",
                                           "data_orrin_log",
                                           "data_bramble_log",
                                           "data_tessel-directory_log"};
    std::vector<std::string> got;
    // The names are checked in the order of FALLBACK_FOLDERS.
    for (auto f : common::FALLBACK_FOLDERS) got.push_back(common::fallback_subfolder_name(f));
    EXPECT_EQ(got, want);
    EXPECT_EQ(common::fallback_subfolder_name("//a/b/./."), "a_b");
    EXPECT_EQ(common::fallback_subfolder_name("/a/"), "a_");
    EXPECT_EQ(common::fallback_subfolder_name("/."), "");
}

TEST(SupportRules, ContainerSupportStepsInOrder) {
    // Three podman argument lists in order: generate the archive inside the named container, copy
    // it to the given host folder, then remove it from the container.
    const auto steps = common::container_support_steps("hearthserver", "/tmp/container-support-T");
    const std::vector<std::vector<std::string>> want = {
        {"exec", "hearthserver", "curl", "-s", "http://127.0.0.1:11081/api/support/generate", "-o",
         "/tmp/support.tar.gz"},
        {"cp", "hearthserver:/tmp/support.tar.gz", "/tmp/container-support-T"},
        {"exec", "hearthserver", "rm", "-f", "/tmp/support.tar.gz"},
    };
    EXPECT_EQ(steps, want);
    // shell_podman_args opens an interactive bash in the named container with / as its working
    // folder.
    EXPECT_EQ(shell_podman_args("hearthserver"),
              (std::vector<std::string>{"exec", "-it", "-w", "/", "hearthserver", "/bin/bash"}));
}

TEST(SupportRules, BannerFrameAndThePathLine) {
    const std::string path = "/tmp/hearth-support-2025-03-01T14-02-03Z.zip";
    ASSERT_EQ(path.size(), 44u);
    const auto lines = support_banner(path);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "+-------------------------------------------------------------------+");
    EXPECT_EQ(lines[2], "|                                                                   |");
    EXPECT_EQ(lines[3], "| Support file generated: " + path + " |");
    // A path too long for the frame still gets one blank before the closing bar: 26 + 44 + 2 = 72.
    EXPECT_EQ(lines[3].size(), 72u);
    EXPECT_EQ(lines[5], "| Please share this file with Marrowind support team.               |");
    for (std::size_t i : {1u, 2u, 4u, 5u, 6u, 7u}) EXPECT_EQ(lines[i].size(), 69u) << i;
    EXPECT_EQ(lines[4], lines[2]);
    EXPECT_EQ(lines[6], lines[2]);
    EXPECT_EQ(lines[7], lines[1]);
    // A short path is filled to the frame.
    EXPECT_EQ(support_banner("/tmp/x.zip")[3],
              "| Support file generated: /tmp/x.zip                                |");
}

}  // namespace
}  // namespace hearth::commands
