// Another local user who takes every lock they can in a folder, for as long as they like.
// Usage: lock_holder <uid> <gid> <folder> <report-file>
// Started as root, it drops to the uid and gid first (and refuses to go on as root). Then,
// every 50 ms until killed, it opens the folder and everything below it that this user may
// open (each file, not each name: a file replaced under the same name is taken anew), and
// holds an exclusive flock on each (a shared one when another holder has it) and an
// open-file-description read lock. Whatever was busy or not yet there is tried again on the
// next round. After the first round, and whenever it holds more, it replaces <report-file>
// with the paths it holds, one a line.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Held {
    std::set<std::pair<dev_t, ino_t>> files;
    std::vector<std::string> paths;
};

// Opens and locks one path; true when a new file is held from now on.
bool take(const fs::path& path, Held& held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || held.files.contains({st.st_dev, st.st_ino}) ||
        (::flock(fd, LOCK_EX | LOCK_NB) != 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0)) {
        ::close(fd);
        return false;
    }
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    (void)::fcntl(fd, F_OFD_SETLK, &range);
    // Kept open (and locked) until the process ends.
    held.files.insert({st.st_dev, st.st_ino});
    held.paths.push_back(path.string());
    return true;
}

bool take_all(const fs::path& folder, Held& held) {
    bool more = take(folder, held);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        more = take(it->path(), held) || more;
    return more;
}

void report(const fs::path& file, const Held& held) {
    const fs::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        for (const auto& p : held.paths) out << p << '\n';
    }
    fs::rename(part, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: lock_holder <uid> <gid> <folder> <report-file>\n");
        return 2;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::geteuid() == 0) {
        std::perror("lock_holder: dropping to the other user");
        return 2;
    }
    const fs::path folder = argv[3];
    const fs::path report_file = argv[4];
    Held held;
    for (bool first = true;; first = false) {
        if (take_all(folder, held) || first) report(report_file, held);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
