// What an installer leaves on a host, made for end-to-end tests against real rootless
// podman: the service user with subordinate ids and a runtime folder, its podman
// configuration, the data folder with server.conf and portmap.json, and a stub appliance
// image imported from busybox. `remove()` (also run by the destructor) takes away everything
// it made: container, volumes, image, files and folders, and the user when it created it.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "support/test_env.hpp"

namespace hearth::test {

inline constexpr const char* E2E_IMAGE = "localhost/hearth-e2e-stub:latest";

// A file of the stub image: its content and mode.
struct ImageFile {
    std::string content;
    unsigned mode = 0644;
};

struct InstallationOptions {
    std::string hearth_uuid = "e2e-uuid-1";
    std::string network_mode = "native";
    std::string portmap = "{}";
    std::string extra_config;  // further server.conf lines
    // Files of the image beyond busybox, its applet links and the stub systemctl; keyed by
    // absolute path inside the image.
    std::map<std::string, ImageFile> image_files;
};

class E2eInstallation {
  public:
    E2eInstallation() = default;
    ~E2eInstallation() { remove(); }
    E2eInstallation(const E2eInstallation&) = delete;
    E2eInstallation& operator=(const E2eInstallation&) = delete;

    // Why the host cannot take the test (not root, no podman or busybox, an installation
    // already there); empty when it can.
    static std::string unavailable_reason();

    // Prepares the host; an empty string on success, else what failed.
    std::string prepare(const InstallationOptions& options = {});
    void remove();

    // podman as the service user (through the podman command builder), bounded at 60 s.
    common::Output podman(std::vector<std::string> args);
    // A field of the container's inspect output ("{{.Id}}"), trimmed.
    std::string container_field(const std::string& format);

    const common::AppPaths& paths() const { return paths_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::filesystem::path& work() const { return work_.path(); }

  private:
    std::string build_image(const InstallationOptions& options);
    void write_containers_conf();

    const common::AppPaths& paths_ = common::app_paths();
    boost::asio::io_context io_;
    TempDir work_;
    bool prepared_ = false;
    bool created_user_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<std::string> added_subids_;
    std::vector<std::string> new_runtime_dirs_;
    std::optional<std::string> conf_backup_;
};

// The stub's systemctl: the system is running and every unit is active.
extern const char* const STUB_SYSTEMCTL;

}  // namespace hearth::test
