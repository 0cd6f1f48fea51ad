/*
 * Checks the path records that build_app_paths derives for each AppKind, and that app_paths hands
 * every caller one shared record. One test pins every field of the Hearthserver record literally.
 * Another walks all three kinds to show which fields follow the app name and which stay fixed. The
 * last has sixteen threads race on the first call to app_paths.
 */
#include "common/app_paths.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace hearth::common {
namespace {

using Strings = std::vector<std::string>;

TEST(AppPathsTest, KindDisplayIsTheAppName) {
    EXPECT_EQ(to_string(AppKind::Hearthserver), "hearthserver");
    EXPECT_EQ(to_string(AppKind::RosterSyncService), "roster-sync-service");
    EXPECT_EQ(to_string(AppKind::VigilServer), "vigil-server");
    // The numeric value is pinned as well, so reordering AppKind shows up here and not only in the
    // names.
    EXPECT_EQ(static_cast<int>(AppKind::VigilServer), 2);
}

// Every field of the record this build uses, spelled out: a typo in any derived path shows.
TEST(AppPathsTest, HearthserverRecordInFull) {
    // Each pair is (derived value, literal); xdg_config_home is expected to equal home_config_dir,
    // and the containers files nest under it.
    const AppPaths p = build_app_paths(AppKind::Hearthserver);
    const std::pair<std::string, std::string> fields[] = {
        {p.app_id_upper, "HEARTHSERVER"},
        {p.display_name, "Tessel OS Server"},
        {p.root_dir, "/"},
        {p.user, "hearthserver"},
        {p.group, "hearthserver"},
        {p.app_name, "hearthserver"},
        {p.home_dir, "/home/hearthserver"},
        {p.home_tmp_dir, "/home/hearthserver/tmp"},
        {p.home_config_dir, "/home/hearthserver/.config"},
        {p.home_local_dir, "/home/hearthserver/.local"},
        {p.data_dir, "/var/lib/hearthserver"},
        {p.bin_dir, "/var/lib/hearthserver/bin"},
        {p.logs_dir, "/var/lib/hearthserver/logs"},
        {p.firmware_dir, "/firmware"},
        {p.config_file, "/var/lib/hearthserver/server.conf"},
        {p.portmap_file, "/var/lib/hearthserver/portmap.json"},
        {p.mounts_file, "/var/lib/hearthserver/mounts.json"},
        {p.xdg_config_home, "/home/hearthserver/.config"},
        {p.xdg_data_home, "/home/hearthserver/.local/share"},
        {p.containers_config_dir, "/home/hearthserver/.config/containers"},
        {p.containers_conf, "/home/hearthserver/.config/containers/containers.conf"},
        {p.storage_conf, "/home/hearthserver/.config/containers/storage.conf"},
        {p.discovery_bin, "/var/lib/hearthserver/bin/discovery"},
        {p.pasta_bin, "/var/lib/hearthserver/bin/pasta"},
        {p.command_link, "/usr/local/bin/hearthserver"},
        {p.purge_link, "/usr/local/bin/hearthserver-purge"},
        {p.usr_bin_command, "/usr/bin/hearthserver"},
        {p.usr_bin_purge, "/usr/bin/hearthserver-purge"},
        {p.service_name, "hearthserver"},
        {p.service_unit_file, "/etc/systemd/system/hearthserver.service"},
        {p.service_bin, "/var/lib/hearthserver/bin/hearthserver-service"},
        {p.updater_name, "hearthserver-updater"},
        {p.updater_unit_file, "/etc/systemd/system/hearthserver-updater.service"},
        {p.updater_socket, "/run/hearthserver-updater.sock"},
        {p.updater_bin, "/var/lib/hearthserver/bin/updater-service"},
        {p.sysctl_file, "/etc/sysctl.d/99-hearthserver.conf"},
        {p.installer_file_name, "next-hearth-installer"},
    };
    // A failing pair prints both strings, which makes a typo in one path easy to spot.
    for (const auto& [actual, expected] : fields) EXPECT_EQ(actual, expected);
    // Compared element by element, so the order matters too: pasta comes first and the updater
    // binary last.
    EXPECT_EQ(p.installed_programs,
              (Strings{"/var/lib/hearthserver/bin/pasta", "/var/lib/hearthserver/bin/discovery",
                       "/usr/local/bin/hearthserver", "/usr/local/bin/hearthserver-purge",
                       "/var/lib/hearthserver/bin/hearthserver-service",
                       "/var/lib/hearthserver/bin/updater-service"}));
    // For this kind the temp dirs are the two system ones plus the tmp folder under the home
    // directory.
    EXPECT_EQ(p.temp_dirs, (Strings{"/tmp", "/var/tmp", "/home/hearthserver/tmp"}));
    EXPECT_EQ(p.stop_timeout_secs, 120u);
    EXPECT_FALSE(p.tmp_runtime);
    EXPECT_EQ(p.kind, AppKind::Hearthserver);
}

// Each case lists only what differs by kind; everything else is checked as a pattern built from
// the app name. For example, vigil-server expects its updater socket at
// /run/vigil-server-updater.sock.
TEST(AppPathsTest, WhatChangesWithTheKind) {
    struct Case {
        AppKind kind;
        const char* app;
        Strings temp_dirs;
        const char* installer;
    };
    // VigilServer is the odd one: /tmp is its only temp dir, and it uses a different installer
    // file name.
    const Case cases[] = {
        {AppKind::Hearthserver,
         "hearthserver",
         {"/tmp", "/var/tmp", "/home/hearthserver/tmp"},
         "next-hearth-installer"},
        {AppKind::RosterSyncService,
         "roster-sync-service",
         {"/tmp", "/var/tmp", "/home/roster-sync-service/tmp"},
         "next-hearth-installer"},
        {AppKind::VigilServer, "vigil-server", {"/tmp"}, "fwupdate.bin"},
    };
    for (const auto& c : cases) {
        // Tags any failure in this iteration with the app name, since all three kinds run the same
        // checks.
        SCOPED_TRACE(c.app);
        const AppPaths p = build_app_paths(c.kind);
        const std::string app = c.app;
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.app_name, app);
        EXPECT_EQ(p.service_name, app);
        // The user, group, id and display name never follow the kind; the home folder does.
        EXPECT_EQ(p.user, "hearthserver");
        EXPECT_EQ(p.group, "hearthserver");
        EXPECT_EQ(p.app_id_upper, "HEARTHSERVER");
        EXPECT_EQ(p.display_name, "Tessel OS Server");
        // For RosterSyncService this means a home of /home/roster-sync-service, while the user is
        // still named hearthserver.
        EXPECT_EQ(p.home_dir, "/home/" + app);
        EXPECT_EQ(p.data_dir, "/var/lib/" + app);
        EXPECT_EQ(p.logs_dir, "/var/lib/" + app + "/logs");
        EXPECT_EQ(p.config_file, "/var/lib/" + app + "/server.conf");
        EXPECT_EQ(p.containers_conf, "/home/" + app + "/.config/containers/containers.conf");
        EXPECT_EQ(p.updater_socket, "/run/" + app + "-updater.sock");
        // For hearthserver this gives /var/lib/hearthserver/bin/hearthserver-service, matching the
        // full record above.
        EXPECT_EQ(p.service_bin, "/var/lib/" + app + "/bin/" + app + "-service");
        EXPECT_EQ(p.purge_link, "/usr/local/bin/" + app + "-purge");
        EXPECT_EQ(p.firmware_dir, "/firmware");
        EXPECT_EQ(p.temp_dirs, c.temp_dirs);
        EXPECT_EQ(p.installer_file_name, c.installer);
        // Size and both ends are checked for every kind, which ties the first and last programs to
        // the pasta_bin and updater_bin fields.
        EXPECT_EQ(p.installed_programs.size(), 6u);
        EXPECT_EQ(p.installed_programs.front(), p.pasta_bin);
        EXPECT_EQ(p.installed_programs.back(), p.updater_bin);
    }
}

