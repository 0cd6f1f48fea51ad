// Trees that the container or the service user wrote, of any shape and still changing while
// they are read: the archive walk, the reading of a file, the removal and the keeping of a
// private folder all end with bounded descriptors and memory.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "commands/support.hpp"
#include "common/support/private_dir.hpp"
#include "common/support/support.hpp"
#include "support/generated_tree.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace hearth::test {
namespace {

namespace fs = std::filesystem;
using common::CONTAINER_ZIP_CAPS;
using common::ZipCaps;
using common::ZipLinks;
using common::ZipOptions;

constexpr uid_t NOBODY = 65534;
const auto WHEN = std::chrono::system_clock::time_point(std::chrono::seconds(1740837724));

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Lowers the soft limit on open descriptors to `spare` above what is open now, so a walk
// that holds one descriptor per level fails within a few dozen levels.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t spare) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = open_descriptors() + spare;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit old_{};
};

// Removes a test tree of any depth (the standard library's removal holds one descriptor per
// level and gives up on deep ones).
void remove_test_tree(const fs::path& path) {
    const common::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(parent);
    ASSERT_TRUE(common::remove_tree_at(parent.get(), path.filename()));
}

void make_tree(const fs::path& dir, const GeneratedTree& tree) {
    fs::create_directories(dir);
    ASSERT_EQ(make_generated_tree(dir, tree), "");
}

// ---- the archive of a container's tree ----

struct CapsCase {
    const char* name;
    GeneratedTree tree;  // in var_log/
    std::string note_line;
    std::uint64_t entries;  // the note included
};

TEST(ContainerTree, AnyShapeEndsInAnArchiveWithinTheCaps) {
    const std::string deep_first = "var_log/" + [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "d/";
        return s;
    }();
    const CapsCase cases[] = {
        {"20,000 levels",
         {.depth = 20000},
         "- 1 folders more than 64 levels down: kept empty; the first: " + deep_first,
         66},
        {"66,000 files",
         {.files = 66000},
         "and everything after it: the archive holds at most 65535 entries\n",
         65535},
        {"3 KiB paths",
         {.depth = 12, .files = 8000, .name_length = 250},
         "and everything after it: the archive holds at most 16777216 bytes of entry names\n",
         0},
        {"names past 4096 bytes",
         {.depth = 20, .files = 1, .name_length = 250},
         "- 1 names longer than 4096 bytes: left out with everything in them; the first: "
         "var_log/",
         18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        make_tree(tmp / "src" / "var_log", c.tree);
        ZipOptions options{WHEN};
        options.links = ZipLinks::Skip;
        options.caps = CONTAINER_ZIP_CAPS;
        hearth::Result<common::ZipSummary> zipped = fail("not run");
        {
            const DescriptorLimit limit(100);
            zipped = common::zip_directory(tmp / "src", tmp / "out.zip", options);
        }
        ASSERT_TRUE(zipped) << full_report(zipped.error());
        remove_test_tree(tmp / "src");

        const ZipListing zip =
            read_zip(tmp / "out.zip", false, std::string(common::ZIP_LEFT_OUT_NAME));
        EXPECT_FALSE(zip.zip64_end);
        if (c.entries != 0) {
            EXPECT_EQ(zip.entries.size(), c.entries);
        }
        EXPECT_EQ(zipped->entries, zip.entries.size());
        EXPECT_LE(zip.entries.size(), CONTAINER_ZIP_CAPS.entries);
        std::uint64_t name_bytes = 0;
        for (const auto& e : zip.entries) {
            name_bytes += e.name.size();
            EXPECT_LE(e.name.size(), CONTAINER_ZIP_CAPS.name_length);
        }
        EXPECT_LE(name_bytes, CONTAINER_ZIP_CAPS.name_bytes);
        ASSERT_FALSE(zip.entries.empty());
        EXPECT_EQ(zip.entries.back().name, common::ZIP_LEFT_OUT_NAME);
        EXPECT_NE(zip.entries.back().content.find(c.note_line), std::string::npos)
            << zip.entries.back().content;
    }
}

TEST(ContainerTree, FilesPastTheirCapOrTheCapInAllAreCutAndNoted) {
    TempDir tmp;
    fs::create_directories(tmp / "src" / "var_log");
    std::mt19937 gen(3);
    std::string data(40000, '\0');
    for (auto& ch : data) ch = static_cast<char>(gen());
    // Listing order is the file system's: one folder per file fixes which comes first.
    const char* const dirs[] = {"a", "b", "c"};
    for (const char* d : dirs) {
        fs::create_directory(tmp / "src" / "var_log" / d);
        write_file(tmp / "src" / "var_log" / d / "x.log", data);
    }
    ZipOptions options{WHEN};
    options.links = ZipLinks::Skip;
    options.caps = ZipCaps{.file_bytes = 30000, .content_bytes = 70000};
    // Walk order decides which file the total cuts; learn it from the archive.
    auto zipped = common::zip_directory(tmp / "src", tmp / "out.zip", options);
    ASSERT_TRUE(zipped) << full_report(zipped.error());
    const ZipListing zip = read_zip(tmp / "out.zip");
    std::vector<const ZipEntry*> files;
    for (const auto& e : zip.entries)
        if (e.name.ends_with("x.log")) files.push_back(&e);
    // 30000 + 30000, then the 10000 left of the total; nothing more.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]->content, data.substr(0, 30000));
    EXPECT_EQ(files[1]->content, data.substr(0, 30000));
    EXPECT_EQ(files[2]->content, data.substr(0, 10000));
    const std::string& note = zip.entries.back().content;
    EXPECT_NE(note.find("- 3 files longer than 30000 bytes: cut there; the first: " +
                        files[0]->name + "\n"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("- 1 files past 70000 bytes of file content in all: cut or left out; "
                        "the first: " +
                        files[2]->name + "\n"),
              std::string::npos)
        << note;
}

// A process of the service user's kind (uid 65534) that got a descriptor of a folder it owns
// before the walk, and afterwards tries to add to it.
TEST(ContainerTree, FolderHeldOpenByItsOwnerTakesNothingAfterTheWalk) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
    TempDir tmp;
    const fs::path held = tmp / "src" / "var_log" / "sub";
    fs::create_directories(held);
    ASSERT_EQ(::chown((tmp / "src" / "var_log").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(held.c_str(), NOBODY, NOBODY), 0);
    write_file(held / "app.log", "line\n");

    int go[2], result[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(result), 0);
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(2);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(3);
        const int dir_rc = ::mkdirat(held_fd, "late", 0777) == 0 ? 0 : errno;
        const int fd = ::openat(held_fd, "late.log", O_WRONLY | O_CREAT | O_EXCL, 0666);
        const int file_rc = fd >= 0 ? 0 : errno;
        const int codes[2] = {dir_rc, file_rc};
        (void)!::write(result[1], codes, sizeof codes);
        ::_exit(0);
    }
    ::close(held_fd);

    ZipOptions options{WHEN};
    options.links = ZipLinks::Skip;
    options.caps = CONTAINER_ZIP_CAPS;
    const auto zipped = common::zip_directory(tmp / "src", tmp / "out.zip", options);
    (void)!::write(go[1], "x", 1);
    int codes[2] = {-1, -1};
    ASSERT_EQ(::read(result[0], codes, sizeof codes), static_cast<ssize_t>(sizeof codes));
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {go[0], go[1], result[0], result[1]}) ::close(fd);
    ASSERT_TRUE(zipped) << full_report(zipped.error());

    EXPECT_EQ(codes[0], EACCES) << "made a folder after the walk";
    EXPECT_EQ(codes[1], EACCES) << "made a file after the walk";
    for (const fs::path& dir : {tmp / "src" / "var_log", held}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_gid, 0u) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    EXPECT_EQ(read_zip(tmp / "out.zip").find("var_log/sub/app.log")->content, "line\n");
}

