// zip_directory against real trees, checked with Python's zipfile as an independent reader.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common/support/support.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace {

using namespace hearth::common;
using hearth::test::read_file;
using hearth::test::read_zip;
using hearth::test::TempDir;
using hearth::test::write_file;
using hearth::test::ZipListing;
namespace fs = std::filesystem;

// 2025-03-01T14:02:04Z: an even second, which the zip time fields keep exactly.
const auto FIXED_TIME = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                        std::chrono::hours{14} + std::chrono::minutes{2} + std::chrono::seconds{4};
// The same instant as FIXED_TIME, as the broken-down (year, month, day, hour, minute, second)
// fields that the zip reader reports in date_time.
const std::array<int, 6> FIXED_ZIP_TIME{2025, 3, 1, 14, 2, 4};

// The same seed always gives the same bytes. Each char keeps the low byte of a Mersenne Twister
// output, so the data is effectively incompressible and deflate cannot shrink it.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Each test gets a fresh TempDir holding an empty "src" folder to archive. The archive "out.zip"
// sits beside it, outside the tree, so the walk never meets its own output.
class ZipDirectoryTest : public ::testing::Test {
  protected:
    // tmp_ is a member, so it is built before this body runs and its folder already exists when
    // src is created.
    ZipDirectoryTest() { fs::create_directory(src()); }
    fs::path src() const { return tmp_ / "src"; }
    fs::path archive() const { return tmp_ / "out.zip"; }
    // The default options fix the modification time, so entries' date_time can be compared exactly
    // with FIXED_ZIP_TIME.
    hearth::Result<ZipSummary> zip(ZipOptions options = ZipOptions{FIXED_TIME}) {
        return zip_directory(src(), archive(), options);
    }

    TempDir tmp_;
};

TEST_F(ZipDirectoryTest, EmptyFolderGivesValidArchiveWithoutEntries) {
    ASSERT_TRUE(zip());
    const ZipListing z = read_zip(archive());
    EXPECT_TRUE(z.entries.empty());
}

TEST_F(ZipDirectoryTest, FilesAndFoldersCarryModesMethodTimeAndContent) {
    write_file(src() / "a.log", "first line\nsecond line\n");
    fs::create_directory(src() / "sub");
    write_file(src() / "sub" / "b.log", std::string(100000, 'b'));
    ASSERT_TRUE(zip());

    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    auto names = z.names();
    // Two files and one folder give three entries; the root folder itself gets no entry.
    ASSERT_EQ(names.size(), 3u);
    // A folder's entry comes before its content.
    EXPECT_LT(std::find(names.begin(), names.end(), "sub/"),
              std::find(names.begin(), names.end(), "sub/b.log"));
    // Only the folder-before-content order is promised, since the rest follows the file system's
    // listing, so the names are compared sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "sub/", "sub/b.log"}));

    struct Expect {
        std::string name;
        int method;
        unsigned mode;
        std::string content;
    };
    // Files are deflated (method 8) with mode 0100755 (a regular file, rwxr-xr-x). Folders are
    // stored (method 0) with mode 040755 and a trailing slash.
    for (const Expect& e : {Expect{"a.log", 8, 0100755, "first line\nsecond line\n"},
                            Expect{"sub/b.log", 8, 0100755, std::string(100000, 'b')},
                            Expect{"sub/", 0, 040755, ""}}) {
        SCOPED_TRACE(e.name);
        const auto* entry = z.find(e.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->method, e.method);
        EXPECT_EQ(entry->mode, e.mode);
        // System 3 is Unix in the zip format, which lets the reader take the mode from the
        // external attributes.
        EXPECT_EQ(entry->create_system, 3);
        EXPECT_EQ(entry->date_time, FIXED_ZIP_TIME);
        EXPECT_EQ(entry->content, e.content);
    }
}

// 3 MiB + 123 bytes is 384 whole 8 KiB chunks plus a 123-byte tail.
TEST_F(ZipDirectoryTest, LargeFileStreamsThroughManyChunksIntact) {
    // Incompressible data across many 8 KiB reads and an odd tail.
    const std::string data = random_bytes(3 * 1024 * 1024 + 123, 7);
    write_file(src() / "big.bin", data);
    ASSERT_TRUE(zip());
    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].content, data);
}

