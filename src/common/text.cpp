#include "common/text.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace hearth {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is invalid; `valid_prefix`
// receives how many bytes belong to the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    invalid_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char cc = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (cc < l || cc > h) return 0;
        invalid_len = k + 1;
    }
    return need + 1;
}

// The first index from `i` on that holds a byte outside ASCII (or the end): most text
// checked here is ASCII, and eight bytes at a time tell so at once.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (s.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & high_bits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    switch (len) {
        case 1:
            return b(i);
        case 2:
            return ((b(i) & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        case 3:
            return ((b(i) & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        default:
            return ((b(i) & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                   (b(i + 3) & 0x3Fu);
    }
}

bool is_white_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

template <class T>
Result<T> parse_unsigned(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return fail("invalid digit found in string");
    }
    // Left to right, stopping at the first fault, so "99999999999999999999x" overflows
    // before its last character is looked at.
    T value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const T d = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - d) / 10)
            return fail("number too large to fit in target type");
        value = static_cast<T>(value * 10 + d);
    }
    return value;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size()) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_error_message(std::string_view bytes) {
    std::size_t i = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n != 0) {
            i += n;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0xC2 && lead <= 0xF4 && i + bad == bytes.size())
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    return std::nullopt;
}

void append_debug_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // C1 control characters (U+0080 to U+009F).
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

std::size_t append_debug_escaped_within(std::string& out, std::string_view bytes, std::size_t max) {
    std::string one;
    std::size_t shown = 0, used = 0;
    while (shown < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, shown, bad);
        one.clear();
        if (n == 0) {
            one = "\xEF\xBF\xBD";
        } else {
            append_debug_escaped(one, bytes.substr(shown, n));
        }
        if (one.size() > max - used) break;
        out += one;
        used += one.size();
        shown += n == 0 ? bad : n;
    }
    return shown;
}

std::size_t append_debug_escaped_end_within(std::string& out, std::string_view bytes,
                                            std::size_t max) {
    // No character shows in fewer bytes than it has, so the end shown lies in the last `max`.
    const std::string_view end = utf8_suffix(bytes, max);
    // The debug form of each character from there, then as many of the last ones as fit.
    std::string shown;
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (in `end`, in `shown`)
    std::size_t i = 0;
    while (i < end.size()) {
        starts.emplace_back(i, shown.size());
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(end, i, bad);
        if (n == 0) {
            shown += "\xEF\xBF\xBD";
            i += bad;
        } else {
            append_debug_escaped(shown, end.substr(i, n));
            i += n;
        }
    }
    for (const auto& [raw, at] : starts) {
        if (shown.size() - at > max) continue;
        out.append(shown, at);
        return end.size() - raw;
    }
    return 0;
}

std::string_view utf8_suffix(std::string_view s, std::size_t max) {
    if (max >= s.size()) return s;
    std::size_t start = s.size() - max;
    // A sequence is at most four bytes long: a character begins at most three bytes on.
    for (int i = 0;
         i < 3 && start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i)
        ++start;
    return s.substr(start);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    if (max >= s.size()) return s;
    // A sequence is at most four bytes long: its lead byte is at most three bytes back.
    for (std::size_t back = 0; back < 4 && back <= max; ++back) {
        if ((static_cast<unsigned char>(s[max - back]) & 0xC0) != 0x80)
            return s.substr(0, max - back);
    }
    return s.substr(0, max);
}

namespace {

std::string escape_controls(std::string_view bytes, bool keep_line_feeds) {
    const std::string text = utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c == '\n' && keep_line_feeds) || (c >= 0x20 && c != 0x7F && !c1)) {
            out += static_cast<char>(c);
            continue;
        }
        const std::size_t n = c1 ? 2 : 1;
        append_debug_escaped(out, std::string_view(text).substr(i, n));
        i += n - 1;
    }
    return out;
}

