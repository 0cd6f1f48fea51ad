/*
 * Routes each HubWs message from the supervisor. check_header turns the JSON header into a Route,
 * Skipped or Rejected verdict, find_operation maps the route's operation name to an Operation, and
 * handle_hubws_message_with awaits the matching action to its end. Port, device and legacy-net
 * actions live here, while firmware update and support export run through the handler functions
 * held in DispatchSettings. Refusals and per-action lines go through the connection's MessageLog
 * with HLOG_LIMITED; host-side failures use plain HLOG_ERROR. handle_hubws_message builds the
 * settings from app_paths() on its first call and uses them for every later message.
 */
#include "hearthd/dispatch.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>

#include "common/command_execution.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "hearthd/firmware_update.hpp"
#include "hearthd/support_export.hpp"

namespace hearthd {

namespace {

namespace json = boost::json;
using hearth::binme::HubWsConnection;
using hearth::binme::LineKind;
using hearth::binme::Message;
using hearth::binme::MessageLog;
using hearth::binme::Payload;
using hearth::common::AppKind;
using hearth::log::Level;

constexpr std::string_view TARGET = "hearthd";

// Event names that check_header drops without a log line. They are compared exactly, case
// included.
constexpr std::array<std::string_view, 3> SKIPPED_EVENTS = {"systemState", "runnableStateChanged",
                                                            "setupCompleted"};
// Request actions that check_header drops without a log line, also compared exactly.
constexpr std::array<std::string_view, 4> SKIPPED_REQUESTS = {
    "getResources", "setResources", "firmwareUpdateToken", "firmwareReleaseChannel"};

// In the order names are compared.
constexpr std::array<std::pair<std::string_view, Operation>, 9> OPERATIONS = {{
    {"getPorts", Operation::GetPorts},
    {"setPorts", Operation::SetPorts},
    {"restart", Operation::Restart},
    {"poweroff", Operation::Poweroff},
    {"resetToDefaults", Operation::ResetToDefaults},
    {"firmwareUpdate", Operation::FirmwareUpdate},
    {"exportSupportData", Operation::ExportSupportData},
    {"hasLegacyNet", Operation::HasLegacyNet},
    {"legacyNetBackup", Operation::LegacyNetBackup},
}};

// Gives a pointer into o, or null when the key is missing or its value is not a string. The
// pointer is valid only while o lives.
const json::string* string_member(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// A JSON integer that fits in an unsigned 64-bit value; floats never count, whatever their
// value.
std::optional<std::uint64_t> unsigned_integer(const json::value& v) {
    // Boost.JSON may hold a non-negative integer as either int64 or uint64, so both are accepted.
    // A negative int64 such as -1 and any double such as 1.0 give nothing.
    if (v.is_uint64()) return v.as_uint64();
    if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
    return std::nullopt;
}

// Copies by data and size, so embedded NUL bytes are kept.
std::string text(const json::string& s) {
    return std::string(s.data(), s.size());
}

// The operation name as it is logged: escaped to one line and, past the length up to which
// the debug forms show a text whole, only its start and its length, as they do. No served
// name is that long, and escaping all of a name of many MiB would copy it twice for nothing.
std::string operation_name(std::string_view name) {
    using hearth::binme::DEBUG_FULL_BYTES;
    using hearth::binme::DEBUG_TEXT_PREVIEW_BYTES;
    // A name up to DEBUG_FULL_BYTES is escaped whole. A longer one keeps only an escaped UTF-8
    // prefix of DEBUG_TEXT_PREVIEW_BYTES, followed by its byte count.
    if (name.size() <= DEBUG_FULL_BYTES) return hearth::escape_outside(name);
    return fmt::format("{}... {} bytes",
                       hearth::escape_outside(hearth::utf8_prefix(name, DEBUG_TEXT_PREVIEW_BYTES)),
                       name.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure rules

bool is_skipped_event(std::string_view name) {
    for (auto n : SKIPPED_EVENTS)
        if (n == name) return true;
    return false;
}

bool is_skipped_request(std::string_view action) {
    for (auto n : SKIPPED_REQUESTS)
        if (n == action) return true;
    return false;
}

std::optional<Operation> find_operation(std::string_view name) {
    for (const auto& [n, op] : OPERATIONS)
        if (n == name) return op;
    return std::nullopt;
}

HeaderVerdict check_header(const Message& message) {
    // Null when the header payload is not JSON at all.
    const json::value* header = message.header.as_json();
    if (!header) return Rejected{"HubWs header not json, skipping msg"};
    static const json::object empty;
    // A header that is JSON but not an object, such as an array or a number, is checked as an
    // empty object. It then fails with the missing-id message.
    const json::object& h = header->is_object() ? header->as_object() : empty;

    const json::string* id = string_member(h, "id");
    if (!id) return Rejected{"HubWs missing id, skipping msg"};
    const json::string* type = string_member(h, "type");
    if (!type) return Rejected{"HubWs missing type, skipping msg"};

    std::string operation;
    if (*type == "event") {
        const json::string* name = string_member(h, "name");
        if (!name)
            return Rejected{fmt::format("HubWs event missing name, skipping msg: {}",
                                        hearth::binme::quoted_form(message))};
        // The skip lists are matched against the raw name, before it is escaped or shortened.
        if (is_skipped_event(*name)) return Skipped{};
        operation = operation_name(*name);
    } else if (*type == "request") {
        const json::string* action = string_member(h, "action");
        if (!action)
            return Rejected{fmt::format("HubWs request missing action, skipping msg: {}",
                                        hearth::binme::quoted_form(message))};
        // A request whose action is on the skip list returns Skipped before the timestamp is
        // looked at.
        if (is_skipped_request(*action)) return Skipped{};
        operation = operation_name(*action);
    } else {
        return Rejected{fmt::format("HubWs unknown msg type, skipping msg: {}",
                                    hearth::binme::quoted_form(message))};
    }

    // The timestamp is checked last, for presence and for being a non-negative integer; its value
    // is never used. So a skipped name with no timestamp gives Skipped, not Rejected.
    const json::value* timestamp = h.if_contains("timestamp");
    if (!timestamp || !unsigned_integer(*timestamp))
        return Rejected{"HubWs missing timestamp, skipping msg"};
    return Route{text(*id), std::move(operation)};
}

std::optional<std::uint16_t> parse_web_port(const Payload& body) {
    const json::value* v = body.as_json();
    if (!v || !v->is_object()) return std::nullopt;
    const json::value* port = v->as_object().if_contains("webPort");
    if (!port) return std::nullopt;
    const auto n = unsigned_integer(*port);
    // The upper bound must be checked before the narrowing cast. For example, 8080 passes, 80
    // falls below MIN_WEB_PORT, and 65536 would otherwise wrap to 0.
    if (!n || *n < MIN_WEB_PORT || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

std::string reset_function(const Payload& body) {
    const json::value* v = body.as_json();
    if (v && v->is_object()) {
        const json::value* format = v->as_object().if_contains("formatStorage");
        // Only the JSON boolean true selects the HEARTH variant. A string "true" or the number 1
        // gives plain ResetToDefaults.
        if (format && format->is_bool() && format->as_bool()) return "ResetToDefaultsHEARTH";
    }
    return "ResetToDefaults";
}

std::vector<std::string> marw_ipc_args(std::string_view function) {
    json::object message;
    message["functionName"] = function;
    // Each flag and its value form one argument. For example, "ResetToDefaults" gives
    // -m={"functionName":"ResetToDefaults"}, and serialize escapes any quote in the name.
    return {"-T=marw_ctlserver", "-r=1", "-m=" + json::serialize(message)};
}

// ---------------------------------------------------------------------------------------------
// Actions

hearth::Result<void> test_port_free(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the probe socket out of any child started while it is open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return hearth::fail(hearth::Error::from_errno(errno));
    // Closer closes the socket on every return, success included, so the port is released before
    // set_ports writes the configuration.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int one = 1;
    // With SO_REUSEADDR, a port held only by connections lingering in TIME_WAIT still counts as
    // free.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return hearth::fail(hearth::Error::from_errno(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return hearth::fail(hearth::Error::from_errno(errno));
    // Listening as well tests the port the way a server would use it, not only the bind.
    if (::listen(fd, 128) != 0) return hearth::fail(hearth::Error::from_errno(errno));
    return {};
}

namespace {

asio::awaitable<void> get_ports(const std::shared_ptr<HubWsConnection>& conn, std::string id,
                                const DispatchSettings& settings) {
    HLOG_LIMITED(conn->message_log(), LineKind::Action, Level::Info, TARGET,
                 "Sending ports configuration...");
    // The port is read from the configuration file for the settings' kind each time; nothing is
    // cached.
    const std::uint16_t port = hearth::common::web_port_at(settings.config_file, settings.kind);
    json::object body;
    body["webPort"] = static_cast<std::uint64_t>(port);
    // Nobody to tell when the answer cannot go out.
    (void)co_await conn->respond(std::move(id), Payload::json(std::move(body)));
}

// channel_closed gets a fixed text; any other code gives its system message.
std::string channel_error_text(const boost::system::error_code& ec) {
    if (ec == asio::experimental::error::channel_closed) return "channel closed";
    return ec.message();
}

// Up to the write of the configuration nothing changes on the host: a request refused before
// it goes through the connection's limit.
asio::awaitable<void> set_ports(const Payload& body, const DispatchSettings& settings,
                                MessageLog& lines) {
    HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Setting ports configuration...");
    const auto port = parse_web_port(body);
    if (!port) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET,
                     "Invalid value received for webPort");
        co_return;
    }
    // The probe runs before anything is written, so a busy port leaves the configuration as it
    // was.
    if (!test_port_free(*port)) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET, "Port {} in use", *port);
        co_return;
    }
    // The configuration is written before the restart is signalled. If the write fails, no restart
    // is asked for.
    if (auto r = hearth::common::config_set_at(
            settings.config_file, hearth::common::ConfigKey::WebPort, std::to_string(*port));
        !r) {
        HLOG_ERROR(TARGET, "Failed to write webPort to config: {}", r.error().what());
        co_return;
    }
    // An empty lookup function and a null channel both end here, with the new port already written
    // to the configuration file and no restart signalled.
    const auto tx = settings.restart_tx ? settings.restart_tx() : nullptr;
    if (!tx) {
        HLOG_ERROR(TARGET, "Container restart channel not initialized");
        co_return;
    }
    // Capacity 1: waits here while an earlier request has not been taken by the main loop.
    auto [ec] =
        co_await tx->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    // A failed send, for example on a closed channel, is only logged.
    if (ec) HLOG_ERROR(TARGET, "Failed to signal container restart: {}", channel_error_text(ec));
}

// reboot or halt: no arguments, the exit status decides.
asio::awaitable<void> run_device_program(const std::string& program, std::string_view name) {
    // The program runs with no arguments until it exits, with its output captured.
    auto out = co_await hearth::common::run_command(hearth::common::Command(program));
    if (!out) {
        HLOG_ERROR(TARGET, "Failed to execute {}: {}", name, out.error().what());
        co_return;
    }
    if (!out->success()) {
        // A non-zero exit logs the program's standard error, escaped to one line.
        HLOG_ERROR(TARGET, "{} failed: {}", name, hearth::escape_outside(out->err));
        co_return;
    }
    HLOG_INFO(TARGET, "{} issued", name);
}

asio::awaitable<void> restart_device(const DispatchSettings& settings, MessageLog& lines) {
    // Only a VigilServer device runs reboot. Other kinds log one limited line and return.
    if (settings.kind != AppKind::VigilServer) {
        HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Restarting not implemented");
        co_return;
    }
    HLOG_INFO(TARGET, "Restarting device...");
    co_await run_device_program(settings.reboot_program, "reboot");
}

asio::awaitable<void> poweroff_device(const DispatchSettings& settings, MessageLog& lines) {
    if (settings.kind != AppKind::VigilServer) {
        HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Poweroff not implemented");
        co_return;
    }
    HLOG_INFO(TARGET, "Poweroff device...");
    co_await run_device_program(settings.halt_program, "halt");
}

asio::awaitable<void> reset_to_defaults(const Payload& body, const DispatchSettings& settings,
                                        MessageLog& lines) {
    // Only a vigil-server device is reset; elsewhere the request changes nothing.
    if (settings.kind != AppKind::VigilServer) {
        // Other kinds log both lines through the connection's limit and run nothing.
        HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Resetting device");
        HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Resetting not implemented");
        co_return;
    }
    HLOG_INFO(TARGET, "Resetting device");
    const std::string function = reset_function(body);
    HLOG_INFO(TARGET, "Performing command {}", function);
    hearth::common::Command cmd(settings.marw_ipc_program);
    cmd.args(marw_ipc_args(function));
    auto out = co_await hearth::common::run_command(cmd);
    if (!out) {
        HLOG_ERROR(TARGET, "Failed to execute {}: {}", function, out.error().what());
        co_return;
    }
    if (!out->success()) {
        // Both streams are escaped with their line feeds kept, so a multi-line failure stays
        // readable in the log.
        HLOG_ERROR(TARGET, "{} failed:\n stdout:\n{} stderr:\n{}", function,
                   hearth::escape_outside_multiline(out->out),
                   hearth::escape_outside_multiline(out->err));
        co_return;
    }
    HLOG_INFO(TARGET, "{} completed successfully", function);
}

asio::awaitable<void> has_legacy_net_action(const std::shared_ptr<HubWsConnection>& conn,
                                            std::string id, const DispatchSettings& settings) {
    // A question that changes nothing, and an updater that cannot be reached fails it at once.
    auto reply = co_await has_legacy_net_at(settings.updater_socket, settings.has_legacy_net_limit);
    // On failure no response is sent, so the supervisor gets no answer to this id.
    if (!reply) {
        HLOG_LIMITED(conn->message_log(), LineKind::Action, Level::Error, TARGET,
                     "Failed has_legacy_net: {}", reply.error().what());
        co_return;
    }
    json::object body;
    // The answer carries only the updater's value.
    body["hasLegacyNet"] = reply->value;
    // The updater's connection stays open until the supervisor has its answer.
    auto sent = co_await conn->respond(std::move(id), Payload::json(std::move(body)));
    if (!sent)
        HLOG_LIMITED(conn->message_log(), LineKind::Action, Level::Error, TARGET,
                     "Failed has_legacy_net: {}", sent.error().what());
}

asio::awaitable<void> legacy_net_backup_action(const std::shared_ptr<HubWsConnection>& conn,
                                               std::string id, const DispatchSettings& settings) {
    auto reply =
        co_await legacy_net_backup_at(settings.updater_socket, settings.legacy_net_backup_limit);
    // Failed before the updater had the whole command, so nothing was backed up; an updater
    // that cannot be reached fails it at once.
    if (!reply) {
        HLOG_LIMITED(conn->message_log(), LineKind::Action, Level::Error, TARGET,
                     "Failed legacy_net_backup: {}", reply.error().what());
        co_return;
    }
    // The answer carries the updater's value, and whether it could be sent is not checked.
    json::object body;
    body["backupCreated"] = reply->value;
    (void)co_await conn->respond(std::move(id), Payload::json(std::move(body)));
}

}  // namespace

DispatchSettings dispatch_settings(const hearth::common::AppPaths& paths) {
    // Fields not set here keep their defaults: the PATH program names, the time limits and
    // container_restart_tx.
    DispatchSettings s;
    s.kind = paths.kind;
    s.config_file = paths.config_file;
    s.updater_socket = paths.updater_socket;
    s.firmware_update = handle_firmware_update;
    s.export_support_data = handle_export_support_data;
    return s;
}

asio::awaitable<void> handle_hubws_message_with(Message message,
                                                std::shared_ptr<HubWsConnection> conn,
                                                const DispatchSettings& settings) {
    // The whole message on DEBUG; the lines below quote at most the start of it, and only as
    // many of them as the connection's limit lets through.
    HLOG_DEBUG(TARGET, "Received HubWs msg: {}", hearth::binme::debug_form(message));
    // The reference stays valid for the whole coroutine because conn, a shared_ptr taken by value,
    // keeps the connection alive.
    MessageLog& lines = conn->message_log();
    HeaderVerdict verdict = check_header(message);
    if (const auto* rejected = std::get_if<Rejected>(&verdict)) {
        // A rejected header is logged as Refused through the connection's limit, and no response
        // is sent.
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET, "{}", rejected->error);
        co_return;
    }
    // A skipped name ends the handling without any log line.
    if (std::holds_alternative<Skipped>(verdict)) co_return;
    Route route = std::move(std::get<Route>(verdict));

    HLOG_LIMITED(lines, LineKind::Received, Level::Info, TARGET, "Received: {} msg: {}",
                 route.operation, hearth::binme::quoted_form(message));
    const auto operation = find_operation(route.operation);
    if (!operation) {
        // A name that is not served is logged only on DEBUG, not through the limited lines, and
        // gets no response. An escaped or shortened name always ends here.
        HLOG_DEBUG(TARGET, "Supervisor msg {} not implemented", route.operation);
        co_return;
    }
    // Each action is awaited, so handling this message ends only when its action is done.
    switch (*operation) {
        case Operation::GetPorts:
            co_await get_ports(conn, std::move(route.id), settings);
            break;
        case Operation::SetPorts:
            co_await set_ports(message.body, settings, lines);
            break;
        case Operation::Restart:
            co_await restart_device(settings, lines);
            break;
        case Operation::Poweroff:
            co_await poweroff_device(settings, lines);
            break;
        case Operation::ResetToDefaults:
            co_await reset_to_defaults(message.body, settings, lines);
            break;
        case Operation::FirmwareUpdate:
            // An empty handler means nothing is done and no response is sent.
            if (settings.firmware_update)
                co_await settings.firmware_update(
                    conn, std::move(route.id), std::move(route.operation), std::move(message.body));
            break;
        case Operation::ExportSupportData:
            if (settings.export_support_data)
                co_await settings.export_support_data(conn, std::move(route.id),
                                                      std::move(message.body));
            break;
        case Operation::HasLegacyNet:
            co_await has_legacy_net_action(conn, std::move(route.id), settings);
            break;
        case Operation::LegacyNetBackup:
            co_await legacy_net_backup_action(conn, std::move(route.id), settings);
            break;
    }
}

asio::awaitable<void> handle_hubws_message(Message message, std::shared_ptr<HubWsConnection> conn) {
    // A function-local static is initialized once, on the first message, in a thread-safe way.
    // app_paths() is not read again by this function for the rest of the process.
    static const DispatchSettings settings = dispatch_settings(hearth::common::app_paths());
    co_await handle_hubws_message_with(std::move(message), std::move(conn), settings);
}

}  // namespace hearthd
