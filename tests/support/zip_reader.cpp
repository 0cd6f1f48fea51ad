/*
 * Lists a zip archive by running a Python script through the shell and parsing the JSON it prints
 * into a ZipListing. read_zip quotes the script, the archive path and an optional entry name into
 * one command line and collects everything the child writes. It turns a non-zero exit status into
 * an exception that carries that output. read_zip_bytes writes an in-memory archive to a scratch
 * file and then takes the same path. names and find walk the parsed entries in the order the
 * archive lists them.
 */
#include "support/zip_reader.hpp"

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>

#include "support/test_env.hpp"

namespace hearth::test {

namespace {

// The script takes argv[1] as the archive and argv[2] "1" to read all content and run testzip;
// argv[3] optionally names the one entry whose data is included. Every other entry gets an empty
// hex string. It sets zip64 by reading the four bytes 42 bytes before the end of the file and
// comparing them with the locator signature.
constexpr const char* READER = R"PY(
import json, sys, zipfile
full = sys.argv[2] == "1"
only = sys.argv[3] if len(sys.argv) > 3 else None
with open(sys.argv[1], "rb") as f:
    f.seek(0, 2)
    f.seek(max(f.tell() - 42, 0))
    zip64 = f.read(4) == b"PK\x06\x07"
with zipfile.ZipFile(sys.argv[1]) as z:
    out = {"bad": z.testzip() if full else None, "zip64": zip64, "entries": []}
    for i in z.infolist():
        out["entries"].append({
            "name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
            "date_time": list(i.date_time), "system": i.create_system, "flags": i.flag_bits,
            "size": i.file_size,
            "data": z.read(i).hex() if full or i.filename == only else ""})
print(json.dumps(out))
)PY";

// Wraps s in single quotes for a POSIX shell, so each embedded quote becomes '\'' (close, escaped
// quote, reopen): it's turns into 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Handles only digits and lowercase a–f, which is what Python's bytes.hex() emits.
int nibble(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Turns each pair of hex digits into one byte, so "4a00" becomes 'J' followed by a zero byte; an
// empty string gives empty content.
std::string unhex(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

}  // namespace

std::vector<std::string> ZipListing::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

const ZipEntry* ZipListing::find(const std::string& name) const {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

ZipListing read_zip(const std::filesystem::path& archive, bool with_content,
                    const std::string& content_of) {
    // 2>&1 folds Python's traceback into the captured text, so a failure's message reaches the
    // exception below.
    const std::string cmd = "python3 -c " + shell_quote(READER) + " " +
                            shell_quote(archive.string()) + (with_content ? " 1" : " 0") +
                            (content_of.empty() ? "" : " " + shell_quote(content_of)) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) throw std::runtime_error("zip reader failed: " + text);

    // A null "bad" means testzip found nothing or was not run; only a string is stored as
    // bad_entry.
    const auto root = boost::json::parse(text).as_object();
    ZipListing listing;
    if (!root.at("bad").is_null()) listing.bad_entry = std::string(root.at("bad").as_string());
    listing.zip64_end = root.at("zip64").as_bool();
    for (const auto& v : root.at("entries").as_array()) {
        const auto& o = v.as_object();
        ZipEntry e;
        e.name = std::string(o.at("name").as_string());
        e.method = static_cast<int>(o.at("method").as_int64());
        // The script already shifted external_attr right by 16, so this holds the Unix mode bits
        // (file type and permissions) of entries made on Unix.
        e.mode = static_cast<unsigned>(o.at("mode").as_int64());
        const auto& dt = o.at("date_time").as_array();
        for (std::size_t i = 0; i < 6; ++i) e.date_time[i] = static_cast<int>(dt[i].as_int64());
        e.create_system = static_cast<int>(o.at("system").as_int64());
        e.flag_bits = static_cast<int>(o.at("flags").as_int64());
        e.size = static_cast<std::uint64_t>(o.at("size").as_int64());
        e.content = unhex(o.at("data").as_string());
        listing.entries.push_back(std::move(e));
    }
    return listing;
}

// Uses read_zip's defaults, so all content is read, and the listing is fully built before scratch
// leaves scope.
ZipListing read_zip_bytes(const std::string& bytes) {
    const TempDir scratch;
    write_file(scratch / "archive.zip", bytes);
    return read_zip(scratch / "archive.zip");
}

}  // namespace hearth::test
