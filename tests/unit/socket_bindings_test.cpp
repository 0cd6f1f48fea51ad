/*
 * These tests cover port map parsing: strict dotted-decimal IPv4 parsing and formatting, rendering
 * a binding as podman -p arguments, and parse_port_map. parse_port_map turns a JSON object of
 * services, each mapping "address:port" to a container port text, into bindings sorted by service
 * and container text. An entry with a bad address or port is logged at error level and skipped,
 * while any other bad shape fails the whole map with a two-message chain and no entry logs.
 * get_container_socket_bindings reads the file before parsing. A missing file returns the OS error
 * alone, but a folder is reported as a parse failure.
 */
#include "common/socket_bindings.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/test_env.hpp"

namespace hearth::common {

// Readable failure output for binding lists.
static void PrintTo(const PortBinding& b, std::ostream* os) {
    *os << port_binding_args(b)[1];
}

namespace {

// Log target expected on the error events for skipped entries.
constexpr const char* TARGET = "hearth_app::common::socket_bindings";

// Builders in the order address, host port, container port, protocol.
PortBinding tcp(Ipv4Address a, std::uint16_t host, std::uint16_t container) {
    return {a, host, container, Protocol::Tcp};
}
PortBinding udp(Ipv4Address a, std::uint16_t host, std::uint16_t container) {
    return {a, host, container, Protocol::Udp};
}

// Joins each binding's -p value, followed by a blank, for readable failure messages.
std::string describe(const std::vector<PortBinding>& bs) {
    std::string out;
    for (const auto& b : bs) out += port_binding_args(b)[1] + " ";
    return out;
}

// Valid input has exactly four decimal parts of 0 to 255 with no leading zeros (a lone 0 is
// allowed). Signs, blanks, hex, names, ports and IPv6 are all refused.
TEST(SocketBindingsTest, Ipv4IsStrictDottedDecimal) {
    struct Case {
        const char* text;
        std::optional<Ipv4Address> want;
    };
    const Case cases[] = {
        {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
        {"127.0.0.1", Ipv4Address{127, 0, 0, 1}},
        {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
        {"10.200.30.4", Ipv4Address{10, 200, 30, 4}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"0.0.0.01", std::nullopt},
        {"00.0.0.0", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1000.0.0.1", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"localhost", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.want) << c.text;
    EXPECT_EQ(format_ipv4({192, 168, 0, 10}), "192.168.0.10");
}

// The value is address:host:container, with /udp appended only for UDP.
TEST(SocketBindingsTest, PortBindingArgs) {
    EXPECT_EQ(port_binding_args(tcp({0, 0, 0, 0}, 11443, 443)),
              (std::vector<std::string>{"-p", "0.0.0.0:11443:443"}));
    EXPECT_EQ(port_binding_args(udp({0, 0, 0, 0}, 5353, 53)),
              (std::vector<std::string>{"-p", "0.0.0.0:5353:53/udp"}));
}

// Valid port maps: which bindings come out, in which order.
TEST(SocketBindingsTest, ValidPortMaps) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<PortBinding> want;
    };
    const Case cases[] = {
        {"empty map", "{}", {}},
        {"empty service", R"({"web": {}})", {}},
        {"trailing white space", "{}\n\t \n", {}},
        {"one entry", R"({"web": {"0.0.0.0:8080": "80"}})", {tcp({0, 0, 0, 0}, 8080, 80)}},
        {"same container port collapses to the last endpoint",
         R"({"web": {"127.0.0.1:9443": "443", "0.0.0.0:8443": "443"}})",
         {tcp({127, 0, 0, 1}, 9443, 443)}},
        {"same container port in two services stays twice",
         R"({"web": {"0.0.0.0:8443": "443"}, "alt": {"127.0.0.1:9443": "443"}})",
         {tcp({127, 0, 0, 1}, 9443, 443), tcp({0, 0, 0, 0}, 8443, 443)}},
        {"only lower-case /udp selects UDP",
         R"({"dns": {"0.0.0.0:53": "53/udp", "0.0.0.0:54": "54/UDP", "0.0.0.0:80": "80/tcp",
                      "0.0.0.0:55": "55/tcp/udp", "0.0.0.0:56": "56/", "0.0.0.0:57": "57/udpx"}})",
         {udp({0, 0, 0, 0}, 53, 53), tcp({0, 0, 0, 0}, 54, 54), udp({0, 0, 0, 0}, 55, 55),
          tcp({0, 0, 0, 0}, 56, 56), tcp({0, 0, 0, 0}, 57, 57), tcp({0, 0, 0, 0}, 80, 80)}},
        {"different container port texts do not collapse",
         R"({"web": {"0.0.0.0:1": "80", "0.0.0.0:2": "80/tcp"}})",
         {tcp({0, 0, 0, 0}, 1, 80), tcp({0, 0, 0, 0}, 2, 80)}},
        // Keys sort as text: "a:10" before "a:9".
        {"order is the byte order of service:container text",
         R"({"b": {"0.0.0.0:3": "1"}, "a": {"0.0.0.0:1": "9", "0.0.0.0:2": "10"}})",
         {tcp({0, 0, 0, 0}, 2, 10), tcp({0, 0, 0, 0}, 1, 9), tcp({0, 0, 0, 0}, 3, 1)}},
        {"byte order puts upper case first and non-ASCII last",
         "{\"\xC3\xA9\": {\"0.0.0.0:1\": \"1\"}, \"z\": {\"0.0.0.0:2\": \"1\"}, "
         "\"Z\": {\"0.0.0.0:3\": \"1\"}}",
         {tcp({0, 0, 0, 0}, 3, 1), tcp({0, 0, 0, 0}, 2, 1), tcp({0, 0, 0, 0}, 1, 1)}},
        {"port limits and plus signs",
         R"({"p": {"0.0.0.0:0": "0", "0.0.0.0:65535": "65535", "0.0.0.0:+81": "+82/udp"}})",
         // "+" sorts before the digits.
         {udp({0, 0, 0, 0}, 81, 82), tcp({0, 0, 0, 0}, 0, 0), tcp({0, 0, 0, 0}, 65535, 65535)}},
    };
    for (const auto& c : cases) {
        log::CaptureForTest capture;
        auto got = parse_port_map(c.json);
        ASSERT_TRUE(got) << c.name << ": " << full_report(got.error());
        EXPECT_EQ(*got, c.want) << c.name << ": got " << describe(*got);
        // A valid map logs nothing, not even for collapsed entries.
        EXPECT_TRUE(capture.events().empty()) << c.name;
    }
}

// Unusable entries are logged at ERROR and skipped; the others survive.
TEST(SocketBindingsTest, InvalidEntriesAreLoggedAndSkipped) {
    struct Case {
        const char* endpoint;
        const char* container;
        const char* message;
    };
    // Endpoint text without a colon is logged as an invalid address, with the text echoed. Once a
    // colon is present, any fault in the IP part, either port or the container text gives the same
    // invalid port message, without the entry.
    const Case cases[] = {
        {"8080", "80", "Invalid address in port map for service web: 8080"},
        {"", "80", "Invalid address in port map for service web: "},
        {"localhost:8080", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:70000", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:65536", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:99999999999999999999999", "80", "Invalid port in port map for service web"},
        {"0.0.0.01:80", "80", "Invalid port in port map for service web"},
        {"1.2.3:80", "80", "Invalid port in port map for service web"},
        {"256.0.0.1:80", "80", "Invalid port in port map for service web"},
        {"[::]:80", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:80:90", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:-1", "80", "Invalid port in port map for service web"},
        {"0.0.0.0: 80", "80", "Invalid port in port map for service web"},
        {"0.0.0.0:80", "", "Invalid port in port map for service web"},
        {"0.0.0.0:80", "/udp", "Invalid port in port map for service web"},
        {"0.0.0.0:80", "65536", "Invalid port in port map for service web"},
        {"0.0.0.0:80", "http", "Invalid port in port map for service web"},
        {"0.0.0.0:80", "80 ", "Invalid port in port map for service web"},
    };
    for (const auto& c : cases) {
        // Valid services on either side; a bad neighbour sorts after the entry under test.
        const std::string json =
            std::string(R"({"web": {")") + c.endpoint + R"(": ")" + c.container +
            R"(", "~0.0.0.0": "x"}, "a": {"0.0.0.0:1": "1"}, "z": {"0.0.0.0:2": "2"}})";
        log::CaptureForTest capture;
        auto got = parse_port_map(json);
        ASSERT_TRUE(got) << json;
        EXPECT_EQ(*got,
                  (std::vector<PortBinding>{tcp({0, 0, 0, 0}, 1, 1), tcp({0, 0, 0, 0}, 2, 2)}))
            << json;
        const auto events = capture.events();
        // Exactly two errors are logged, and the valid a and z bindings survive in byte order of
        // their services.
        ASSERT_EQ(events.size(), 2u) << json;
        EXPECT_EQ(events[0].message, c.message) << json;
        EXPECT_EQ(events[1].message, "Invalid address in port map for service web: ~0.0.0.0");
        for (const auto& e : events) {
            EXPECT_EQ(e.level, log::Level::Error);
            EXPECT_EQ(e.target, TARGET);
        }
    }
}

