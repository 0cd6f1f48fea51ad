/*
 * Splits text into fields at white space, using trim_start as the only test of what white space is
 * and stepping through the text one UTF-8 sequence at a time.
 */
#include "common/fields.hpp"

#include "common/text.hpp"

namespace hearth::common {
namespace {

std::size_t sequence_length(unsigned char lead) {
    // The lead byte sets the step: 0xF0 and up is four bytes, 0xE0 three, 0xC0 two; ASCII or a
    // stray continuation byte is one.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::string_view rest = trim_start(text);
    while (!rest.empty()) {
        // A field ends where trim_start would start dropping characters.
        std::size_t end = 0;
        // A character is white space exactly when trim_start, started at it, drops something.
        while (end < rest.size() && trim_start(rest.substr(end)).size() == rest.size() - end)
            end += sequence_length(static_cast<unsigned char>(rest[end]));
        // A truncated sequence at the end can step past the size, so the end is clamped.
        if (end > rest.size()) end = rest.size();
        fields.push_back(rest.substr(0, end));
        rest = trim_start(rest.substr(end));
    }
    return fields;
}

}  // namespace hearth::common
