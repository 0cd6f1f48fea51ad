/*
 * Handles the exportSupportData request. It reads baseDir from the body, then makes the host
 * archive (and, on VigilServer, the camera archive) through the SupportExportSteps callbacks.
 * deliver copies each archive into the container and removes the host copy. Finally the handler
 * answers {"status": 202} if the connection is still up. The steps can be swapped, so
 * handle_export_support_data_with runs without real archives or podman, while
 * handle_export_support_data picks the production steps for the installed app kind.
 */
#include "hearthd/support_export.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "common/log.hpp"
#include "common/podman_command.hpp"
#include "common/runtime.hpp"
#include "common/support/host_support_file.hpp"
#include "common/support/support.hpp"

namespace hearthd {

namespace {

namespace json = boost::json;
using hearth::binme::HubWsConnection;
using hearth::binme::LineKind;
using hearth::binme::Payload;
using hearth::log::Level;

constexpr std::string_view TARGET = "hearthd";

// Copies one archive into the container and removes it from the host once it is there. Its
// private folder goes in any case when `file` does: an archive whose copy failed is named by
// no message, and a supervisor repeating a failing request must not fill /tmp.
asio::awaitable<void> deliver(const SupportExportSteps& steps, hearth::common::SupportFile file,
                              const std::string& base_dir, std::string_view copy_error) {
    // file is owned by deliver, so its folder goes on every return path below.
    const std::filesystem::path& archive = file.path;
    auto copied = co_await steps.copy_into_container(archive.string(), base_dir);
    if (!copied) {
        // copy_error is a format string whose single {} takes the copy error's text.
        HLOG_ERROR(TARGET, "{}", fmt::format(fmt::runtime(copy_error), copied.error().what()));
        co_return;
    }
    // Reached only after a successful copy; an unlink failure is logged and the export goes on.
    if (::unlink(archive.c_str()) != 0) {
        HLOG_ERROR(TARGET, "Failed to remove {} after copying it into container: {}",
                   archive.string(), hearth::Error::from_errno(errno).what());
    }
}

}  // namespace

std::optional<std::string> support_base_dir(const Payload& body) {
    const json::value* v = body.as_json();
    // Any body that is not a JSON object yields nullopt, as does a baseDir that is absent or not a
    // string.
    if (!v || !v->is_object()) return std::nullopt;
    const json::value* dir = v->as_object().if_contains("baseDir");
    if (!dir || !dir->is_string()) return std::nullopt;
    // Built from data and size, so the text is copied whole, including any embedded NUL bytes.
    return std::string(dir->as_string().data(), dir->as_string().size());
}

SupportExportSteps support_export_steps(hearth::common::AppKind kind) {
    SupportExportSteps steps;
    steps.kind = kind;
    steps.host_archive = [] {
        // Each writer shares its archive with the group that podman_service_group gives.
        return hearth::common::generate_host_support_file(hearth::common::podman_service_group());
    };
    steps.camera_archive = [] {
        return hearth::common::camera_support_file(hearth::common::podman_service_group());
    };
    // Uses the common copier directly, with the source first and the container folder second.
    steps.copy_into_container = hearth::common::copy_into_container;
    return steps;
}

asio::awaitable<void> handle_export_support_data_with(std::shared_ptr<HubWsConnection> conn,
                                                      std::string id, Payload body,
                                                      SupportExportSteps steps) {
    // Up to the host archive nothing changes on the host: these lines go through the
    // connection's limit.
    hearth::binme::MessageLog& lines = conn->message_log();
    // Only the lines before any host work go through HLOG_LIMITED; everything after uses plain
    // HLOG_* calls.
    HLOG_LIMITED(lines, LineKind::Action, Level::Info, TARGET, "Starting support file generation");
    const auto base_dir = support_base_dir(body);
    // A refused request gets no response at all, not even the 202.
    if (!base_dir) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET,
                     "HubWs exportSupportData body missing baseDir, skipping msg");
        co_return;
    }
    // Checked before any archive is written, so an overlong path costs nothing on the host.
    if (base_dir->size() > hearth::common::PATH_MAX_BYTES) {
        HLOG_LIMITED(lines, LineKind::Refused, Level::Error, TARGET,
                     "HubWs exportSupportData baseDir of {} bytes is too long, skipping msg",
                     base_dir->size());
        co_return;
    }

    // Each step goes on whatever became of the one before; the supervisor only ever learns
    // that the export is over.
    if (auto host = steps.host_archive(); !host) {
        // A failed host archive is only logged; the camera step and the answer still follow.
        HLOG_ERROR(TARGET, "Failed to generate host support file: {}", host.error().what());
    } else {
        co_await deliver(steps, std::move(*host), *base_dir,
                         "Failed to copy host support data into container: {}");
    }

    // Only VigilServer installations also export the camera archive.
    if (steps.kind == hearth::common::AppKind::VigilServer) {
        HLOG_INFO(TARGET, "Collecting camera system support info...");
        if (auto camera = steps.camera_archive(); !camera) {
            HLOG_ERROR(TARGET, "Failed to generate camera support file: {}", camera.error().what());
        } else {
            co_await deliver(steps, std::move(*camera), *base_dir,
                             "Failed to copy camera support data into container: {}");
        }
    }

    // The archives have already been delivered by now; a dropped connection costs only the answer.
    if (!conn->connected()) {
        HLOG_ERROR(TARGET, "Unable to send support file response, not connected");
        co_return;
    }
    HLOG_INFO(TARGET, "Sending support file response...");
    json::object answer;
    // The status is 202 whatever became of the archives, and the outcome of respond is discarded.
    answer["status"] = std::uint64_t{202};
    (void)co_await conn->respond(std::move(id), Payload::json(std::move(answer)));
}

asio::awaitable<void> handle_export_support_data(std::shared_ptr<HubWsConnection> conn,
                                                 std::string id, Payload body) {
    co_await handle_export_support_data_with(
        std::move(conn), std::move(id), std::move(body),
        support_export_steps(hearth::common::app_paths().kind));
}

}  // namespace hearthd