// ---- a file that grows while it is read ----

// Grows `path` (sparse, in steps of 16 MiB up to 4 GiB) from the moment another descriptor of
// this process has begun to read it, until stopped: whoever holds the file open for writing can
// do so without end. By then the reader has had the file open for a while, so what it takes
// must end at the size the file had before the growth began.
class Grower {
  public:
    explicit Grower(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Grower() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Grower(const Grower&) = delete;
    Grower& operator=(const Grower&) = delete;

  private:
    // Whether another descriptor of this process has read part of the file.
    bool read_elsewhere() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
            const std::string fd = e.path().filename().string();
            if (fd == std::to_string(fd_)) continue;
            std::error_code link_ec;
            if (fs::read_symlink(e.path(), link_ec) != path_) continue;
            std::ifstream info("/proc/self/fdinfo/" + fd);
            std::string key;
            long long pos = 0;
            if (info >> key >> pos && key == "pos:" && pos > 0) return true;
        }
        return false;
    }
    void run() {
        while (!stop_ && !read_elsewhere()) std::this_thread::yield();
        for (off_t size = ::lseek(fd_, 0, SEEK_END); !stop_ && size < (off_t{1} << 32);) {
            size += 16 << 20;
            if (::ftruncate(fd_, size) != 0) return;
        }
    }

    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ContainerTree, FileGrowingWhileReadEndsAtTheSizeItHadWhenOpened) {
    const std::string start(4 << 20, 'a');
    struct Case {
        const char* name;
        // Reads `file` (in `dir`) into an archive and returns that archive.
        std::function<fs::path(const fs::path& dir, const fs::path& file)> read;
        const char* entry;
    } cases[] = {
        {"fallback walk",
         [](const fs::path& dir, const fs::path&) {
             ZipOptions options{WHEN};
             options.links = ZipLinks::Skip;
             options.caps = CONTAINER_ZIP_CAPS;
             auto r = common::zip_directory(dir / "src", dir / "out.zip", options);
             EXPECT_TRUE(r) << full_report(r.error());
             return dir / "out.zip";
         },
         "var_log/app.log"},
        {"final archive",
         [](const fs::path& dir, const fs::path& file) {
             auto r = commands::create_support_archive_in(
                 {{file, CONTAINER_ZIP_CAPS.content_bytes}}, dir, WHEN);
             EXPECT_TRUE(r) << full_report(r.error());
             return r ? *r : fs::path();
         },
         "app.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "src" / "var_log");
        const fs::path file = tmp / "src" / "var_log" / "app.log";
        write_file(file, start);
        fs::path archive;
        {
            const Grower grower(file);
            archive = c.read(tmp.path(), file);
        }
        ASSERT_FALSE(archive.empty());
        const ZipListing zip = read_zip(archive, false);
        const auto* entry = zip.find(c.entry);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->size, start.size());
        fs::remove(file);
    }
}

