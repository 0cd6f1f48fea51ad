/*
 * Turns a JSON port map into a sorted list of port bindings, and turns a binding back into "-p"
 * arguments. parse_shape checks only the JSON structure and copies service names, endpoint texts
 * and container port texts into ordered maps. parse_entry then judges each endpoint and port,
 * logging and dropping the bad ones. parse_port_map merges the remaining entries under a
 * "{service}:{container port text}" key. get_container_socket_bindings adds the file read in front
 * of this, and parse_ipv4 and format_ipv4 convert addresses in both directions.
 */
#include "common/socket_bindings.hpp"

#include <boost/json.hpp>
#include <map>

#include "common/log.hpp"
#include "common/read_only_file.hpp"
#include "common/text.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::socket_bindings";

using Service = std::map<std::string, std::string>;  // host endpoint text -> container port text
using PortMap = std::map<std::string, Service>;      // service name -> entries

std::string_view as_view(const boost::json::string& s) {
    return {s.data(), s.size()};
}

// The JSON shape only; the texts inside are judged entry by entry later. std::map keeps
// the byte order in which services and entries are visited.
Result<PortMap> parse_shape(std::string_view text) {
    // UTF-8 is checked before the JSON parse, so bad encoding is reported with its own message
    // rather than a parser message.
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    boost::system::error_code ec;
    const boost::json::value root = boost::json::parse(text, ec);
    if (ec) return fail(ec.message());
    const auto* services = root.if_object();
    if (!services) return fail("expected an object of services at the top level");
    PortMap map;
    for (const auto& [name, value] : *services) {
        const auto* entries = value.if_object();
        if (!entries)
            return fail(fmt::format("expected an object of entries for service {}", as_view(name)));
        // A service with no entries still gets an empty Service here and contributes no bindings.
        Service& service = map[std::string(as_view(name))];
        for (const auto& [endpoint, port] : *entries) {
            // A JSON number is rejected; the container port must be a string, such as "80" or
            // "53/udp".
            const auto* port_text = port.if_string();
            if (!port_text)
                return fail(fmt::format("expected a string as container port for {} in service {}",
                                        as_view(endpoint), as_view(name)));
            service[std::string(as_view(endpoint))] = std::string(as_view(*port_text));
        }
    }
    return map;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto port = parse_u16(text);
    if (!port) return std::nullopt;
    return *port;
}

std::optional<PortBinding> parse_entry(const std::string& service, const std::string& endpoint,
                                       const std::string& container) {
    const auto colon = endpoint.find(':');
    if (colon == std::string::npos) {
        HLOG_ERROR(TARGET, "Invalid address in port map for service {}: {}", service, endpoint);
        return std::nullopt;
    }
    const std::string_view ep(endpoint);
    const auto address = parse_ipv4(ep.substr(0, colon));
    const auto host_port = parse_port(ep.substr(colon + 1));
    const std::string_view cv(container);
    // Only the text before the first "/" is the port: "53/udp" gives 53, and "8080" has no slash,
    // so npos makes substr take the whole text.
    const auto container_port = parse_port(cv.substr(0, cv.find('/')));
    if (!address || !host_port || !container_port) {
        HLOG_ERROR(TARGET, "Invalid port in port map for service {}", service);
        return std::nullopt;
    }
    // Only a "/udp" ending selects UDP; "53", "53/tcp" and any other ending become TCP.
    return PortBinding{*address, *host_port, *container_port,
                       cv.ends_with("/udp") ? Protocol::Udp : Protocol::Tcp};
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4Address out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are read per octet, so `value` stays at or below 999 before the
        // range check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        // "0" passes, "01" fails on its leading zero, and "256" fails the range check.
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string format_ipv4(const Ipv4Address& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

Result<std::vector<PortBinding>> parse_port_map(std::string_view text) {
    auto map = parse_shape(text);
    if (!map) return fail(std::move(map.error()).context("Failed to parse port map file"));
    std::map<std::string, PortBinding> by_key;
    for (const auto& [service, entries] : *map) {
        for (const auto& [endpoint, container] : entries) {
            // The key uses the raw container port text. Two endpoints of one service that both map
            // to "80" keep only the one whose endpoint text sorts last, while "80" and "80/tcp"
            // count as different keys.
            if (auto binding = parse_entry(service, endpoint, container))
                by_key.insert_or_assign(service + ":" + container, *binding);
        }
    }
    std::vector<PortBinding> out;
    out.reserve(by_key.size());
    // by_key iterates in ascending key order, and that order becomes the output order.
    for (const auto& [key, binding] : by_key) out.push_back(binding);
    return out;
}

Result<std::vector<PortBinding>> get_container_socket_bindings(const std::string& path) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return fail(std::move(file.error()));
    // A read error is as fatal as bad content: the map cannot be known.
    auto text = file->read_all();
    // A read failure gets the same context as a parse failure.
    if (!text) return fail(std::move(text.error()).context("Failed to parse port map file"));
    return parse_port_map(*text);
}

std::vector<std::string> port_binding_args(const PortBinding& b) {
    std::string publish =
        fmt::format("{}:{}:{}", format_ipv4(b.address), b.host_port, b.container_port);
    if (b.protocol == Protocol::Udp) publish += "/udp";
    return {"-p", std::move(publish)};
}

}  // namespace hearth::common
