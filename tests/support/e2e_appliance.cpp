/*
 * Builds the surroundings of an end-to-end run on top of an E2eInstallation. prepare() adds stub
 * programs, the CA certificate and a support README to the image files, prepares the installation,
 * puts a discovery stub in the host's bin folder, and then starts the test supervisor, the plain
 * HTTP server and the updater. It reports failure as a non-empty string rather than throwing,
 * wrapping any exception from starting the servers. remove() stops the servers and then removes
 * the installation.
 */
#include "support/e2e_appliance.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace hearth::test {

namespace fs = std::filesystem;

namespace {

// A gzip'd tar holding support/info.txt ("stub appliance support data\n").
const unsigned char SUPPORT_TAR_GZ[] = {
    0x1f, 0x8b, 0x08, 0x00, 0xce, 0x9e, 0x22, 0x6b, 0x02, 0xff, 0xed, 0xd2, 0x3b, 0x0e, 0xc2, 0x30,
    0x10, 0x84, 0xe1, 0xad, 0x39, 0x85, 0x4f, 0x00, 0xeb, 0xb0, 0x90, 0xf3, 0x98, 0x47, 0xa4, 0x48,
    0x28, 0xb1, 0xe2, 0xb5, 0xc4, 0xf1, 0x71, 0xa0, 0xa3, 0x07, 0x21, 0xf1, 0x7f, 0xcd, 0x48, 0x53,
    0x4d, 0x31, 0xa5, 0xe6, 0x3c, 0x2f, 0xbe, 0x1b, 0xa7, 0x61, 0xde, 0xfa, 0xdd, 0xe5, 0x03, 0xb4,
    0x39, 0x9a, 0x3d, 0xb3, 0x79, 0x4f, 0xd5, 0xbd, 0x49, 0xb4, 0x43, 0x67, 0x7d, 0xaf, 0xb6, 0xf6,
    0x31, 0x76, 0xd1, 0x24, 0xa8, 0x7c, 0x41, 0x2d, 0x9e, 0x96, 0x36, 0x45, 0xfe, 0x53, 0xf1, 0x7a,
    0x0a, 0x29, 0xe7, 0xdb, 0x98, 0xa6, 0xf3, 0x35, 0x94, 0xd7, 0x1d, 0xc2, 0x25, 0x79, 0xda, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x67, 0x3d,
    0x00, 0x8a, 0x34, 0x5f, 0x61, 0x00, 0x28, 0x00, 0x00};

}  // namespace

// The archive is held as a string so it can be served as an HTTP body; its size comes from sizeof
// because the bytes are not text and contain zeros.
const std::string E2E_SUPPORT_TAR_GZ(reinterpret_cast<const char*>(SUPPORT_TAR_GZ),
                                     sizeof SUPPORT_TAR_GZ);

// The last argument without a leading dash becomes the URL and the one after -o the output, while
// other flags are dropped; with no -o the output stays "-", and with no URL it exits with 2.
const char* const STUB_CURL = R"(#!/bin/sh
out=-
url=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) shift; out="$1" ;;
    -*) ;;
    *) url="$1" ;;
  esac
  shift
done
[ -n "$url" ] || { echo "curl: no URL" >&2; exit 2; }
exec wget -q -O "$out" "$url"
)";

// Hands all its arguments on to /bin/sh.
const char* const STUB_BASH = "#!/bin/sh\nexec /bin/sh \"$@\"\n";

// Ends within a second of the process that started it, so no test leaves it behind.
const char* const STUB_DISCOVERY = R"(#!/bin/sh
parent=$PPID
while kill -0 "$parent" 2>/dev/null; do sleep 1; done
)";

E2eAppliance::E2eAppliance() = default;

std::string E2eAppliance::prepare(InstallationOptions options) {
    // emplace does not overwrite, so a path the caller already put into image_files keeps the
    // caller's content.
    options.image_files.emplace("/bin/curl", ImageFile{STUB_CURL, 0755});
    options.image_files.emplace("/bin/bash", ImageFile{STUB_BASH, 0755});
    options.image_files.emplace(E2E_CORE_CERT_PATH, ImageFile{ca_.cert_pem(), 0644});
    options.image_files.emplace("/data/support/README", ImageFile{"support exports land here\n"});
    // The installation comes first, and its failure is returned before any server starts.
    if (auto failed = installation_.prepare(options); !failed.empty()) return failed;

    const auto& paths = installation_.paths();
    fs::create_directories(paths.bin_dir);
    // Written to the host's bin folder, not into the image, and made executable.
    write_file(paths.discovery_bin, STUB_DISCOVERY);
    ::chmod(paths.discovery_bin.c_str(), 0755);

    try {
        // The supervisor's certificate is issued by the same CA whose certificate went into the
        // image, so a client trusting that certificate accepts the server.
        supervisor_ = std::make_unique<TestSupervisor>(ca_.issue_server_cert());
        supervisor_->start(E2E_SUPERVISOR_PORT);
        http_ = std::make_unique<HttpTestServer>(
            std::map<std::string, HttpReply>{
                {"/api/supervisor/token", HttpReply{200, std::string(E2E_SUPERVISOR_TOKEN) + "\n"}},
                {"/api/support/generate", HttpReply{200, E2E_SUPPORT_TAR_GZ, "application/gzip"}}},
            E2E_HTTP_PORT);
        updater_ = std::make_unique<TestUpdater>(paths.updater_socket,
                                                 TestUpdater::Behaviour{"true\n", {}, false});
    } catch (const std::exception& e) {
        return std::string("starting the test servers: ") + e.what();
    }
    return {};
}

void E2eAppliance::remove() {
    // The servers stop before the installation is removed.
    supervisor_.reset();
    http_.reset();
    updater_.reset();
    installation_.remove();
}

}  // namespace hearth::test
