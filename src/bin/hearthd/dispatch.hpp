// The entry point for every message the supervisor sends over a HubWs connection: the
// header checks, the operation table, and the port and device actions. Firmware updates and
// support exports live in their own modules.
//
// Nothing here ever answers with a failure: a request that cannot be served is logged and
// either answered with its normal body or not at all. Log target: "hearthd".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "common/app_paths.hpp"
#include "common/error.hpp"
#include "hearthd/restart_channel.hpp"
#include "hearthd/updater.hpp"

namespace hearthd {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Pure rules

// Where a message with a good header goes: the request `id` to answer and the operation
// name (a request's `action` or an event's `name`; both are served alike from here on). The
// name is logged, so it is kept escaped to one line (escape_outside): a served name has no
// control characters and so reads the same, and an escaped one can never match a served name.
// A name longer than DEBUG_FULL_BYTES keeps only its start and its length, as a debug form
// shows a long text (its first DEBUG_TEXT_PREVIEW_BYTES, then "... 16777216 bytes"); it can
// never match a served name either.
struct Route {
    std::string id;
    std::string operation;
    bool operator==(const Route&) const = default;
};
// A name that nobody here serves; dropped without a log line.
struct Skipped {
    bool operator==(const Skipped&) const = default;
};
// A header that fails a check; `error` is the ERROR line to log.
struct Rejected {
    std::string error;
    bool operator==(const Rejected&) const = default;
};
using HeaderVerdict = std::variant<Route, Skipped, Rejected>;

// Runs the header checks in their fixed order (payload kind, id, type, name or action and the
// skip lists, timestamp) and reports the first that fails.
HeaderVerdict check_header(const hearth::binme::Message& message);

bool is_skipped_event(std::string_view name);
bool is_skipped_request(std::string_view action);

enum class Operation : std::uint8_t {
    GetPorts,
    SetPorts,
    Restart,
    Poweroff,
    ResetToDefaults,
    FirmwareUpdate,
    ExportSupportData,
    HasLegacyNet,
    LegacyNetBackup,
};
// The operation of an exact (case-sensitive) name; absent for names not served.
std::optional<Operation> find_operation(std::string_view name);

inline constexpr std::uint16_t MIN_WEB_PORT = 1025;

// The `webPort` of a setPorts body: a JSON integer from 1025 to 65535. Anything else
// (another payload kind, no object, key missing, text, negative, fractional) is absent.
std::optional<std::uint16_t> parse_web_port(const hearth::binme::Payload& body);

// "ResetToDefaultsHEARTH" when the body is a JSON object whose `formatStorage` is the
// boolean true, "ResetToDefaults" otherwise.
std::string reset_function(const hearth::binme::Payload& body);
// The three arguments of marw_ipc_ctl for a function name.
std::vector<std::string> marw_ipc_args(std::string_view function);

// ---------------------------------------------------------------------------------------------
// I/O

// Whether a TCP server could listen on 0.0.0.0:port right now: a socket with SO_REUSEADDR is
// bound there, listens with a backlog of 128 and is closed at once. Blocking.
hearth::Result<void> test_port_free(std::uint16_t port);

using FirmwareUpdateHandler = std::function<asio::awaitable<void>(
    std::shared_ptr<hearth::binme::HubWsConnection>, std::string id, std::string operation,
    hearth::binme::Payload body)>;
using SupportExportHandler = std::function<asio::awaitable<void>(
    std::shared_ptr<hearth::binme::HubWsConnection>, std::string id, hearth::binme::Payload body)>;

// What the dispatcher reads from the installation; every field can be swapped in tests.
struct DispatchSettings {
    hearth::common::AppKind kind = hearth::common::BUILD_APP_KIND;
    std::string config_file;
    std::string updater_socket;
    std::chrono::milliseconds has_legacy_net_limit = HAS_LEGACY_NET_LIMIT;
    std::chrono::milliseconds legacy_net_backup_limit = LEGACY_NET_BACKUP_LIMIT;
    // Device programs, found through PATH.
    std::string reboot_program = "reboot";
    std::string halt_program = "halt";
    std::string marw_ipc_program = "marw_ipc_ctl";
    // Looked up when a restart is requested, as the channel is set during start-up.
    std::function<std::shared_ptr<RestartChannel>()> restart_tx = container_restart_tx;
    FirmwareUpdateHandler firmware_update;
    SupportExportHandler export_support_data;
};

// The settings of this installation: app_paths(), the process-wide restart channel and the
// real firmware update and support export actions.
DispatchSettings dispatch_settings(const hearth::common::AppPaths& paths);

// Serves one message; never fails (every failure is logged and ends the handling).
// `settings` must outlive the call.
asio::awaitable<void> handle_hubws_message_with(
    hearth::binme::Message message, std::shared_ptr<hearth::binme::HubWsConnection> conn,
    const DispatchSettings& settings);

// The dispatcher of the supervisor connection's read task.
asio::awaitable<void> handle_hubws_message(hearth::binme::Message message,
                                           std::shared_ptr<hearth::binme::HubWsConnection> conn);

}  // namespace hearthd
