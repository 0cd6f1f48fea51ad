// Small text helpers shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hearth {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The strict decoder's message for bytes that are not UTF-8, naming the first invalid
// position: "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I" when the input ends inside a sequence. Absent for valid UTF-8.
std::optional<std::string> utf8_error_message(std::string_view bytes);

// Appends valid UTF-8 text in its debug form, without the surrounding quotes: a backslash
// before a double quote or a backslash; \n, \r, \t and \0 for those characters; other control
// characters (C0, DEL and C1) as \u{hex}; everything else as it is.
void append_debug_escaped(std::string& out, std::string_view valid_utf8);

// The same for a start of `bytes`: appends their debug form one character at a time while it
// fits in `max` bytes, so no escape is ever split, and gives how many of `bytes` it showed.
std::size_t append_debug_escaped_within(std::string& out, std::string_view bytes, std::size_t max);

// The same for the end of `bytes`: appends the debug form of the longest end of them that
// fits in `max` bytes, beginning with a whole character and a whole escape, and gives how
// many of `bytes` it showed.
std::size_t append_debug_escaped_end_within(std::string& out, std::string_view bytes,
                                            std::size_t max);

// How much of one outside text escape_outside and escape_outside_multiline show: a log line's
// worth, of which the first three quarters come from its start, the rest from its end.
inline constexpr std::size_t ESCAPED_TEXT_MAX_BYTES = 64 * 1024;
inline constexpr std::size_t ESCAPED_TEXT_HEAD_BYTES = ESCAPED_TEXT_MAX_BYTES / 4 * 3;
// What stands between the start and the end of an outside text too long to show whole:
// "... N bytes left out ...".
std::string left_out_mark(std::size_t left_out);
// What is shown of an outside text longer than ESCAPED_TEXT_MAX_BYTES: its start
// (ESCAPED_TEXT_HEAD_BYTES at most) and its end (the rest), neither cutting a character, and
// the left_out_mark of what lies between them.
struct TextEnds {
    std::string_view head;
    std::string mark;
    std::string_view tail;
};
TextEnds text_ends(std::string_view bytes);

// The longest start of `s` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max);
// The longest end of `s` of at most `max` bytes that does not begin inside a UTF-8 sequence.
std::string_view utf8_suffix(std::string_view s, std::size_t max);

// Text from outside the system (the container, the supervisor, a child's output) made safe
// for one log line or a terminal: invalid UTF-8 becomes U+FFFD and every control character
// (C0 including line breaks and tabs, DEL, C1) is written as \n, \r, \t, \0 or \u{hex}.
// Quotes and backslashes stay as they are, so paths and messages read unchanged. Past
// ESCAPED_TEXT_MAX_BYTES only its start and its end are shown, with left_out_mark between
// them (ESCAPED_TEXT_MAX_BYTES bytes of the text in all): no log line shows more, and what a
// failing program printed last, where it says why, stays.
std::string escape_outside(std::string_view bytes);
// The same, but line feeds stay: for outside text that the system shows on several lines
// (the causes of an error report, a child's captured output), so no escape sequence or
// carriage return reaches the reader.
std::string escape_outside_multiline(std::string_view bytes);

// escape_outside_multiline for outside text that arrives in pieces (a child's output as it
// is read): the pieces escaped one after the other give what the whole would. A UTF-8
// sequence split between two pieces is held back until its rest arrives.
class OutsideTextStream {
  public:
    // The escaped text of what was held back and `piece`, up to an incomplete sequence at the
    // end, which is held back.
    std::string escape(std::string_view piece);
    // What is still held back, escaped (invalid UTF-8 by now): call once the text has ended.
    std::string finish();

  private:
    std::string held_;
};

// Removes Unicode White_Space from both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Unsigned decimal parsers: an optional leading "+", then one or more digits and nothing
// else. Errors read "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
Result<std::uint16_t> parse_u16(std::string_view s);
Result<std::uint32_t> parse_u32(std::string_view s);
Result<std::uint64_t> parse_u64(std::string_view s);
// Signed form: an optional "+" or "-" sign; too small reads
// "number too small to fit in target type".
Result<std::int64_t> parse_i64(std::string_view s);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
// Takes a wait status as returned by waitpid.
std::string exit_status_display(int wait_status);
// The exit code of a wait status, absent when a signal ended the process.
std::optional<int> exit_code_of(int wait_status);
// "Some(N)" or "None".
std::string optional_code_display(std::optional<int> code);

// A duration in seconds as the time limits' messages show it: "60", "0.3".
std::string seconds_display(std::chrono::milliseconds d);

}  // namespace hearth
