// config_set's replacement of the file: failures, ownership, links and concurrent writers.
#include "common/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include "common/log.hpp"
#include "support/test_env.hpp"

namespace hearth::common {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kOld = "CONTAINER_IMAGE_NAME=img\nHEARTH_UUID=u-1\nNETWORK_MODE=host\n";
// The folder after a write: the file and the writers' lock beside it, nothing else.
const std::vector<std::string> kWritten = {".server.conf.lock", "server.conf"};

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process (it may change limits or drop privileges there) and
// returns its exit code.
template <class F>
int in_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A write that fails half-way (the file size limit stops it) leaves the old file as it was
// and no half-written file beside it.
TEST(ConfigReplaceTest, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    const int code = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        auto r = config_set_at(path, ConfigKey::ContainerArgHash, std::string(64, 'a'));
        if (r) return 11;
        if (r.error().chain() != std::vector<std::string>{"config set, error writing file",
                                                          "File too large (os error 27)"})
            return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
}

// A folder the writer may not create files in: the set fails before touching anything.
TEST(ConfigReplaceTest, FailedCreateKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    ::chmod(path.c_str(), 0644);
    ::chmod(dir.path().c_str(), 0755);
    const int code = in_child([&] {
        // Root passes every permission check, so drop to an ordinary user first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        if (::geteuid() != 0) ::chmod(dir.path().c_str(), 0555);
        auto r = config_set_at(path, ConfigKey::WebPort, "1");
        if (r) return 11;
        if (r.error().chain() != std::vector<std::string>{"config set, error creating file",
                                                          "Permission denied (os error 13)"})
            return 12;
        return 0;
    });
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"server.conf"});
}

TEST(ConfigReplaceTest, KeepsModeAndOwnerOfTheOldFile) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }

    ASSERT_TRUE(config_set_at(path, ConfigKey::WebPort, "9443"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(read_file(path), kOld + "WEB_PORT=9443\n");
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
}

TEST(ConfigReplaceTest, NewFileTakesTheUmask) {
    for (const auto& [mask, mode] : {std::pair{022u, 0644u}, std::pair{077u, 0600u}}) {
        TempDir dir;
        const std::string path = dir / "server.conf";
        const mode_t old_mask = ::umask(mask);
        auto r = config_set_at(path, ConfigKey::WebPort, "1");
        ::umask(old_mask);
        ASSERT_TRUE(r);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// The installer may have made the file a link; the link stays and its target changes.
TEST(ConfigReplaceTest, ALinkStaysALink) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real" / "server.conf", kOld);
    std::filesystem::create_symlink(dir / "real" / "server.conf", dir / "server.conf");
    ASSERT_TRUE(config_set_at(dir / "server.conf", ConfigKey::NetworkMode, "pasta"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "server.conf"));
    EXPECT_EQ(read_file(dir / "real" / "server.conf"),
              "CONTAINER_IMAGE_NAME=img\nHEARTH_UUID=u-1\nNETWORK_MODE=pasta\n");
    EXPECT_EQ(folder_entries(dir / "real"), std::vector<std::string>{"server.conf"});
}

// Writers of different keys at once lose no change, and a reader during the rewrites
// always sees a whole file.
TEST(ConfigReplaceTest, ConcurrentSetsLoseNothing) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, "# installer\nHEARTH_UUID=u-1\n");
    const ConfigKey keys[] = {
        ConfigKey::ContainerVersion, ConfigKey::AppVersion, ConfigKey::ContainerImageName,
        ConfigKey::ContainerArgHash, ConfigKey::WebPort,    ConfigKey::NetworkMode};
    constexpr int kRounds = 30;
    std::latch start(std::size(keys) + 1);
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> torn_reads{0};

    std::thread reader([&] {
        start.arrive_and_wait();
        while (writing) {
            auto r = config_get_at(path, ConfigKey::HearthUuid);
            if (!r || *r != std::optional<std::string>("u-1")) ++torn_reads;
        }
    });
    std::vector<std::thread> writers;
    for (ConfigKey key : keys) {
        writers.emplace_back([&, key] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i)
                if (!config_set_at(path, key, fmt::format("{}-{}", to_string(key), i))) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn_reads, 0);
    for (ConfigKey key : keys) {
        auto r = config_get_at(path, key);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fmt::format("{}-{}", to_string(key), kRounds - 1)) << to_string(key);
    }
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("# installer\nHEARTH_UUID=u-1\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + std::ssize(keys));
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
}

