#include "common/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace hearth {

Error Error::from_errno(int err) {
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

Error Error::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ec.message());
}

std::string full_report(const Error& e) {
    const auto& chain = e.chain();
    if (chain.empty()) return {};
    std::string out = chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
        out += "\n    ";
        out += chain[1];
        return out;
    }
    for (std::size_t i = 1; i < chain.size(); ++i)
        out += fmt::format("\n{:>5}: {}", i - 1, chain[i]);
    return out;
}

}  // namespace hearth
