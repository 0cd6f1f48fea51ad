// The final support archive: entries, their settings, and what happens to the collected files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "commands/support.hpp"
#include "support/test_env.hpp"
#include "support/zip_reader.hpp"

namespace hearth::commands {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// 2025-03-01T14:02:03Z
const auto WHEN = std::chrono::system_clock::time_point(std::chrono::seconds(1740837723));

// Each collected file becomes one entry under its bare file name, in the order given, so
// a/alpha.zip is stored as alpha.zip. Every source file is deleted once it is in the archive.
TEST(SupportArchive, OneEntryPerFileInOrderAndTheFilesAreGone) {
    TempDir src, out;
    fs::create_directories(src / "a");
    test::write_file(src / "zeta.log", "z-content");
    test::write_file(src / "a" / "alpha.zip", std::string(100000, 'x'));
    test::write_file(src / "caf\xff.txt", "bytes");
    const std::vector<fs::path> files = {src / "zeta.log", src / "a" / "alpha.zip",
                                         src / "caf\xff.txt"};

    auto archive = create_support_archive_in({files.begin(), files.end()}, out.path(), WHEN);
    ASSERT_TRUE(archive) << full_report(archive.error());
    // The archive name comes from WHEN with the colons turned into hyphens, so a fixed time gives
    // a fixed path in the output folder.
    EXPECT_EQ(*archive, out / "hearth-support-2025-03-01T14-02-03Z.zip");

    const auto zip = test::read_zip(*archive);
    // The byte 0xFF is not valid UTF-8, so the entry name holds the UTF-8 replacement character in
    // its place.
    EXPECT_EQ(zip.names(),
              (std::vector<std::string>{"zeta.log", "alpha.zip", "caf\xEF\xBF\xBD.txt"}));
    EXPECT_FALSE(zip.bad_entry);
    EXPECT_EQ(zip.entries[1].content, std::string(100000, 'x'));
    for (const auto& e : zip.entries) {
        // Method 8 is deflate, the mode is a regular file with 0755 permissions, and create_system
        // 3 marks that mode as Unix attributes.
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.mode, 0100755u);
        EXPECT_EQ(e.create_system, 3);
        // DOS time keeps only even seconds, so the 03 seconds of WHEN are stored as 02.
        EXPECT_EQ(e.date_time, (std::array<int, 6>{2025, 3, 1, 14, 2, 2}))
            << "two-second resolution";
        EXPECT_EQ(e.flag_bits & 1, 0) << "not encrypted";
    }
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

// Only the first file has a cap: 100000 of its 300000 bytes. Its entry is cut there, and a note
// named after it with -left-out.txt follows right behind it, before the next file.
TEST(SupportArchive, FileWithACapIsCutThereWithANoteBesideIt) {
    TempDir src, out;
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    test::write_file(src / "container-support-x", data);
    test::write_file(src / "host-support-x.zip", data);
    auto archive = create_support_archive_in(
        {{src / "container-support-x", 100000}, {src / "host-support-x.zip"}}, out.path(), WHEN);
    ASSERT_TRUE(archive) << full_report(archive.error());

    const auto zip = test::read_zip(*archive);
    EXPECT_EQ(zip.names(),
              (std::vector<std::string>{"container-support-x", "container-support-x-left-out.txt",
                                        "host-support-x.zip"}));
    EXPECT_EQ(zip.entries[0].content, data.substr(0, 100000));
    EXPECT_EQ(zip.entries[1].content,
              "container-support-x held 300000 bytes when it was read; this archive holds its "
              "first 100000 bytes, the rest is left out.\n");
    EXPECT_EQ(zip.entries[2].content, data) << "no cap, read whole";
    // The capped file is deleted like any other once it is added, even though part of it is left
    // out.
    EXPECT_FALSE(fs::exists(src / "container-support-x"));
}

// An empty list still creates the archive file, just with no entries.
TEST(SupportArchive, NothingCollectedGivesAnEmptyArchive) {
    TempDir out;
    auto archive = create_support_archive_in({}, out.path(), WHEN);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(test::read_zip(*archive).entries.empty());
}

// Files are added one by one, so the first bad path stops the work. Earlier files are already in
// the archive and deleted, later ones are never touched, and the partial archive is left behind.
TEST(SupportArchive, FirstBadFileEndsItAndLaterFilesStay) {
    TempDir src, out, other;
    test::write_file(src / "one.log", "1");
    test::write_file(other / "one.log", "again");
    test::write_file(src / "two.log", "2");
    test::write_file(other / "secret", "not for the archive");
    // The link points at a regular file, so only a check that does not follow links can reject it.
    fs::create_symlink(other / "secret", src / "link.log");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path bad;
        std::string message;
    } cases[] = {
        {"folder", src.path(), "Path is not a file: " + src.path().string()},
        {"missing", src / "gone.log", "Path is not a file: " + (src / "gone.log").string()},
        // A link is not followed, whatever it points to.
        {"link to a file", src / "link.log", "Path is not a file: " + (src / "link.log").string()},
        {"fifo", src / "fifo", "Path is not a file: " + (src / "fifo").string()},
        {"same name", other / "one.log", "Duplicate filename: one.log"},
    };
    // The same-name case fails because entries use only the file name, so other/one.log collides
    // with the src/one.log already added.
    for (const auto& c : cases) {
        // Every case uses the same timestamped name, and an existing archive is refused, so the
        // previous case's archive must go first.
        fs::remove(out / "hearth-support-2025-03-01T14-02-03Z.zip");
        // The previous case deleted one.log after adding it.
        test::write_file(src / "one.log", "1");
        auto archive =
            create_support_archive_in({src / "one.log", c.bad, src / "two.log"}, out.path(), WHEN);
        ASSERT_FALSE(archive) << c.name;
        EXPECT_EQ(full_report(archive.error()), c.message) << c.name;
        EXPECT_FALSE(fs::exists(src / "one.log")) << c.name << ": added, so deleted";
        EXPECT_TRUE(fs::exists(src / "two.log")) << c.name << ": never reached";
        // What was added stays readable in the archive left behind.
        EXPECT_EQ(test::read_zip(out / "hearth-support-2025-03-01T14-02-03Z.zip").names(),
                  std::vector<std::string>{"one.log"})
            << c.name;
    }
}