// Writers killed at any moment leave at most their temporaries behind, never a partial file;
// the next write removes them.
TEST(ConfigReplaceTest, TemporariesOfKilledWritersGoWithTheNextWrite) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0;; ++i)
                (void)config_set_at(path, ConfigKey::ContainerArgHash, std::string(4000 + i, 'h'));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 250 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto hash = config_get_at(path, ConfigKey::ContainerArgHash);
        ASSERT_TRUE(hash) << "round " << round;
        EXPECT_TRUE(!*hash || (*hash)->size() >= 4000) << "a partial file in round " << round;
    }
    ASSERT_TRUE(config_set_at(path, ConfigKey::WebPort, "9443"));
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
    EXPECT_TRUE(read_file(path).starts_with(kOld));
}

// Only our own temporary names go, and a link planted under such a name is removed itself:
// what it points to stays untouched.
TEST(ConfigReplaceTest, StaleTemporariesAreRemovedWithoutFollowingLinks) {
    TempDir dir;
    TempDir outside;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    write_file(dir / ".server.conf.tmp-4242-0", "CONTAINER_IMAGE_NAME=ha");
    write_file(outside / "precious", "keep me");
    std::filesystem::create_symlink(outside / "precious", dir / ".server.conf.tmp-77-3");
    std::filesystem::create_symlink(outside / "absent", dir / ".server.conf.tmp-78-0");
    std::filesystem::create_directory(outside / "folder");
    write_file(outside / "folder" / "inside", "keep me too");
    std::filesystem::create_symlink(outside / "folder", dir / ".server.conf.tmp-79-1");
    // Not ours, or not removable with unlink: left alone.
    write_file(dir / ".server.conf.tmp-1-x", "");
    write_file(dir / "server.conf.tmp-1-1", "");
    write_file(dir / ".other.conf.tmp-1-1", "");
    std::filesystem::create_directory(dir / ".server.conf.tmp-5-5");

    ASSERT_TRUE(config_set_at(path, ConfigKey::WebPort, "9443"));
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{".other.conf.tmp-1-1", ".server.conf.lock",
                                        ".server.conf.tmp-1-x", ".server.conf.tmp-5-5",
                                        "server.conf", "server.conf.tmp-1-1"}));
    EXPECT_EQ(read_file(outside / "precious"), "keep me");
    EXPECT_EQ(read_file(outside / "folder" / "inside"), "keep me too");
    EXPECT_EQ(read_file(path), kOld + "WEB_PORT=9443\n");
}

// Once the new file has replaced the old one, a failed sync of the folder cannot undo that:
// the write succeeded, with a warning.
TEST(ConfigReplaceTest, FailedFolderSyncAfterTheRenameIsAWarning) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    log::CaptureForTest capture;
    auto r = config_set_at(path, ConfigKey::WebPort, "9443", [](int) {
        errno = EIO;
        return -1;
    });
    ASSERT_TRUE(r) << full_report(r.error());
    EXPECT_EQ(read_file(path), kOld + "WEB_PORT=9443\n");
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
    std::vector<std::string> warnings;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Warn && e.target == "hearth_app::common::config")
            warnings.push_back(e.message);
    EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                            "Failed to sync folder {} after writing server.conf: Input/output "
                            "error (os error 5)",
                            dir.path().string())});
}

