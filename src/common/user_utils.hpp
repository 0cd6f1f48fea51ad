// The service user's numeric ids, read from the passwd file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth::common {

struct UserIds {
    std::uint32_t uid;
    std::uint32_t gid;
};

// Looks the user up in /etc/passwd.
Result<UserIds> lookup_user_ids(std::string_view user);
// The same lookup in another passwd-format file.
Result<UserIds> lookup_user_ids_in(const std::string& passwd_path, std::string_view user);

}  // namespace hearth::common