// A link planted at the archive's name is refused rather than written through. The error names the
// path, and since nothing was collected the source stays.
TEST(SupportArchive, ArchiveNameTakenIsAClearErrorAndTheTargetStaysUntouched) {
    TempDir src, out, other;
    test::write_file(src / "one.log", "1");
    test::write_file(other / "victim", "root's file\n");
    const fs::path archive = out / "hearth-support-2025-03-01T14-02-03Z.zip";
    fs::create_symlink(other / "victim", archive);

    auto r = create_support_archive_in({src / "one.log"}, out.path(), WHEN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), archive.string() + " already exists; refusing to reuse it");
    EXPECT_EQ(test::read_file(other / "victim"), "root's file\n");
    EXPECT_TRUE(fs::exists(src / "one.log")) << "nothing was collected into it";
}

TEST(SupportArchive, ArchiveIsForRootsEyesOnly) {
    TempDir src, out;
    test::write_file(src / "one.log", "1");
    auto r = create_support_archive_in({src / "one.log"}, out.path(), WHEN);
    ASSERT_TRUE(r) << full_report(r.error());
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    // Owner read and write only, with no setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A missing output folder yields just the OS error text, and the source is kept because nothing
// was added.
TEST(SupportArchive, ArchiveThatCannotBeCreatedIsTheSystemError) {
    TempDir src;
    test::write_file(src / "one.log", "1");
    auto archive = create_support_archive_in({src / "one.log"}, src / "no-such-folder", WHEN);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().what(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(src / "one.log"));
}

}  // namespace
}  // namespace hearth::commands
