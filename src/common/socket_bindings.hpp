// The port map (portmap.json): which host endpoints the container publishes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hearth::common {

using Ipv4Address = std::array<std::uint8_t, 4>;

enum class Protocol { Tcp, Udp };

struct PortBinding {
    Ipv4Address address{};
    std::uint16_t host_port = 0;
    std::uint16_t container_port = 0;
    Protocol protocol = Protocol::Tcp;

    bool operator==(const PortBinding&) const = default;
};

// Dotted decimal, four octets 0..255, no leading zeros, at most 15 characters.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
std::string format_ipv4(const Ipv4Address& address);

// Parses the text of a port map. Entries that name an unusable endpoint or port are logged
// and left out; a text of any other shape is the error "Failed to parse port map file"
// caused by the parser's message. Bindings come in ascending byte order of
// "{service}:{container port text}"; an entry replaces an earlier one under the same key.
Result<std::vector<PortBinding>> parse_port_map(std::string_view text);

// Reads and parses the port map file at `path`; a file that cannot be opened gives the
// system error.
Result<std::vector<PortBinding>> get_container_socket_bindings(const std::string& path);

// "-p" and "{address}:{host port}:{container port}", with "/udp" appended for UDP.
std::vector<std::string> port_binding_args(const PortBinding& binding);

}  // namespace hearth::common
