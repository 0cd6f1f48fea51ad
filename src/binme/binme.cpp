#include "binme/binme.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace hearth::binme {

namespace {

// Holding on to a huge buffer after a huge message would keep that memory for the life of
// the connection.
constexpr std::size_t KEEP_CAPACITY = std::size_t{16} << 20;
// Deep enough for any real header; bounds the recursion of the parser and the debug form.
constexpr std::size_t JSON_MAX_DEPTH = 128;

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Builds the value like boost::json::parse, except for numbers with a fraction or an
// exponent: Boost's own conversion (1.81) can be off by an ulp, so a value would not survive
// being written out and read back; those are read again from their text with correct
// rounding. A number beyond the range of a double is refused rather than kept as an infinity,
// which has no JSON form.
class ExactNumberHandler {
  public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    explicit ExactNumberHandler(unsigned char* temp, std::size_t size) : st_({}, temp, size) {}

    boost::json::value_stack& stack() { return st_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        st_.push_object(n);
        return true;
    }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        st_.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st_.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st_.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st_.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st_.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        number_.clear();
        st_.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
        number_.clear();
        st_.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
        number_.append(s.data(), s.size());
        double exact = 0;
        const char* first = number_.data();
        const char* last = first + number_.size();
        const auto r = std::from_chars(first, last, exact);
        number_.clear();
        if (r.ec == std::errc::result_out_of_range) {
            // Too small rounds to zero; too large has no double.
            if (!(std::fabs(d) < 1.0)) {
                ec = boost::json::error::exponent_overflow;
                return false;
            }
            exact = std::copysign(0.0, d);
        } else if (r.ec != std::errc{} || r.ptr != last) {
            exact = d;  // not expected: the parser has already checked the syntax
        }
        st_.push_double(exact);
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&) {
        st_.push_bool(b);
        return true;
    }
    bool on_null(boost::json::error_code&) {
        st_.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    boost::json::value_stack st_;
    std::string number_;
};

Result<boost::json::value> parse_json(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = JSON_MAX_DEPTH;
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    boost::json::basic_parser<ExactNumberHandler> p(opts, temp, sizeof temp);
    p.handler().stack().reset();
    boost::json::error_code ec;
    // Exactly one value; white space around it is allowed, anything else is an error.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return fail(ec.message());
    return p.handler().stack().release();
}

bool json_equal_ordered(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_object() && b.is_object()) {
        const auto& oa = a.get_object();
        const auto& ob = b.get_object();
        if (oa.size() != ob.size()) return false;
        for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
            if (ia->key() != ib->key() || !json_equal_ordered(ia->value(), ib->value()))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        const auto& xa = a.get_array();
        const auto& xb = b.get_array();
        if (xa.size() != xb.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) {
            if (!json_equal_ordered(xa[i], xb[i])) return false;
        }
        return true;
    }
    return a == b;
}

std::string debug_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void append_debug(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "Null";
            return;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "Bool(true)" : "Bool(false)";
            return;
        case boost::json::kind::int64:
            out += fmt::format("Number({})", v.get_int64());
            return;
        case boost::json::kind::uint64:
            out += fmt::format("Number({})", v.get_uint64());
            return;
        case boost::json::kind::double_:
            out += "Number(" + debug_double(v.get_double()) + ")";
            return;
        case boost::json::kind::string:
            out += "String(" + debug_quote(v.get_string()) + ")";
            return;
        case boost::json::kind::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                append_debug(out, e);
            }
            out += "]";
            return;
        }
        case boost::json::kind::object: {
            out += "Object {";
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ", ";
                first = false;
                out += debug_quote(kv.key());
                out += ": ";
                append_debug(out, kv.value());
            }
            out += "}";
            return;
        }
    }
}

}  // namespace

// ---- Payload ----

const boost::json::value* Payload::as_json() const {
    const auto* j = std::get_if<Json>(&v_);
    return j ? &j->value : nullptr;
}
const std::string* Payload::as_string() const {
    const auto* s = std::get_if<String>(&v_);
    return s ? &s->text : nullptr;
}
const Bytes* Payload::as_binary() const {
    const auto* b = std::get_if<Binary>(&v_);
    return b ? &b->bytes : nullptr;
}