// Any other shape invalidates the whole file with a two-level error chain.
TEST(SocketBindingsTest, InvalidShapesFailWholeMap) {
    // Besides bad syntax and non-object roots, a service that is not an object fails the map, as
    // does a container port that is a number, null, an array or out of double range. So do
    // trailing text or commas, invalid UTF-8, leading non-ASCII bytes before the object, and
    // 100000 unclosed brackets or braces.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "null",
        "\"{}\"",
        "42",
        R"({"web": []})",
        R"({"web": "0.0.0.0:80"})",
        R"({"web": null})",
        R"({"web": {"0.0.0.0:80": 80}})",
        R"({"web": {"0.0.0.0:80": null}})",
        R"({"web": {"0.0.0.0:80": ["80"]}})",
        R"({"web": {"0.0.0.0:80": 1e999}})",
        R"({"web": {"0.0.0.0:80": 99999999999999999999999999999}})",
        R"({"web": {"0.0.0.0:80": "80"}, "dns": 53})",
        "{} x",
        "{}{}",
        R"({"web": {"0.0.0.0:80": "80",}})",
        "{\"web\": {\"0.0.0.0:80\": \"8\xFF\"}}",
        "\xEF\xBB\xBF{}",
        std::string(100000, '['),
        std::string(100000, '{'),
    };
    for (const auto& text : cases) {
        log::CaptureForTest capture;
        auto got = parse_port_map(text);
        ASSERT_FALSE(got) << text.substr(0, 60);
        // The outer message is fixed; the second holds the parser's reason, which is only checked
        // to be non-empty.
        ASSERT_EQ(got.error().chain().size(), 2u) << text.substr(0, 60);
        EXPECT_EQ(got.error().what(), "Failed to parse port map file");
        EXPECT_FALSE(got.error().chain()[1].empty());
        EXPECT_TRUE(capture.events().empty()) << "a rejected map logs nothing of its entries";
    }
}

TEST(SocketBindingsTest, ReadsTheFile) {
    test::TempDir dir;
    const auto file = (dir / "portmap.json").string();
    test::write_file(file, R"({"dns": {"0.0.0.0:53": "53/udp"}, "web": {"0.0.0.0:8080": "80"}})");
    auto got = get_container_socket_bindings(file);
    ASSERT_TRUE(got) << full_report(got.error());
    // Services come out in byte order, so dns comes before web whatever the file order.
    EXPECT_EQ(*got,
              (std::vector<PortBinding>{udp({0, 0, 0, 0}, 53, 53), tcp({0, 0, 0, 0}, 8080, 80)}));

    auto missing = get_container_socket_bindings((dir / "absent.json").string());
    ASSERT_FALSE(missing);
    // A missing file fails before parsing, so the chain carries only the OS error, without the
    // parse context.
    EXPECT_EQ(missing.error().chain(),
              std::vector<std::string>{"No such file or directory (os error 2)"});

    // A folder opens but cannot be read: that counts as unparsable content.
    auto folder = get_container_socket_bindings(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain(), (std::vector<std::string>{"Failed to parse port map file",
                                                                "Is a directory (os error 21)"}));
}

}  // namespace
}  // namespace hearth::common
