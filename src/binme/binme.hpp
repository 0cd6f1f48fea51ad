// binme: the framing of the messages exchanged with the supervisor.
//
// A message is a header part followed by a body part. Each part is an 8-byte meta
// (part kind, format, compression, reserved, big-endian payload length) and then the payload.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace hearth::binme {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t META_LEN = 8;
inline constexpr std::uint8_t PART_HEADER = 1;
inline constexpr std::uint8_t PART_BODY = 2;
inline constexpr std::uint8_t FORMAT_JSON = 1;
inline constexpr std::uint8_t FORMAT_STRING = 2;
inline constexpr std::uint8_t FORMAT_BINARY = 3;
inline constexpr std::uint8_t COMPRESSION_NONE = 0;
inline constexpr std::uint8_t COMPRESSION_ZLIB = 1;

// The WebSocket message limit: nothing that one message of the supervisor makes the decoder
// hold should grow past what the supervisor could send in one message.
inline constexpr std::size_t DEFAULT_LIMIT_BYTES = std::size_t{64} << 20;
// What one chunk may make the decoder hold at once, in sum. With the chunk itself (at most one
// WebSocket message) beside it, a supervisor can make the connection hold no more than about
// 160 MiB, whatever it sends.
inline constexpr std::size_t DEFAULT_HELD_BYTES = std::size_t{96} << 20;

// What one stream may make the decoder hold. Going past a limit is a decoding error.
struct Limits {
    // One message as it stands on the wire, metas included; refused as soon as a meta
    // announces more, before its bytes are buffered.
    std::size_t max_message_bytes = DEFAULT_LIMIT_BYTES;
    // One part after inflating.
    std::size_t max_inflated_bytes = DEFAULT_LIMIT_BYTES;
    // The memory that reading one JSON part may take: the value and the parser's stack. A
    // value takes several times the bytes of its text (16 bytes for each "0," of an array).
    std::size_t max_json_bytes = DEFAULT_LIMIT_BYTES;
    // Everything that one feed makes the decoder hold at once: the buffered start of a message
    // not yet complete, and all that the chunk decodes (inflated parts, JSON values, text,
    // bytes, the messages themselves) until it is handed out. The caps above hold per part;
    // this one holds for the sum, so that a chunk of many parts, each within its caps, cannot
    // add up to more.
    std::size_t max_held_bytes = DEFAULT_HELD_BYTES;
};

// Debug forms stay exact for text and bytes of up to DEBUG_FULL_BYTES; longer ones show their
// start and their length. A payload's form lists no further elements of an array or object
// once it has reached DEBUG_FORM_BUDGET characters.
inline constexpr std::size_t DEBUG_FULL_BYTES = 4096;
inline constexpr std::size_t DEBUG_TEXT_PREVIEW_BYTES = 256;
inline constexpr std::size_t DEBUG_BYTES_PREVIEW = 32;
inline constexpr std::size_t DEBUG_FORM_BUDGET = 16384;

// One decoded part. JSON objects keep their keys in document (or insertion) order, which
// boost::json::object does by itself.
class Payload {
  public:
    struct Json {
        boost::json::value value;
        // Objects compare key by key in their stored order.
        bool operator==(const Json& o) const;
    };
    struct String {
        std::string text;  // valid UTF-8
        bool operator==(const String&) const = default;
    };
    struct Binary {
        Bytes bytes;
        bool operator==(const Binary&) const = default;
    };
    using Variant = std::variant<Json, String, Binary>;

    Payload() : v_(Json{}) {}
    Payload(Json j) : v_(std::move(j)) {}
    Payload(String s) : v_(std::move(s)) {}
    Payload(Binary b) : v_(std::move(b)) {}

    static Payload json(boost::json::value v) { return Payload(Json{std::move(v)}); }
    static Payload string(std::string s) { return Payload(String{std::move(s)}); }
    static Payload binary(Bytes b) { return Payload(Binary{std::move(b)}); }

    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    // Null when the payload is of another kind.
    const boost::json::value* as_json() const;
    const std::string* as_string() const;
    const Bytes* as_binary() const;

    // 1 for Json, 2 for String, 3 for Binary.
    std::uint8_t format_code() const;
    // The wire bytes: compact JSON text, the UTF-8 text or the bytes as they are.
    Bytes to_bytes() const;

    bool operator==(const Payload&) const = default;

