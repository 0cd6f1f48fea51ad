#include "common/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/line_reader.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace hearth::common {
namespace {

constexpr std::string_view TARGET = "hearth_app::common::config";

constexpr std::string_view GET_OPEN = "config get, failed to open file";
constexpr std::string_view GET_READ = "config get, error reading line";
constexpr std::string_view SET_OPEN = "config set, failed to open file";
constexpr std::string_view SET_READ = "config set, error reading line";
constexpr std::string_view SET_CREATE = "config set, error creating file";
constexpr std::string_view SET_WRITE = "config set, error writing file";

std::unexpected<Error> os_error(std::string_view context, int err = errno) {
    return fail(Error::from_errno(err).context(std::string(context)));
}

std::string entry_line(ConfigKey key, std::string_view value) {
    return fmt::format("{}={}", to_string(key), value);
}

// Removes the half-made replacement file unless it was renamed into place.
class TempFileCleanup {
  public:
    TempFileCleanup(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    ~TempFileCleanup() {
        if (!committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TempFileCleanup(const TempFileCleanup&) = delete;
    TempFileCleanup& operator=(const TempFileCleanup&) = delete;
    void commit() { committed_ = true; }

  private:
    int dir_fd_;
    std::string name_;
    bool committed_ = false;
};

// A symbolic link to the file stays a link: the file it points to is the one replaced.
std::string resolve_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

// The folder and the name of a path.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::atomic<unsigned> g_temp_counter{0};

// The lock that serialises every writer of the file, in this process or another:
// ".{base}.lock" in the file's folder, a regular file of our own that nobody else may open.
// A lock that another user can open (the folder itself, a file others may read) is one they
// can hold for ever and stall every writer with. The file stays for the next writer.
Result<UniqueFd> lock_writers(const std::string& folder, std::string_view base) {
    const std::string path = fmt::format("{}/.{}.lock", folder == "/" ? "" : folder, base);
    auto refuse = [&](std::string_view why) {
        return fail(
            Error(fmt::format("lock file {}: {}", path, why)).context(std::string(SET_CREATE)));
    };
    // Never through a link, and never blocked by something that is not a file (a fifo).
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd && errno == ELOOP) return refuse("a symbolic link stands at its name");
    if (!fd && errno == EISDIR) return refuse("not a regular file");
    if (!fd) return os_error(SET_CREATE);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(SET_CREATE);
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != ::geteuid())
        return refuse(fmt::format("owned by uid {}, not by uid {}", st.st_uid, ::geteuid()));
    if ((st.st_mode & 077) != 0)
        return refuse(fmt::format("mode {:04o} lets other users open it", st.st_mode & 07777));
    if (st.st_nlink != 1) return refuse(fmt::format("{} names lead to it", st.st_nlink));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return os_error(SET_CREATE);
    }
    return fd;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A writer killed between creating its temporary and the rename leaves it behind. Run under
// the lock, so no live writer's temporary can be among them. unlinkat removes a link itself
// and refuses a folder, so a planted link or folder with such a name takes nothing with it.
void remove_stale_temporaries(int dir_fd, const std::string& dir, std::string_view base) {
    auto names = names_in(dir_fd);
    if (!names) return;
    for (const auto& name : *names) {
        if (!is_config_temporary_name(name, base)) continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0)
            HLOG_DEBUG(TARGET, "Removed stale temporary {}/{}", dir, name);
    }
}

}  // namespace

bool is_config_temporary_name(std::string_view name, std::string_view base) {
    // ".{base}.tmp-{pid}-{n}"
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(".tmp-")) return false;
    name.remove_prefix(5);
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    return all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

std::string_view to_string(ConfigKey key) {
    switch (key) {
        case ConfigKey::ContainerVersion:
            return "CONTAINER_VERSION";
        case ConfigKey::AppVersion:
            return "APP_VERSION";
        case ConfigKey::ContainerImageName:
            return "CONTAINER_IMAGE_NAME";
        case ConfigKey::ContainerArgHash:
            return "CONTAINER_ARG_HASH";
        case ConfigKey::WebPort:
            return "WEB_PORT";
        case ConfigKey::HearthUuid:
            return "HEARTH_UUID";
        case ConfigKey::NetworkMode:
            return "NETWORK_MODE";
    }
    return "CONTAINER_VERSION";
}

std::uint16_t default_web_port(AppKind kind) {
    switch (kind) {
        case AppKind::Hearthserver:
            return 11443;
        case AppKind::RosterSyncService:
            return 12443;
        case AppKind::VigilServer:
            return 443;
    }
    return 11443;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string_view> config_entry_value(std::string_view line, ConfigKey key) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (trim(line.substr(0, eq)) != to_string(key)) return std::nullopt;
    return trim(line.substr(eq + 1));
}

std::vector<std::string> apply_config_set(std::vector<std::string> lines, ConfigKey key,
                                          std::string_view value) {
    bool found = false;
    for (auto& line : lines) {
        if (!config_entry_value(line, key)) continue;
        line = entry_line(key, value);
        found = true;
    }
    if (!found) lines.push_back(entry_line(key, value));
    return lines;
}