std::uint8_t Payload::format_code() const {
    switch (v_.index()) {
        case 0:
            return FORMAT_JSON;
        case 1:
            return FORMAT_STRING;
        default:
            return FORMAT_BINARY;
    }
}

Bytes Payload::to_bytes() const {
    if (const auto* j = std::get_if<Json>(&v_)) {
        const std::string text = boost::json::serialize(j->value);
        return Bytes(text.begin(), text.end());
    }
    if (const auto* s = std::get_if<String>(&v_)) return Bytes(s->text.begin(), s->text.end());
    return std::get<Binary>(v_).bytes;
}

bool Payload::Json::operator==(const Json& o) const {
    return json_equal_ordered(value, o.value);
}

// ---- decoding ----

Result<void> check_meta(std::span<const std::uint8_t, META_LEN> meta, std::uint8_t expected_kind) {
    const bool ok = meta[0] == expected_kind && meta[1] >= FORMAT_JSON &&
                    meta[1] <= FORMAT_BINARY && meta[2] <= COMPRESSION_ZLIB && meta[3] == 0;
    if (ok) return {};
    return fail(fmt::format("Malformed meta: {}", debug_bytes(meta)));
}

Result<Bytes> zlib_decompress(std::span<const std::uint8_t> bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15) != Z_OK) return fail("failed to initialise zlib inflater");
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    // The length field is 32 bits wide, so the whole input fits one zlib call; larger spans
    // only come from direct callers and are fed in steps.
    const std::uint8_t* in = bytes.data();
    std::size_t in_left = bytes.size();
    Bytes out;
    std::size_t produced = 0;
    out.resize(std::max<std::size_t>(256, std::min<std::size_t>(bytes.size() * 4, 1 << 20)));

    for (;;) {
        const uInt in_step = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = in_step;
        if (produced == out.size()) out.resize(out.size() * 2);
        const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT32_MAX);
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(room);

        const int ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t used = in_step - zs.avail_in;
        in += used;
        in_left -= used;
        produced += room - zs.avail_out;

        if (ret == Z_STREAM_END) {
            if (in_left > 0) return fail("failed to write whole buffer");
            out.resize(produced);
            return out;
        }
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR) return fail("corrupt deflate stream");
        if (ret == Z_MEM_ERROR) return fail("out of memory while inflating");
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(fmt::format("zlib error {}", ret));
        // No input left, room left for output and still no end: the stream was cut short.
        if (in_left == 0 && zs.avail_out > 0) return fail("zlib stream ends before its end");
    }
}

Result<Payload> decode_payload(std::span<const std::uint8_t> bytes, std::uint8_t format,
                               std::uint8_t compression) {
    if (compression > COMPRESSION_ZLIB) return fail("unsupported compression bit");
    if (format < FORMAT_JSON || format > FORMAT_BINARY) return fail("unsupported format bit");

    Bytes inflated;
    if (compression == COMPRESSION_ZLIB) {
        auto r = zlib_decompress(bytes);
        if (!r) return fail(std::move(r.error()));
        inflated = std::move(*r);
        bytes = inflated;
    }

    if (format == FORMAT_BINARY) {
        if (compression == COMPRESSION_ZLIB) return Payload::binary(std::move(inflated));
        return Payload::binary(Bytes(bytes.begin(), bytes.end()));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto bad = utf8_error_message(text)) return fail(std::move(*bad));
    if (format == FORMAT_STRING) return Payload::string(std::string(text));
    auto v = parse_json(text);
    if (!v) return fail(std::move(v.error()));
    return Payload::json(std::move(*v));
}

// ---- Streamer ----

void Streamer::compact_before_append(std::size_t incoming) {
    const std::size_t live = buffer_.size() - start_;
    if (live == 0) {
        if (buffer_.capacity() > KEEP_CAPACITY && incoming < KEEP_CAPACITY) Bytes().swap(buffer_);
        buffer_.clear();
        start_ = 0;
        return;
    }
    // Moving the live bytes costs no more than the bytes consumed since the last move, so
    // the total stays linear in the bytes fed.
    if (start_ > 0 && start_ >= live) {
        std::memmove(buffer_.data(), buffer_.data() + start_, live);
        buffer_.resize(live);
        start_ = 0;
    }
}