// In the default link mode a link to a file is archived with its target's content. A link to a
// folder, a dangling link and a FIFO each become an empty folder entry, so nothing under "outside"
// gets in.
TEST_F(ZipDirectoryTest, LinksAndSpecialFilesAreReadThroughOrKeptAsEmptyFolders) {
    write_file(tmp_ / "target.txt", "target content");
    fs::create_directory(tmp_ / "outside");
    write_file(tmp_ / "outside" / "hidden.log", "never archived");
    fs::create_symlink(tmp_ / "target.txt", src() / "file_link");
    fs::create_directory_symlink(tmp_ / "outside", src() / "dir_link");
    fs::create_symlink(tmp_ / "nowhere", src() / "dangling");
    ASSERT_EQ(::mkfifo((src() / "fifo").c_str(), 0644), 0);

    ASSERT_TRUE(zip());
    const ZipListing z = read_zip(archive());
    auto names = z.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling/", "dir_link/", "fifo/", "file_link"}));
    const auto* file = z.find("file_link");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content, "target content");
    EXPECT_EQ(file->mode, 0100755u);
    EXPECT_EQ(file->method, 8);
    // Each of these names was checked present above, so find returns an entry.
    for (const char* dir : {"dangling/", "dir_link/", "fifo/"}) {
        EXPECT_EQ(z.find(dir)->mode, 040755u) << dir;
        EXPECT_EQ(z.find(dir)->content, "") << dir;
    }
}

TEST_F(ZipDirectoryTest, NamesThatAreNotUtf8AreStoredWithReplacementCharacter) {
    write_file(src() / "bad\xff.log", "x");
    ASSERT_TRUE(zip());
    const ZipListing z = read_zip(archive());
    ASSERT_EQ(z.entries.size(), 1u);
    // The invalid byte 0xff becomes U+FFFD in UTF-8 (EF BF BD).
    EXPECT_EQ(z.entries[0].name, "bad\xEF\xBF\xBD.log");
    // General-purpose flag bit 11 (0x800) marks the name as UTF-8.
    EXPECT_TRUE(z.entries[0].flag_bits & 0x800);
}

// With ZipLinks::Skip, links at any depth and FIFOs get no entry at all, and no FIFO is opened.
// Regular files and real folders are kept.
TEST_F(ZipDirectoryTest, SkippingLeavesLinksAndSpecialFilesOutAndFollowsNothing) {
    write_file(tmp_ / "target.txt", "target content");
    fs::create_directory(tmp_ / "outside");
    write_file(tmp_ / "outside" / "hidden.log", "never archived");
    write_file(src() / "real.log", "real");
    fs::create_directory(src() / "sub");
    write_file(src() / "sub" / "inner.log", "inner");
    fs::create_symlink(tmp_ / "target.txt", src() / "file_link");
    fs::create_directory_symlink(tmp_ / "outside", src() / "dir_link");
    fs::create_symlink(tmp_ / "nowhere", src() / "dangling");
    fs::create_symlink(tmp_ / "target.txt", src() / "sub" / "deep_link");
    // Opening a FIFO for reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((src() / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((src() / "sub" / "fifo").c_str(), 0644), 0);

    ZipOptions options{FIXED_TIME};
    options.links = ZipLinks::Skip;
    ASSERT_TRUE(zip(options));
    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    auto names = z.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real.log", "sub/", "sub/inner.log"}));
    EXPECT_EQ(z.find("real.log")->content, "real");
    EXPECT_EQ(z.find("sub/inner.log")->content, "inner");
}

