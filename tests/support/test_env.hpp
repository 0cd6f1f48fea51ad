// Paths and small helpers shared by the tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hearth::test {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The names in a folder (not its subfolders).
std::set<std::string> listing(const std::filesystem::path& dir);

// What follows the timestamp of one of the programs' own log file lines (an RFC 3339
// timestamp, a space, then the level column: " INFO message"), or nothing when the line does
// not start that way.
std::optional<std::string> log_file_line_body(const std::string& line);
// The lines of a log file that do not start as the programs' own lines do: text that reached
// the file by another way than logging.
std::vector<std::string> foreign_log_lines(const std::string& log);

// The lines of a test /etc/passwd: root, then the service user "hearthserver" unless left out.
struct TestPasswd {
    bool service_user = true;
    unsigned uid = 4242;
    unsigned gid = 4242;
    std::string gecos = {};
};
std::string test_passwd(const TestPasswd& p = {});

// Writes to files beyond `bytes` fail with EFBIG while alive (SIGXFSZ ignored), as on a full
// disk, for this process and the children it starts meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Gone for good: not running and not left as a zombie of ours.
bool process_gone(pid_t pid);

// Where the build put a fake program, the two programs and the source tree.
// HEARTH_TEST_BUILD_DIR, when set, names another place holding the same build folder (the
// programs at its top, the fakes in tests/fakes): .ci/run shows from there that the
// whole-program tests do not depend on where the checkout lives.
std::filesystem::path fake_program(const std::string& name);
std::filesystem::path built_program(const std::string& name);
std::filesystem::path source_dir();

}  // namespace hearth::test