Result<std::vector<Message>> Streamer::feed(std::span<const std::uint8_t> chunk) {
    if (is_corrupt()) return fail("Streamer has corrupt state");
    compact_before_append(chunk.size());
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    if (auto r = decode(); !r) {
        error_text_ = r.error().what();
        if (error_text_.empty()) error_text_ = "binme decoding error";
        return fail(error_text_);
    }
    std::vector<Message> out;
    out.swap(messages_);
    return out;
}

Result<void> Streamer::decode() {
    for (;;) {
        const std::uint8_t* p = buffer_.data() + start_;
        const std::size_t avail = buffer_.size() - start_;
        if (avail < META_LEN) return {};

        if (!header_meta_validated_) {
            header_meta_validated_ = true;
            if (auto r =
                    check_meta(std::span<const std::uint8_t, META_LEN>(p, META_LEN), PART_HEADER);
                !r) {
                return r;
            }
        }
        const std::uint64_t n1 = read_be32(p + 4);
        if (avail < n1 + 2 * META_LEN) return {};

        const std::uint8_t* body_meta = p + META_LEN + n1;
        if (!body_meta_validated_) {
            body_meta_validated_ = true;
            if (auto r = check_meta(std::span<const std::uint8_t, META_LEN>(body_meta, META_LEN),
                                    PART_BODY);
                !r) {
                return r;
            }
        }
        const std::uint64_t n2 = read_be32(body_meta + 4);
        const std::uint64_t total = n1 + 2 * META_LEN + n2;
        if (avail < total) return {};

        auto header = decode_payload(std::span(p + META_LEN, n1), p[1], p[2]);
        if (!header) return fail(std::move(header.error()));
        auto body = decode_payload(std::span(body_meta + META_LEN, n2), body_meta[1], body_meta[2]);
        if (!body) return fail(std::move(body.error()));
        messages_.push_back(Message{std::move(*header), std::move(*body)});

        start_ += total;
        header_meta_validated_ = false;
        body_meta_validated_ = false;
        // A remainder of one meta or less waits for the next chunk.
        if (buffer_.size() - start_ <= META_LEN) return {};
    }
}

// ---- encoding ----

Result<Bytes> encode_message(const Payload& header, const Payload& body) {
    const Bytes h = header.to_bytes();
    const Bytes b = body.to_bytes();
    constexpr std::uint64_t max_len = std::numeric_limits<std::uint32_t>::max();
    for (const Bytes* part : {&h, &b}) {
        if (part->size() > max_len) {
            return fail(fmt::format("binme payload of {} bytes exceeds the limit of {} bytes",
                                    part->size(), max_len));
        }
    }
    Bytes out(2 * META_LEN + h.size() + b.size());
    std::uint8_t* p = out.data();
    p[0] = PART_HEADER;
    p[1] = header.format_code();
    write_be32(p + 4, static_cast<std::uint32_t>(h.size()));
    if (!h.empty()) std::memcpy(p + META_LEN, h.data(), h.size());
    p += META_LEN + h.size();
    p[0] = PART_BODY;
    p[1] = body.format_code();
    write_be32(p + 4, static_cast<std::uint32_t>(b.size()));
    if (!b.empty()) std::memcpy(p + META_LEN, b.data(), b.size());
    return out;
}

// ---- debug forms ----

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_debug_escaped(out, text);
    out += '"';
    return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", bytes[i]);
    }
    out += "]";
    return out;
}

std::string debug_form(const boost::json::value& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

std::string debug_form(const Payload& p) {
    if (const auto* j = p.as_json()) return "Json(" + debug_form(*j) + ")";
    if (const auto* s = p.as_string()) return "String(" + debug_quote(*s) + ")";
    return "Binary(" + debug_bytes(*p.as_binary()) + ")";
}

std::string debug_form(const Message& m) {
    return "Message { header: " + debug_form(m.header) + ", body: " + debug_form(m.body) + " }";
}

}  // namespace hearth::binme
