#include "common/user_utils.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "common/text.hpp"

namespace hearth::common {
namespace {

std::vector<std::string_view> split_colons(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
}

}  // namespace

Result<UserIds> lookup_user_ids_in(const std::string& passwd_path, std::string_view user) {
    errno = 0;
    std::ifstream in(passwd_path, std::ios::binary);
    if (!in) return fail(Error::from_errno(errno != 0 ? errno : EIO));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        const auto fields = split_colons(line);
        if (fields.size() < 4 || fields[0] != user) continue;
        auto uid = parse_u32(fields[2]);
        if (!uid) return fail(uid.error());
        auto gid = parse_u32(fields[3]);
        if (!gid) return fail(gid.error());
        return UserIds{*uid, *gid};
    }
    if (in.bad()) return fail(Error::from_errno(EIO));
    return fail(fmt::format("Failed to get uid, user '{}' not found", user));
}

Result<UserIds> lookup_user_ids(std::string_view user) {
    return lookup_user_ids_in("/etc/passwd", user);
}

}  // namespace hearth::common