  private:
    Variant v_;
};

struct Message {
    Payload header;
    Payload body;
    bool operator==(const Message&) const = default;
};

namespace detail {
// Memory charged against one limit: what the decoder holds, in bytes.
struct Held {
    std::size_t used = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
    bool take(std::size_t n) {
        if (n > limit - used) return false;
        used += n;
        return true;
    }
    void give(std::size_t n) { used -= n; }
};
}  // namespace detail

// Incremental decoder of one byte stream. Bytes arrive in chunks of any size; each complete
// message is handed out once, in stream order. The first decoding error leaves the
// decoder corrupt for good. The buffer never holds more than one incomplete message: the
// messages that a chunk completes are decoded straight from the chunk. While a message is
// incomplete and its length known, a feed only copies bytes into the buffer.
class Streamer {
  public:
    explicit Streamer(Limits limits = {}) : limits_(limits) {}

    // Appends the chunk and returns every message it completes, first completed first.
    Result<std::vector<Message>> feed(std::span<const std::uint8_t> chunk);
    Result<std::vector<Message>> feed(std::string_view chunk) {
        return feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    }

    bool is_corrupt() const { return !error_text_.empty(); }
    // Bytes held for a message not yet complete.
    std::size_t buffered() const { return buffer_.size(); }

  private:
    Result<void> take(std::span<const std::uint8_t> chunk);
    // Moves the message at the front of the buffer on, once the buffer holds need_ bytes:
    // validates a meta, or decodes the complete message. True when a message was completed.
    Result<bool> advance_buffer();
    // Cuts the complete messages off the front of `bytes` into messages_ and gives how many
    // bytes they took. `after_message`: the bytes follow a message completed by this chunk,
    // so a lone meta at their end waits for the next chunk.
    Result<std::size_t> decode(std::span<const std::uint8_t> bytes, bool after_message);
    Result<void> decode_message(const std::uint8_t* p, std::size_t n1, std::size_t n2);
    // The buffer size at which the message that `front` begins can move on.
    std::size_t need_for(std::span<const std::uint8_t> front) const;
    Result<void> reserve_buffer(std::size_t n);
    void release_buffer();
    // check_meta, then the length the meta announces (at least that much for a header meta,
    // the whole message for a body meta) against the message limit.
    Result<void> check_meta_and_length(const std::uint8_t* meta, std::uint8_t kind,
                                       std::uint64_t announced) const;

    Bytes buffer_;
    std::size_t need_ = META_LEN;
    std::string error_text_;
    std::vector<Message> messages_;
    bool header_meta_validated_ = false;
    bool body_meta_validated_ = false;
    Limits limits_;
    detail::Held held_;
};

// Accepts a meta of the expected part kind (1 header, 2 body) with a known format, a known
// compression and a zero reserved byte; the length is not examined.
Result<void> check_meta(std::span<const std::uint8_t, META_LEN> meta, std::uint8_t expected_kind);

// Decodes one part's payload bytes as the meta's format and compression say. The message
// limit does not apply here; the others do, the sum counting this one part.
Result<Payload> decode_payload(std::span<const std::uint8_t> bytes, std::uint8_t format,
                               std::uint8_t compression, const Limits& limits = {});

// Inflates one whole zlib stream (RFC 1950). Bytes after the end of the stream, a stream
// that stops before its end and more than `max_out` bytes of output are errors. One pass; a
// small first buffer doubles up to 1 MiB, output past that is joined once at the end, and no
// buffer takes more than `max_out` + 1 bytes.
Result<Bytes> zlib_decompress(std::span<const std::uint8_t> bytes,
                              std::size_t max_out = DEFAULT_LIMIT_BYTES);

// The bytes of one complete message, never compressed. Fails only when a payload is too
// long for the 32-bit length field.
Result<Bytes> encode_message(const Payload& header, const Payload& body);

// Debug forms, as they appear in log lines (shortened as DEBUG_FULL_BYTES and
// DEBUG_FORM_BUDGET say).
std::string debug_form(const Message& m);
std::string debug_form(const Payload& p);
std::string debug_form(const boost::json::value& v);
// Text in double quotes, with quotes, backslashes and control characters escaped; longer
// text reads "start"... N bytes.
std::string debug_quote(std::string_view text);
// "[1, 2, 3]"; longer sequences read [1, 2, 3]... N bytes.
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace hearth::binme