// Each case puts something at the archive's name first: a plain file, a link to a file that
// exists, and a link to a file that does not. Every one must be refused with EEXIST (os error 17),
// and nothing is written through the link.
TEST_F(ZipDirectoryTest, ArchiveNameAlreadyTakenIsRefusedAndLeftAlone) {
    write_file(src() / "a.log", "a");
    write_file(tmp_ / "victim", "keep me");
    struct Case {
        const char* name;
        void (*plant)(const fs::path& archive, const fs::path& victim);
    } cases[] = {
        {"file", [](const fs::path& a, const fs::path&) { write_file(a, "old archive"); }},
        {"link", [](const fs::path& a, const fs::path& v) { fs::create_symlink(v, a); }},
        {"dangling link",
         [](const fs::path& a, const fs::path& v) { fs::create_symlink(v.string() + ".new", a); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fs::remove deletes a link itself, not its target, so each case starts with the name
        // free.
        fs::remove(archive());
        c.plant(archive(), tmp_ / "victim");
        const auto r = zip();
        ASSERT_FALSE(r);
        EXPECT_EQ(hearth::full_report(r.error()),
                  archive().string() +
                      " already exists; refusing to reuse it\n\nCaused by:\n    File exists (os "
                      "error 17)");
        // The victim keeping its content and "victim.new" staying absent show that neither link
        // was followed.
        EXPECT_EQ(read_file(tmp_ / "victim"), "keep me");
        EXPECT_FALSE(fs::exists(tmp_ / "victim.new"));
    }
}

// The archive's parent folder does not exist, so creating it fails with ENOENT.
TEST_F(ZipDirectoryTest, ArchiveThatCannotBeCreatedGivesTheSystemError) {
    const auto r = zip_directory(src(), tmp_ / "missing" / "out.zip", ZipOptions{FIXED_TIME});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "No such file or directory (os error 2)");
}

// Writes to /dev/full fail with ENOSPC. The 100000 random bytes cannot compress away, so some
// write is sure to reach the device.
TEST_F(ZipDirectoryTest, WriteFailureGivesTheSystemError) {
    write_file(src() / "a.log", random_bytes(100000, 5));
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // This variant writes into a descriptor the caller already opened; "/dev/full" is only the
    // path used in messages.
    const auto r = zip_directory_into(src(), fd, "/dev/full", ZipOptions{FIXED_TIME});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "No space left on device (os error 28)");
}

// A source that is missing, or whose path leads through a link (whoever made it), is not
// read: the archive is left without entries.
TEST_F(ZipDirectoryTest, SourceMissingOrReachedThroughALinkFailsAndLeavesAnEmptyArchive) {
    // The folder's content must never show up in any archive made through a link.
    write_file(src() / "secret.log", "not for the archive");
    fs::create_directory_symlink(src(), tmp_ / "link");
    // A path whose last part is real but whose parent is a link; the error names the link
    // component, not the full path.
    const fs::path below_link = tmp_ / "link" / "sub";
    fs::create_directory(src() / "sub");
    const std::string io = "IO error for operation on ";
    struct Case {
        fs::path source;
        std::string error;
    };
    // Each failure leaves an archive behind that read_zip can open, with no entries.
    const Case cases[] = {
        {tmp_ / "nope", io + (tmp_ / "nope").string() + ": No such file or directory (os error 2)"},
        {tmp_ / "link",
         io + (tmp_ / "link").string() + ": '" + (tmp_ / "link").string() + "' is a symbolic link"},
        {below_link,
         io + below_link.string() + ": '" + (tmp_ / "link").string() + "' is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        fs::remove(archive());
        const auto r = zip_directory(c.source, archive(), ZipOptions{FIXED_TIME});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), c.error);
        EXPECT_TRUE(read_zip(archive()).entries.empty());
    }

    // Beside the archive, in a folder the caller holds open: the name is not followed either.
    const hearth::common::UniqueFd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    fs::remove(archive());
    // Here the source is named relative to the open folder. Reaching "link" fails with ENOTDIR (os
    // error 20) instead of following it, and the archive is still left empty.
    const auto at = zip_directory_at(dir.get(), "link", tmp_ / "link", "out.zip", archive(),
                                     ZipOptions{FIXED_TIME});
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().what(), io + (tmp_ / "link").string() + ": Not a directory (os error 20)");
    EXPECT_TRUE(read_zip(archive()).entries.empty());
    // The same call with a real folder name succeeds, so the refusal above comes from the link and
    // not from this entry point.
    ASSERT_TRUE(zip_directory_at(dir.get(), "src", src(), "out2.zip", tmp_ / "out2.zip",
                                 ZipOptions{FIXED_TIME}));
    EXPECT_EQ(read_zip(tmp_ / "out2.zip").find("secret.log")->content, "not for the archive");
}