std::string render_config(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

Result<std::optional<std::string>> config_get_at(const std::string& path, ConfigKey key) {
    if (!path_exists(path)) return std::nullopt;
    auto reader = LineReader::open(path);
    if (!reader) return fail(std::move(reader.error()).context(std::string(GET_OPEN)));
    for (;;) {
        auto line = reader->next();
        if (!line) return fail(std::move(line.error()).context(std::string(GET_READ)));
        if (!*line) return std::nullopt;
        // The first entry wins; the rest of the file is not read.
        if (auto value = config_entry_value(**line, key)) return std::string(*value);
    }
}

Result<std::string> config_get_required_at(const std::string& path, ConfigKey key) {
    auto value = config_get_at(path, key);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return fail(fmt::format("Config missing property: {}", to_string(key)));
    return std::move(**value);
}

Result<void> config_set_at(const std::string& path, ConfigKey key, std::string_view value,
                           FolderSync sync_folder) {
    HLOG_DEBUG(TARGET, "Config set {}={}", to_string(key), value);

    // The lock lives beside the name the writers use, even when that name is a link.
    const auto [link_dir, link_base] = split_path(path);
    auto lock = lock_writers(link_dir, link_base);
    if (!lock) return fail(std::move(lock.error()));

    const std::string target = resolve_link(path);
    const auto [dir, base] = split_path(target);

    // The folder must be synced after the rename for the new name to last.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return os_error(SET_CREATE);

    remove_stale_temporaries(dir_fd.get(), dir, base);

    std::vector<std::string> lines;
    std::optional<struct stat> old_stat;
    if (path_exists(target)) {
        auto reader = LineReader::open(target);
        if (!reader) return fail(std::move(reader.error()).context(std::string(SET_OPEN)));
        struct stat st {};
        if (::fstat(reader->fd(), &st) != 0) return os_error(SET_OPEN);
        old_stat = st;
        for (;;) {
            auto line = reader->next();
            if (!line) return fail(std::move(line.error()).context(std::string(SET_READ)));
            if (!*line) break;
            lines.push_back(std::move(**line));
        }
    }
    const std::string text = render_config(apply_config_set(std::move(lines), key, value));

    // A fresh name beside the file; O_EXCL never reuses what a crashed writer left.
    std::string temp_name;
    UniqueFd temp_fd;
    for (int attempt = 0;; ++attempt) {
        temp_name = fmt::format(".{}.tmp-{}-{}", base, ::getpid(), g_temp_counter.fetch_add(1));
        // 0666 before the umask, as a newly created file gets it.
        const int fd = ::openat(dir_fd.get(), temp_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_fd.reset(fd);
            break;
        }
        if (errno != EEXIST || attempt >= 100) return os_error(SET_CREATE);
    }
    TempFileCleanup cleanup(dir_fd.get(), temp_name);

    if (old_stat) {
        // The replacement takes the place of the installer's file: same owner, same mode.
        struct stat now {};
        if (::fstat(temp_fd.get(), &now) != 0) return os_error(SET_CREATE);
        if ((now.st_uid != old_stat->st_uid || now.st_gid != old_stat->st_gid) &&
            ::fchown(temp_fd.get(), old_stat->st_uid, old_stat->st_gid) != 0)
            return os_error(SET_CREATE);
        if (::fchmod(temp_fd.get(), old_stat->st_mode & 07777) != 0) return os_error(SET_CREATE);
    }

    if (auto w = write_all(temp_fd.get(), text); !w)
        return fail(std::move(w.error()).context(std::string(SET_WRITE)));
    if (::fsync(temp_fd.get()) != 0) return os_error(SET_WRITE);
    if (auto c = temp_fd.close(); !c)
        return fail(std::move(c.error()).context(std::string(SET_WRITE)));
    if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), base.c_str()) != 0)
        return os_error(SET_WRITE);
    cleanup.commit();
    // The new text is in place and every reader sees it: a failed folder sync only means the
    // rename may not survive a crash, which is no reason to report the write as failed.
    if ((sync_folder ? sync_folder(dir_fd.get()) : ::fsync(dir_fd.get())) != 0)
        HLOG_WARN(TARGET, "Failed to sync folder {} after writing {}: {}", dir, base,
                  Error::from_errno(errno).what());
    return {};
}

std::uint16_t web_port_at(const std::string& path, AppKind kind) {
    const std::uint16_t fallback = default_web_port(kind);
    auto value = config_get_at(path, ConfigKey::WebPort);
    if (!value || !*value) return fallback;
    auto port = parse_u16(**value);
    return port ? *port : fallback;
}

Result<std::optional<std::string>> config_get(ConfigKey key) {
    return config_get_at(app_paths().config_file, key);
}

Result<std::string> config_get_required(ConfigKey key) {
    return config_get_required_at(app_paths().config_file, key);
}

Result<void> config_set(ConfigKey key, std::string_view value) {
    return config_set_at(app_paths().config_file, key, value);
}

std::uint16_t web_port() {
    const auto& paths = app_paths();
    return web_port_at(paths.config_file, paths.kind);
}

}  // namespace hearth::common
