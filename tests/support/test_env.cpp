/*
 * Gives the tests their scratch folders, file and log helpers, a fake passwd text, a temporary
 * file size limit and the paths of built programs. TempDir and FileSizeLimit undo their work in
 * their destructors, and the path helpers prefer HEARTH_TEST_BUILD_DIR over the directories
 * compiled in.
 */
#include "support/test_env.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace hearth::test {

TempDir::TempDir() {
    std::string tmpl = "/tmp/hearth-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the buffer must be
    // writable; path_ is taken from the filled-in name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    // directory_iterator does not descend into subfolders, and the set returns the names sorted.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::optional<std::string> log_file_line_body(const std::string& line) {
    // Only the columns go through the expression, which would recurse once per character of a
    // long line.
    static const std::regex columns_of_a_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d) (TRACE|DEBUG| INFO| WARN|ERROR) $)");
    // The level column is five characters wide with a space on each side, so the columns end six
    // characters past the first space. With the first space at index 24, the first 31 characters
    // are matched, and the body starts at index 25 with the level.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 7 ||
        !std::regex_match(line.substr(0, space + 7), columns_of_a_line))
        return std::nullopt;
    return line.substr(space + 1);
}

std::vector<std::string> foreign_log_lines(const std::string& log) {
    std::vector<std::string> foreign;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!log_file_line_body(line)) foreign.push_back(line);
    return foreign;
}

std::string test_passwd(const TestPasswd& p) {
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    if (p.service_user)
        text += fmt::format("hearthserver:x:{}:{}:{}:/home/hearthserver:/usr/sbin/nologin\n", p.uid,
                            p.gid, p.gecos);
    return text;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    // Only the soft limit changes; the hard limit is kept from old_.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
}

bool process_gone(pid_t pid) {
    // Signal 0 only checks that the process exists. A zombie still answers, and EPERM gives false,
    // so only ESRCH counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

namespace {
const char* build_dir_elsewhere() {
    const char* dir = std::getenv("HEARTH_TEST_BUILD_DIR");
    // An unset or empty variable falls back to the compiled-in directories.
    return dir && *dir ? dir : nullptr;
}
}  // namespace

std::filesystem::path fake_program(const std::string& name) {
    if (const char* dir = build_dir_elsewhere())
        return std::filesystem::path(dir) / "tests" / "fakes" / name;
    return std::filesystem::path(HEARTH_FAKES_DIR) / name;
}
std::filesystem::path built_program(const std::string& name) {
    if (const char* dir = build_dir_elsewhere()) return std::filesystem::path(dir) / name;
    return std::filesystem::path(HEARTH_BIN_DIR) / name;
}
std::filesystem::path source_dir() {
    return HEARTH_SOURCE_DIR;
}

}  // namespace hearth::test