// All threads race to be first; each must see the one record, complete.
TEST(AppPathsTest, ConcurrentFirstAccessSharesOneRecord) {
    constexpr int kThreads = 16;
    // The latch releases the threads only once all sixteen have arrived, so their first calls to
    // app_paths overlap as closely as the scheduler allows.
    std::latch start(kThreads);
    std::vector<const AppPaths*> seen(kThreads, nullptr);
    std::vector<std::string> configs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const AppPaths& p = app_paths();
            // Each thread writes only its own slot, so the vectors need no lock; the joins below
            // make the writes visible to this thread.
            seen[i] = &p;
            // Copying a field inside the thread checks that the record was already complete when
            // that thread first saw it.
            configs[i] = p.config_file;
        });
    }
    for (auto& t : threads) t.join();
    // Built separately for comparison, from the same kind that app_paths is expected to serve.
    const AppPaths expected = build_app_paths(BUILD_APP_KIND);
    for (int i = 0; i < kThreads; ++i) {
        // The same address in every thread means one record was built, not one per racing caller.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(configs[i], expected.config_file);
    }
    // A later call still returns that same object, so the record outlives the race.
    EXPECT_EQ(&app_paths(), seen[0]);
    EXPECT_EQ(app_paths().kind, BUILD_APP_KIND);
    EXPECT_EQ(app_paths().temp_dirs, expected.temp_dirs);
}

}  // namespace
}  // namespace hearth::common