// The writers' lock is a file of the writer's own beside the config file that no other user
// may open (mode 0600 whatever the umask lets through); it is made once and used again.
TEST(ConfigLockTest, IsAPrivateFileKeptForTheNextWriter) {
    TempDir dir;
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    const mode_t old_mask = ::umask(0);
    auto r = config_set_at(path, ConfigKey::WebPort, "1");
    ::umask(old_mask);
    ASSERT_TRUE(r) << full_report(r.error());
    struct stat first {};
    ASSERT_EQ(::lstat((dir / ".server.conf.lock").c_str(), &first), 0);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    EXPECT_EQ(first.st_uid, ::geteuid());

    ASSERT_TRUE(config_set_at(path, ConfigKey::WebPort, "2"));
    struct stat again {};
    ASSERT_EQ(::lstat((dir / ".server.conf.lock").c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(read_file(path), kOld + "WEB_PORT=2\n");
    EXPECT_EQ(folder_entries(dir.path()), kWritten);
}

// Another user may open the folder and the config file (0755 and 0644, as installed) and
// hold locks on them, and on anything else there they can open: a writer goes on regardless.
TEST(ConfigLockTest, LocksOfAnotherUserStallNoWriter) {
    TempDir dir;
    TempDir shared;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string path = dir / "server.conf";
    write_file(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The lock exists from an earlier write, as it does on an installed system.
    ASSERT_TRUE(config_set_at(path, ConfigKey::WebPort, "1"));

    const std::string holder_program = test::fake_program("lock_holder");
    const std::string report = shared / "held";
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::execl(holder_program.c_str(), holder_program.c_str(), "65534", "65534",
                dir.path().c_str(), report.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string held = std::filesystem::exists(report) ? read_file(report) : "";

    // In a child, so a writer that waits for the other user's lock fails instead of hanging.
    const int code = in_child([&] {
        ::alarm(10);
        return config_set_at(path, ConfigKey::WebPort, "2") ? 0 : 1;
    });
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    EXPECT_EQ(held, dir.path().string() + "\n" + path + "\n") << "what the other user holds";
    EXPECT_EQ(code, 0) << (code == 128 + SIGALRM ? "the writer waited for the other user" : "");
    EXPECT_EQ(read_file(path), kOld + "WEB_PORT=2\n");
}

// Whatever else stands at the lock's name is neither followed nor locked: the set fails and
// says why, and the config file and whatever the name leads to stay as they were.
TEST(ConfigLockTest, AnythingButAPrivateFileAtTheLocksNameFailsTheSet) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
        std::string why;
    };
    const auto victim = [](const fs::path& outside) {
        write_file(outside / "victim", "keep me");
        ::chmod((outside / "victim").c_str(), 0600);
        return outside / "victim";
    };
    const Case cases[] = {
        {"a link to a file",
         [&](const fs::path& lock, const fs::path& outside) {
             fs::create_symlink(victim(outside), lock);
         },
         "a symbolic link stands at its name"},
        {"a dangling link",
         [](const fs::path& lock, const fs::path& outside) {
             fs::create_symlink(outside / "absent", lock);
         },
         "a symbolic link stands at its name"},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
         "not a regular file"},
        {"a fifo",
         [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "not a regular file"},
        {"another user's file",
         [](const fs::path& lock, const fs::path&) {
             write_file(lock, "");
             ::chmod(lock.c_str(), 0600);
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         fmt::format("owned by uid 65534, not by uid {}", ::geteuid())},
        {"a file others may open",
         [](const fs::path& lock, const fs::path&) {
             write_file(lock, "");
             ::chmod(lock.c_str(), 0644);
         },
         "mode 0644 lets other users open it"},
        {"a second name of another file",
         [&](const fs::path& lock, const fs::path& outside) {
             fs::create_hard_link(victim(outside), lock);
         },
         "2 names lead to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir outside;
        const std::string path = dir / "server.conf";
        write_file(path, kOld);
        const fs::path lock = dir / ".server.conf.lock";
        c.plant(lock, outside.path());

        auto r = config_set_at(path, ConfigKey::WebPort, "9443");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                         "config set, error creating file",
                                         fmt::format("lock file {}: {}", lock.string(), c.why)}));
        EXPECT_EQ(read_file(path), kOld);
        EXPECT_EQ(folder_entries(dir.path()),
                  (std::vector<std::string>{".server.conf.lock", "server.conf"}));
        if (fs::exists(outside / "victim")) {
            EXPECT_EQ(read_file(outside / "victim"), "keep me");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "absent")));
    }
}

}  // namespace
}  // namespace hearth::common
