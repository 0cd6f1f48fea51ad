// The exportSupportData request: the host's diagnostics archive (and, on vigil-server, the
// camera archive) copied into a folder inside the container, then {"status": 202}.
// Log target: "hearthd".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "binme/binme.hpp"
#include "binme/hubws.hpp"
#include "common/app_paths.hpp"
#include "common/error.hpp"
#include "common/support/support.hpp"

namespace hearthd {

namespace asio = boost::asio;

// The `baseDir` string of the request body; absent when the body is not a JSON object with
// a string there.
std::optional<std::string> support_base_dir(const hearth::binme::Payload& body);

struct SupportExportSteps {
    hearth::common::AppKind kind = hearth::common::BUILD_APP_KIND;
    // Blocking archive writers; each gives the archive in its private folder, which podman
    // (as the service user, where it runs as one) can read and nothing more.
    std::function<hearth::Result<hearth::common::SupportFile>()> host_archive;
    std::function<hearth::Result<hearth::common::SupportFile>()> camera_archive;
    // Copies a host file into the container folder.
    std::function<asio::awaitable<hearth::Result<void>>(std::string source,
                                                        std::string destination)>
        copy_into_container;
};

// generate_host_support_file, camera_support_file and copy_into_container for this kind;
// the archives are shared with the service user's group when podman runs as that user.
SupportExportSteps support_export_steps(hearth::common::AppKind kind);

asio::awaitable<void> handle_export_support_data_with(
    std::shared_ptr<hearth::binme::HubWsConnection> conn, std::string id,
    hearth::binme::Payload body, SupportExportSteps steps);

// The action for this installation (app_paths()).
asio::awaitable<void> handle_export_support_data(
    std::shared_ptr<hearth::binme::HubWsConnection> conn, std::string id,
    hearth::binme::Payload body);

}  // namespace hearthd
