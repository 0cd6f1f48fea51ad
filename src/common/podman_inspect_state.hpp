// The container state that `podman container inspect --format "{{ json .State }}"` prints, and
// its parser. Pure: text in, record or error out.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

// The container state as `podman container inspect --format "{{ json .State }}"` prints it.
struct PodmanInspectState {
    std::string status;    // "Status": read and validated, not used further
    bool running = false;  // "Running"

    bool operator==(const PodmanInspectState&) const = default;
};

// Parses the whole text: a JSON object with the members "Status" (text) and "Running"
// (boolean), others skipped whatever their values; or the array [running, status]. Only
// white space may follow the value. Errors name the fault, e.g. "missing field `Running`",
// "duplicate field `Status`", "invalid type: null, expected struct PodmanInspectState",
// "invalid length 1, expected struct PodmanInspectState with 2 elements".
Result<PodmanInspectState> parse_podman_inspect_state(std::string_view text);

}  // namespace hearth::common
