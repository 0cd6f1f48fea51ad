#include "common/support/container_support_file.hpp"

#include <fmt/format.h>

#include "common/app_paths.hpp"
#include "common/command_execution.hpp"
#include "common/support/support.hpp"
#include "common/text.hpp"

namespace hearth::common {

std::string container_support_url(std::string_view base_url) {
    return fmt::format("{}/api/support/generate", base_url);
}

std::vector<std::vector<std::string>> container_support_steps(std::string_view app,
                                                              std::string_view dest) {
    const std::string a(app), tmp(CONTAINER_SUPPORT_TMP_FILE);
    return {
        {"exec", a, "curl", "-s", container_support_url(CONTAINER_SUPPORT_BASE_URL), "-o", tmp},
        {"cp", fmt::format("{}:{}", a, tmp), std::string(dest)},
        {"exec", a, "rm", "-f", tmp},
    };
}

asio::awaitable<Result<std::filesystem::path>> container_support_file() {
    const std::filesystem::path dest = support_archive_path("container");
    if (!is_valid_utf8(dest.native())) co_return fail("Failed to convert path to string");
    for (auto& args : container_support_steps(app_paths().app_name, dest.native())) {
        auto cmd = podman_command(std::move(args));
        if (!cmd) co_return fail(std::move(cmd.error()));
        auto out = co_await run_command(*cmd);
        if (!out) co_return fail(std::move(out.error()));
        if (!out->success()) co_return fail(utf8_lossy(out->err));
    }
    co_return dest;
}

}  // namespace hearth::common