// ---- removal ----

TEST(ContainerTree, RemovalOfAnyShapeEndsWithFewDescriptors) {
    const struct {
        const char* name;
        GeneratedTree tree;
    } cases[] = {
        {"20,000 levels", {.depth = 20000}},
        {"2,000 levels with files in each", {.depth = 2000, .files = 3, .level_files = 3}},
        {"100,000 files with long names", {.depth = 2, .files = 100000, .name_length = 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        make_tree(tmp / "victim", c.tree);
        const common::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(dir);
        hearth::Result<void> removed;
        {
            const DescriptorLimit limit(100);
            removed = common::remove_tree_at(dir.get(), "victim");
        }
        ASSERT_TRUE(removed) << full_report(removed.error());
        EXPECT_FALSE(fs::exists(tmp / "victim"));
    }
}

// The service user's process keeps making folders below one it owns and still holds open,
// each as soon as it has the one before (up to 20,000, so the test can clean up after it):
// the removal ends at its limit, or sooner where it catches up and takes the bottom back.
TEST(ContainerTree, RemovalChasedByAProcessThatKeepsAddingEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
    TempDir tmp;
    const fs::path top = tmp / "victim";
    fs::create_directories(top / "var_log");
    ASSERT_EQ(::chown((top / "var_log").c_str(), NOBODY, NOBODY), 0);
    const int held = ::open((top / "var_log").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(2);
        int cur = held;
        for (int i = 0; i < 20000; ++i) {
            if (::mkdirat(cur, "n", 0755) != 0) ::_exit(0);  // taken back or removed
            const int next = ::openat(cur, "n", O_RDONLY | O_DIRECTORY);
            if (next < 0) ::_exit(0);
            ::close(cur);
            cur = next;
            if (i == 100) (void)!::write(ready[1], "x", 1);
        }
        ::_exit(0);
    }
    ::close(held);
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the adding process did not start";
    ::close(ready[0]);

    const common::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    hearth::Result<void> removed;
    {
        const DescriptorLimit limit(100);
        removed = common::remove_tree_at(dir.get(), "victim", {.items = 4000});
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!removed) {
        EXPECT_EQ(removed.error().what(),
                  "Gave up after 4000 removals: something keeps adding to the folder");
        remove_test_tree(top);
    }
    EXPECT_FALSE(fs::exists(top));
}

// ---- keeping a private folder ----

TEST(ContainerTree, KeptPrivateFolderIsTakenBackThroughout) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders to another user needs root";
    TempDir tmp;
    auto dir = common::PrivateDir::create(tmp.path(), "kept-");
    ASSERT_TRUE(dir);
    const fs::path path = dir->path();
    fs::create_directories(path / "sub" / "deeper");
    write_file(path / "container-support", "data");
    write_file(path / "sub" / "deeper" / "x.log", "x");
    for (const fs::path& p : {path / "sub", path / "sub" / "deeper", path / "container-support",
                              path / "sub" / "deeper" / "x.log"}) {
        ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        ::chmod(p.c_str(), 0777);
    }
    ASSERT_TRUE(dir->share_with_group(NOBODY, 0730));
    // While the copy was still the service user's, it linked another user's file into it.
    const fs::path elsewhere = tmp / "another-users-file";
    write_file(elsewhere, "theirs");
    ASSERT_EQ(::chown(elsewhere.c_str(), 5555, 5555), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 02666), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), (path / "sub" / "linked").c_str()), 0);

    ASSERT_TRUE(dir->keep());
    dir = fail("gone");  // the object goes; the folder stays
    for (const fs::path& p : {path, path / "sub", path / "sub" / "deeper"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_gid, 0u) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    // Files stay as they were: only the folders were taken back.
    const std::pair<fs::path, std::string> files[] = {
        {path / "container-support", "65534:65534 100777"},
        {path / "sub" / "deeper" / "x.log", "65534:65534 100777"},
        {elsewhere, "5555:5555 102666"},
    };
    for (const auto& [p, state] : files) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode), state) << p;
    }
    EXPECT_EQ(read_file(path / "container-support"), "data");
}

}  // namespace
}  // namespace hearth::test