// The second option is the per-entry size limit, set here to 100 KiB.
TEST_F(ZipDirectoryTest, EntryOverTheLimitFailsAndLeavesTheCutEntryReadable) {
    // The same rule as the 4 GiB limit, at a size a test can afford.
    const std::uint64_t limit = 100 * 1024;
    // One byte over the limit, so the entry must fail.
    const std::string data = random_bytes(limit + 1, 11);
    write_file(src() / "big.bin", data);
    const auto r = zip(ZipOptions{FIXED_TIME, limit});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("big.bin"), std::string::npos) << r.error().what();

    // The failed entry is still closed properly, and the archive reads back without a bad entry.
    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    ASSERT_EQ(z.entries.size(), 1u);
    // Cut at the last whole 8 KiB chunk that stayed within the limit.
    EXPECT_EQ(z.entries[0].content, data.substr(0, (limit / ZIP_CHUNK_SIZE) * ZIP_CHUNK_SIZE));

    // Data exactly at the limit is accepted, so the limit is inclusive.
    write_file(src() / "big.bin", data.substr(0, limit));
    fs::remove(archive());
    ASSERT_TRUE(zip(ZipOptions{FIXED_TIME, limit}));
    EXPECT_EQ(read_zip(archive()).entries.at(0).content, data.substr(0, limit));
}

// 1 << 32 bytes is exactly 4 GiB, which is one byte past what the default limit allows.
TEST_F(ZipDirectoryTest, FileOfFourGibibytesIsRefused) {
    // Sparse, so it costs no disk; reading and compressing zeros is quick.
    {
        // ftruncate extends the file without writing data blocks, so the file stays sparse.
        const int fd = ::open((src() / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
        ::close(fd);
    }
    const auto r = zip_directory(src(), archive());
    ASSERT_FALSE(r);
    // The error names the file that went over the limit.
    EXPECT_NE(r.error().what().find("huge.bin"), std::string::npos) << r.error().what();
    // The archive stays behind, finished, with the entry cut below 4 GiB.
    EXPECT_EQ(read_zip(archive(), false).names(), std::vector<std::string>{"huge.bin"});
}

// Entries of `dir` in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
    // Used to predict which entries the walk wrote before it failed, since it visits entries in
    // this same readdir order.
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// The walk writes a folder's entry before opening it. So "outer/locked/" is written, its open
// fails with EACCES, and entries listed after it are never written.
TEST_F(ZipDirectoryTest, UnreadableFolderFailsAndKeepsEntriesWrittenBefore) {
    fs::create_directory(src() / "outer");
    write_file(src() / "outer" / "data.log", "data");
    fs::create_directory(src() / "outer" / "locked");
    write_file(src() / "outer" / "locked" / "secret.log", "secret");
    fs::permissions(src() / "outer" / "locked", fs::perms::none);
    // An unprivileged child must be able to create out.zip in the temporary folder.
    fs::permissions(tmp_.path(), fs::perms::all);

    // Root reads any folder, so the zip runs in a child without those privileges.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports the result text through the pipe and always exits 0. Exit code 2 means the
    // privileges could not be dropped.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The group is changed first, because after setuid the process can no longer change its
        // group. 65534 is used as an unprivileged id.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto r = zip_directory(src(), archive(), ZipOptions{FIXED_TIME});
        const std::string text = r ? "ok" : r.error().what();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    // Reading ends at EOF. That only comes once the child has exited, because the parent closed
    // its own write end first.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Permissions are given back before any assertion can return early, so TempDir can remove the
    // locked folder.
    fs::permissions(src() / "outer" / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(text, "IO error for operation on " + (src() / "outer" / "locked").string() +
                        ": Permission denied (os error 13)");
    std::vector<std::string> expected{"outer/"};
    // Expected names stop at "locked/", with its trailing slash, because the walk failed there.
    for (const auto& name : listing_order(src() / "outer")) {
        expected.push_back("outer/" + name + (name == "locked" ? "/" : ""));
        if (name == "locked") break;
    }
    const ZipListing z = read_zip(archive());
    EXPECT_FALSE(z.bad_entry);
    EXPECT_EQ(z.names(), expected);
}

}  // namespace
