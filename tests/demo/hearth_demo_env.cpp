// Prepares the stub appliance exactly as the end-to-end tests do (service user, podman
// configuration, server.conf, stub image, supervisor servers, updater, discovery program,
// an HTTPS server on the web port), then waits for SIGINT or SIGTERM and removes it all.
//
//   hearth_demo_env READY_FILE   touches READY_FILE once everything is up
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e_appliance.hpp"
#include "support/https_test_server.hpp"

int main(int argc, char** argv) {
    namespace test = hearth::test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s READY_FILE\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (auto why = test::E2eInstallation::unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "demo environment: %s\n", why.c_str());
        return 1;
    }
    test::E2eAppliance appliance;
    std::fprintf(stderr, "demo environment: preparing the stub appliance...\n");
    if (auto failed = appliance.prepare(); !failed.empty()) {
        std::fprintf(stderr, "demo environment: %s\n", failed.c_str());
        return 1;
    }
    int status = 0;
    {
        test::HttpsTestServer web(appliance.ca().issue_server_cert(), test::E2E_WEB_PORT);
        web.on("/api/ping", {test::ScriptedReply::with(200, "pong")});
        web.on("/api/setup/rosterHandoffToken", {test::ScriptedReply::with(200, "ok")});
        std::ofstream(argv[1]) << "ready\n";
        std::fprintf(stderr,
                     "demo environment: ready (supervisor 127.0.0.1:%u, token and support on "
                     "127.0.0.1:%u, web 127.0.0.1:%u, updater %s)\n",
                     test::E2E_SUPERVISOR_PORT, test::E2E_HTTP_PORT, test::E2E_WEB_PORT,
                     appliance.installation().paths().updater_socket.c_str());
        int sig = 0;
        if (sigwait(&stop, &sig) != 0) status = 1;
        std::fprintf(stderr, "demo environment: removing the stub appliance...\n");
    }
    appliance.remove();
    std::error_code ec;
    std::filesystem::remove(argv[1], ec);
    std::fprintf(stderr, "demo environment: removed\n");
    return status;
}
