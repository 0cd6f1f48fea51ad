// Splitting text into fields at runs of Unicode white space.
#pragma once

#include <string_view>
#include <vector>

namespace hearth::common {

// The non-empty fields of valid UTF-8 text, white space at either end ignored.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace hearth::common