// A text longer than a log line may be is shown by its start, what was left out and its end:
// escaping all of it (up to six bytes for each one) would cost memory for nothing that a
// line can show, and a program that fails says why at the end of what it prints.
std::string escape_shown(std::string_view bytes, bool keep_line_feeds) {
    if (bytes.size() <= ESCAPED_TEXT_MAX_BYTES) return escape_controls(bytes, keep_line_feeds);
    const TextEnds ends = text_ends(bytes);
    std::string out = escape_controls(ends.head, keep_line_feeds);
    out += ends.mark;
    out += escape_controls(ends.tail, keep_line_feeds);
    return out;
}

// How many bytes at the end of `bytes` begin a well-formed UTF-8 sequence that is cut short.
std::size_t incomplete_tail(std::string_view bytes) {
    // A sequence is at most 4 bytes long; its lead byte is the last byte that is not a
    // continuation byte.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t i = bytes.size(); i > from; --i) {
        const auto c = static_cast<unsigned char>(bytes[i - 1]);
        if ((c & 0xC0) == 0x80) continue;
        if (c < 0xC2 || c > 0xF4) return 0;  // not the start of a sequence that could go on
        std::size_t bad = 0;
        if (utf8_sequence(bytes, i - 1, bad) == 0 && i - 1 + bad == bytes.size())
            return bytes.size() - (i - 1);
        return 0;
    }
    return 0;
}

}  // namespace

std::string left_out_mark(std::size_t left_out) {
    return fmt::format("... {} bytes left out ...", left_out);
}

TextEnds text_ends(std::string_view bytes) {
    const std::string_view head = utf8_prefix(bytes, ESCAPED_TEXT_HEAD_BYTES);
    const std::string_view tail =
        utf8_suffix(bytes, ESCAPED_TEXT_MAX_BYTES - ESCAPED_TEXT_HEAD_BYTES);
    return {head, left_out_mark(bytes.size() - head.size() - tail.size()), tail};
}

std::string escape_outside(std::string_view bytes) {
    return escape_shown(bytes, false);
}

std::string escape_outside_multiline(std::string_view bytes) {
    return escape_shown(bytes, true);
}

std::string OutsideTextStream::escape(std::string_view piece) {
    held_.append(piece);
    const std::size_t keep = incomplete_tail(held_);
    std::string out = escape_controls(std::string_view(held_).substr(0, held_.size() - keep), true);
    held_.erase(0, held_.size() - keep);
    return out;
}

std::string OutsideTextStream::finish() {
    std::string out = escape_controls(held_, true);
    held_.clear();
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0 || !is_white_space(decode_at(s, i, n))) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // Walk forward, remembering where the last non-space character ended.
    std::size_t i = 0, end = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            i += bad;
            end = i;
            continue;
        }
        if (!is_white_space(decode_at(s, i, n))) end = i + n;
        i += n;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

Result<std::uint16_t> parse_u16(std::string_view s) {
    return parse_unsigned<std::uint16_t>(s);
}
Result<std::uint32_t> parse_u32(std::string_view s) {
    return parse_unsigned<std::uint32_t>(s);
}
Result<std::uint64_t> parse_u64(std::string_view s) {
    return parse_unsigned<std::uint64_t>(s);
}

Result<std::int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return fail("invalid digit found in string");
    }
    std::uint64_t mag = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (mag > (limit - d) / 10)
            return fail(negative ? "number too small to fit in target type"
                                 : "number too large to fit in target type");
        mag = mag * 10 + d;
    }
    if (negative) return static_cast<std::int64_t>(0 - mag);
    return static_cast<std::int64_t>(mag);
}

std::string exit_status_display(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = sigabbrev_np(sig);
        std::string out = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                 : fmt::format("signal: {}", sig);
        if (WCOREDUMP(wait_status)) out += " (core dumped)";
        return out;
    }
    return fmt::format("unix_wait_status({})", wait_status);
}

std::optional<int> exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

std::string optional_code_display(std::optional<int> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string seconds_display(std::chrono::milliseconds d) {
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace hearth
