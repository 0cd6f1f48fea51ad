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

// Incremental decoder of one byte stream. Bytes arrive in chunks of any size; each complete
// message is handed out once, in stream order. The first decoding error leaves the
// decoder corrupt for good.
class Streamer {
  public:
    Streamer() = default;

    // Appends the chunk and returns every message it completes, first completed first.
    Result<std::vector<Message>> feed(std::span<const std::uint8_t> chunk);
    Result<std::vector<Message>> feed(std::string_view chunk) {
        return feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    }

    bool is_corrupt() const { return !error_text_.empty(); }
    // Bytes held for a message not yet complete.
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    // Cuts all complete messages off the front of the buffer into messages_.
    Result<void> decode();
    void compact_before_append(std::size_t incoming);

    // The unconsumed bytes are buffer_[start_, size()); consumed bytes at the front are
    // dropped only now and then, so that a chunk holding many messages costs linear time.
    Bytes buffer_;
    std::size_t start_ = 0;
    std::string error_text_;
    std::vector<Message> messages_;
    bool header_meta_validated_ = false;
    bool body_meta_validated_ = false;
};

// Accepts a meta of the expected part kind (1 header, 2 body) with a known format, a known
// compression and a zero reserved byte; the length is not examined.
Result<void> check_meta(std::span<const std::uint8_t, META_LEN> meta, std::uint8_t expected_kind);

// Decodes one part's payload bytes as the meta's format and compression say.
Result<Payload> decode_payload(std::span<const std::uint8_t> bytes, std::uint8_t format,
                               std::uint8_t compression);

// Inflates one whole zlib stream (RFC 1950). Bytes after the end of the stream and a stream
// that stops before its end are errors.
Result<Bytes> zlib_decompress(std::span<const std::uint8_t> bytes);

// The bytes of one complete message, never compressed. Fails only when a payload is too
// long for the 32-bit length field.
Result<Bytes> encode_message(const Payload& header, const Payload& body);

// Debug forms, as they appear in log lines.
std::string debug_form(const Message& m);
std::string debug_form(const Payload& p);
std::string debug_form(const boost::json::value& v);
// Text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);
// "[1, 2, 3]"
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace hearth::binme
