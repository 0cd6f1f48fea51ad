// Reads zip archives with an independent implementation (Python's zipfile), so tests check
// what other tools see rather than what our writer believes it wrote.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hearth::test {

struct ZipEntry {
    std::string name;
    int method = -1;    // 0 stored, 8 deflate
    unsigned mode = 0;  // upper 16 bits of the external attributes
    std::array<int, 6> date_time{};
    int create_system = -1;  // 3: Unix
    int flag_bits = 0;
    std::uint64_t size = 0;  // uncompressed, from the central directory
    std::string content;
};

struct ZipListing {
    std::vector<ZipEntry> entries;
    // The first entry whose CRC or data does not check, as zipfile.testzip() reports it.
    std::optional<std::string> bad_entry;
    // The archive ends in ZIP64 records (a zip64 end of central directory locator).
    bool zip64_end = false;

    std::vector<std::string> names() const;
    const ZipEntry* find(const std::string& name) const;
};

// Throws std::runtime_error with the reader's message when the file is not a readable zip.
// Without content only the central directory is read (for archives too big to hold), and
// the content of the entry named `content_of` when given.
ZipListing read_zip(const std::filesystem::path& archive, bool with_content = true,
                    const std::string& content_of = {});
// The same for an archive held in memory, such as an entry that is itself a zip.
ZipListing read_zip_bytes(const std::string& bytes);

}  // namespace hearth::test
