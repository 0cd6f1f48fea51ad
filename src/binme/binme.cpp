#include "binme/binme.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "common/text.hpp"

namespace hearth::binme {

namespace {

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

    ExactNumberHandler(boost::json::storage_ptr sp, unsigned char* temp, std::size_t size)
        : st_(std::move(sp), temp, size) {}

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
        // The text is whole unless the parser met the number in pieces; a long number is not
        // copied then.
        std::string_view whole(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            whole = number_;
        }
        double exact = 0;
        const char* first = whole.data();
        const char* last = first + whole.size();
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

// What one JSON part may still allocate while it is read: its own cap and the feed's sum.
struct JsonCharge {
    std::size_t part_left;
    detail::Held* held;
    bool held_exceeded = false;
};
struct JsonExceeded {};

// Set while a JSON part is read on this thread. Parsing runs from start to end on one thread
// and allocates nothing but its own value and stack in that time, so whatever passes through
// the resource then belongs to that part.
thread_local JsonCharge* t_json_charge = nullptr;

// The memory resource of every decoded JSON value: plain operator new (as Boost.JSON's default
// resource, whose alignment suffices for every JSON type), charged while a part is read and
// free of charge afterwards, so later copies of the value (on any thread) are not limited.
// Shared by all values and never destroyed, so a value needs no reference count to keep it.
class ChargedResource final : public boost::json::memory_resource {
  private:
    // A value is made of many small blocks: each is charged what the heap spends on it (its
    // size rounded up to 16 bytes, with the allocator's header; at least 32 bytes).
    static std::size_t cost(std::size_t n) { return std::max<std::size_t>(32, (n + 23) & ~15); }

    void* do_allocate(std::size_t n, std::size_t) override {
        if (JsonCharge* c = t_json_charge) {
            const std::size_t charge = cost(n);
            if (charge > c->part_left) throw JsonExceeded{};
            if (!c->held->take(charge)) {
                c->held_exceeded = true;
                throw JsonExceeded{};
            }
            c->part_left -= charge;
        }
        return ::operator new(n);
    }
    void do_deallocate(void* p, std::size_t n, std::size_t) override {
        if (JsonCharge* c = t_json_charge) {
            c->part_left += cost(n);
            c->held->give(cost(n));
        }
        ::operator delete(p);
    }
    bool do_is_equal(const boost::json::memory_resource& o) const noexcept override {
        return this == &o;
    }
};

boost::json::storage_ptr charged_storage() {
    alignas(ChargedResource) static unsigned char place[sizeof(ChargedResource)];
    static ChargedResource* const resource = new (place) ChargedResource;
    return boost::json::storage_ptr(resource);
}

std::string held_error(const detail::Held& held) {
    return fmt::format("binme messages of one chunk need more than {} bytes of memory", held.limit);
}

Result<boost::json::value> parse_json(std::string_view text, std::size_t max_bytes,
                                      detail::Held& held) {
    boost::json::parse_options opts;
    opts.max_depth = JSON_MAX_DEPTH;
    const boost::json::storage_ptr sp = charged_storage();
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    JsonCharge charge{max_bytes, &held};
    struct Arm {
        explicit Arm(JsonCharge* c) { t_json_charge = c; }
        ~Arm() { t_json_charge = nullptr; }
    };
    try {
        const Arm arm(&charge);
        boost::json::basic_parser<ExactNumberHandler> p(opts, sp, temp, sizeof temp);
        p.handler().stack().reset(sp);
        boost::json::error_code ec;
        // Exactly one value; white space around it is allowed, anything else is an error.
        const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
        if (!ec && n < text.size()) ec = boost::json::error::extra_data;
        if (ec) return fail(ec.message());
        return p.handler().stack().release();
    } catch (const JsonExceeded&) {
        if (charge.held_exceeded) return fail(held_error(held));
        return fail(fmt::format("JSON value needs more than {} bytes of memory", max_bytes));
    }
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

// Quoted text; past DEBUG_FULL_BYTES only its start, cut at a character boundary.
void append_quoted(std::string& out, std::string_view text) {
    const bool shorten = text.size() > DEBUG_FULL_BYTES;
    std::string_view shown = text;
    if (shorten) {
        std::size_t cut = DEBUG_TEXT_PREVIEW_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        shown = text.substr(0, cut);
    }
    out += '"';
    append_debug_escaped(out, shown);
    out += '"';
    if (shorten) out += fmt::format("... {} bytes", text.size());
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    const bool shorten = bytes.size() > DEBUG_FULL_BYTES;
    const std::size_t shown = shorten ? DEBUG_BYTES_PREVIEW : bytes.size();
    out += '[';
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
    }
    out += ']';
    if (shorten) out += fmt::format("... {} bytes", bytes.size());
}

// Elements of arrays and objects stop once `out` has reached `limit` characters; the rest
// are counted, not shown.
void append_debug(std::string& out, const boost::json::value& v, std::size_t limit) {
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
            out += "String(";
            append_quoted(out, v.get_string());
            out += ")";
            return;
        case boost::json::kind::array: {
            out += "Array [";
            const auto& a = v.get_array();
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                if (out.size() >= limit) {
                    out += fmt::format("... {} more", a.size() - i);
                    break;
                }
                append_debug(out, a[i], limit);
            }
            out += "]";
            return;
        }
        case boost::json::kind::object: {
            out += "Object {";
            const auto& o = v.get_object();
            std::size_t i = 0;
            for (const auto& kv : o) {
                if (i) out += ", ";
                if (out.size() >= limit) {
                    out += fmt::format("... {} more", o.size() - i);
                    break;
                }
                ++i;
                append_quoted(out, kv.key());
                out += ": ";
                append_debug(out, kv.value(), limit);
            }
            out += "}";
            return;
        }
    }
}

void append_payload(std::string& out, const Payload& p) {
    if (const auto* j = p.as_json()) {
        out += "Json(";
        append_debug(out, *j, out.size() + DEBUG_FORM_BUDGET);
    } else if (const auto* s = p.as_string()) {
        out += "String(";
        append_quoted(out, *s);
    } else {
        out += "Binary(";
        append_bytes(out, *p.as_binary());
    }
    out += ')';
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

namespace {

// Output is made in steps of at most this size: the zero fill of a step and zlib's writing
// over it stay in the cache.
constexpr std::size_t INFLATE_STEP = 256 * 1024;
constexpr std::size_t INFLATE_FIRST_MIN = 4 * 1024;
constexpr std::size_t INFLATE_FIRST_RATIO = 8;
// Output past the first chunk goes into chunks of this size, joined once at the end.
constexpr std::size_t INFLATE_CHUNK = std::size_t{1} << 20;

// Inflates in one pass. The output goes into a first chunk sized from the input (eight times
// it: logs and other text inflate to five to ten times their size, binaries to less), which
// is the result when it suffices; a smaller first chunk grows by doubling up to the size of
// a chunk. Past that, the output goes into further chunks that are joined once at the end,
// each freed as soon as it is copied.
//
// What is charged to `held` is the memory the output takes up: each step's room as it is
// filled (room a chunk has reserved but never reached is never touched), and the joined
// result as it is copied while the chunks go. The result keeps the charge of its whole
// capacity; one that fills less than half of a first chunk larger than a step is first
// copied into a buffer of its size, so little room goes unused while the message lives.
Result<Bytes> inflate_into(std::span<const std::uint8_t> bytes, std::size_t max_out,
                           detail::Held& held) {
    z_stream zs{};
    if (inflateInit2(&zs, 15) != Z_OK) return fail("failed to initialise zlib inflater");
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::size_t charged = 0;
    struct Refund {
        detail::Held& held;
        std::size_t& charged;
        ~Refund() { held.give(charged); }
    } refund{held, charged};
    auto take = [&](std::size_t n) {
        if (!held.take(n)) return false;
        charged += n;
        return true;
    };
    auto give = [&](std::size_t n) {
        held.give(n);
        charged -= n;
    };

    // One byte past the cap tells a stream that inflates to more.
    const std::size_t room_cap = std::min(max_out, std::numeric_limits<std::size_t>::max() - 1) + 1;
    struct Chunk {
        Bytes bytes;
        std::size_t reached = 0;  // the furthest size it was filled to, all charged
    };
    std::vector<Chunk> chunks(1);
    chunks[0].bytes.reserve(std::clamp(bytes.size() * INFLATE_FIRST_RATIO,
                                       std::min(INFLATE_FIRST_MIN, room_cap), room_cap));
    std::size_t produced = 0;

    // The length field is 32 bits wide, so the whole input fits one zlib call; larger spans
    // only come from direct callers and are fed in steps.
    const std::uint8_t* in = bytes.data();
    std::size_t in_left = bytes.size();
    for (;;) {
        if (chunks.back().bytes.size() == chunks.back().bytes.capacity()) {
            Chunk& last = chunks.back();
            if (chunks.size() == 1 && last.bytes.capacity() < INFLATE_CHUNK) {
                // A small first chunk grows geometrically up to a chunk's size: a short
                // stream is not split, and what is copied stays small.
                // The copy is charged while the old buffer still exists.
                if (!take(last.bytes.size())) return fail(held_error(held));
                last.bytes.reserve(std::min({std::max(2 * last.bytes.capacity(), INFLATE_FIRST_MIN),
                                             INFLATE_CHUNK, room_cap}));
                give(last.reached);
                last.reached = last.bytes.size();
            } else {
                chunks.emplace_back().bytes.reserve(std::min(INFLATE_CHUNK, room_cap - produced));
            }
        }
        Chunk& chunk = chunks.back();
        Bytes& out = chunk.bytes;
        const std::size_t made_before = out.size();
        const std::size_t room = std::min({out.capacity() - made_before, INFLATE_STEP,
                                           std::size_t{std::numeric_limits<uInt>::max()}});
        if (made_before + room > chunk.reached) {
            if (!take(made_before + room - chunk.reached)) return fail(held_error(held));
            chunk.reached = made_before + room;
        }
        out.resize(made_before + room);
        const uInt in_step =
            static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = in_step;
        zs.next_out = out.data() + made_before;
        zs.avail_out = static_cast<uInt>(room);

        const int ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t used = in_step - zs.avail_in;
        in += used;
        in_left -= used;
        out.resize(made_before + room - zs.avail_out);
        produced += room - zs.avail_out;

        if (produced > max_out) {
            return fail(fmt::format("zlib stream inflates to more than {} bytes", max_out));
        }
        if (ret == Z_STREAM_END) {
            if (in_left > 0) return fail("failed to write whole buffer");
            break;
        }
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR) return fail("corrupt deflate stream");
        if (ret == Z_MEM_ERROR) return fail("out of memory while inflating");
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(fmt::format("zlib error {}", ret));
        // No input left, room left for output and still no end: the stream was cut short.
        if (in_left == 0 && zs.avail_out > 0) return fail("zlib stream ends before its end");
    }

    Bytes& first = chunks[0].bytes;
    const bool sparse = first.capacity() > INFLATE_STEP && produced < first.capacity() / 2;
    if (chunks.size() == 1 && !sparse) {
        // The result is charged for all of its room from here on.
        if (!take(first.capacity() - chunks[0].reached)) return fail(held_error(held));
        charged = 0;
        return std::move(first);
    }
    Bytes out;
    out.reserve(produced);
    for (Chunk& part : chunks) {
        if (!take(part.bytes.size())) return fail(held_error(held));
        out.insert(out.end(), part.bytes.begin(), part.bytes.end());
        Bytes().swap(part.bytes);
        give(part.reached);
    }
    charged = 0;
    return out;
}

// Decodes one part, charging what it makes to `held`: the result stays charged, whatever
// passed through on the way is given back.
Result<Payload> decode_part(std::span<const std::uint8_t> bytes, std::uint8_t format,
                            std::uint8_t compression, const Limits& limits, detail::Held& held) {
    if (compression > COMPRESSION_ZLIB) return fail("unsupported compression bit");
    if (format < FORMAT_JSON || format > FORMAT_BINARY) return fail("unsupported format bit");

    Bytes inflated;
    if (compression == COMPRESSION_ZLIB) {
        auto r = inflate_into(bytes, limits.max_inflated_bytes, held);
        if (!r) return fail(std::move(r.error()));
        inflated = std::move(*r);
        if (format == FORMAT_BINARY) return Payload::binary(std::move(inflated));
        bytes = inflated;
    }
    struct Release {
        detail::Held& held;
        Bytes& inflated;
        ~Release() { held.give(inflated.capacity()); }
    } release{held, inflated};

    if (format == FORMAT_BINARY) {
        if (!held.take(bytes.size())) return fail(held_error(held));
        return Payload::binary(Bytes(bytes.begin(), bytes.end()));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto bad = utf8_error_message(text)) return fail(std::move(*bad));
    if (format == FORMAT_STRING) {
        if (!held.take(text.size() + 1)) return fail(held_error(held));
        return Payload::string(std::string(text));
    }
    auto v = parse_json(text, limits.max_json_bytes, held);
    if (!v) return fail(std::move(v.error()));
    return Payload::json(std::move(*v));
}

// Buffers larger than this are given back once their message is complete.
constexpr std::size_t KEEP_CAPACITY = std::size_t{1} << 20;
// What a message costs beside its parts, counting the list that holds it while it grows.
constexpr std::size_t MESSAGE_COST = 3 * sizeof(Message);

}  // namespace

Result<Bytes> zlib_decompress(std::span<const std::uint8_t> bytes, std::size_t max_out) {
    detail::Held unlimited;
    return inflate_into(bytes, max_out, unlimited);
}

Result<Payload> decode_payload(std::span<const std::uint8_t> bytes, std::uint8_t format,
                               std::uint8_t compression, const Limits& limits) {
    detail::Held held{.used = 0, .limit = limits.max_held_bytes};
    return decode_part(bytes, format, compression, limits, held);
}

// ---- Streamer ----

Result<std::vector<Message>> Streamer::feed(std::span<const std::uint8_t> chunk) {
    if (is_corrupt()) return fail("Streamer has corrupt state");
    // A chunk that only adds to a message whose room is reserved, and does not complete it:
    // nothing to check or decode.
    if (!buffer_.empty() && chunk.size() < need_ - buffer_.size() && buffer_.capacity() >= need_) {
        buffer_.insert(buffer_.end(), chunk.data(), chunk.data() + chunk.size());
        return std::vector<Message>{};
    }
    held_ = detail::Held{.used = buffer_.capacity(), .limit = limits_.max_held_bytes};
    if (auto r = take(chunk); !r) {
        error_text_ = r.error().what();
        if (error_text_.empty()) error_text_ = "binme decoding error";
        // Nothing of it is handed out, now or later.
        std::vector<Message>().swap(messages_);
        Bytes().swap(buffer_);
        return fail(error_text_);
    }
    std::vector<Message> out;
    out.swap(messages_);
    return out;
}

Result<void> Streamer::take(std::span<const std::uint8_t> chunk) {
    bool after_message = false;
    if (!buffer_.empty()) {
        // Finish the message that earlier chunks began, taking from this chunk only what it
        // lacks, so that the buffer never holds more than that one message.
        for (;;) {
            if (buffer_.size() < need_) {
                if (chunk.empty()) return {};
                const std::size_t n = std::min(need_ - buffer_.size(), chunk.size());
                if (auto r = reserve_buffer(need_); !r) return r;
                buffer_.insert(buffer_.end(), chunk.data(), chunk.data() + n);
                chunk = chunk.subspan(n);
                if (buffer_.size() < need_) return {};
            }
            auto completed = advance_buffer();
            if (!completed) return fail(std::move(completed.error()));
            if (*completed) break;
        }
        after_message = true;
    }
    auto used = decode(chunk, after_message);
    if (!used) return fail(std::move(used.error()));
    // Only the start of a message that is not yet complete stays behind.
    const auto rest = chunk.subspan(*used);
    if (rest.empty()) return {};
    need_ = need_for(rest);
    if (auto r = reserve_buffer(std::max(need_, rest.size())); !r) return r;
    buffer_.assign(rest.begin(), rest.end());
    return {};
}

std::size_t Streamer::need_for(std::span<const std::uint8_t> front) const {
    // A lone meta after a message is validated when the next chunk arrives: at once then.
    if (front.size() < META_LEN || !header_meta_validated_) return META_LEN;
    const std::size_t header_end = std::size_t{read_be32(front.data() + 4)} + 2 * META_LEN;
    if (front.size() < header_end || !body_meta_validated_) return header_end;
    return header_end + read_be32(front.data() + header_end - 4);
}

Result<void> Streamer::reserve_buffer(std::size_t n) {
    const std::size_t old = buffer_.capacity();
    if (n <= old) return {};
    if (!held_.take(n)) return fail(held_error(held_));
    buffer_.reserve(n);
    held_.give(old);
    return {};
}

void Streamer::release_buffer() {
    buffer_.clear();
    // A huge message would otherwise keep its memory for the life of the connection.
    if (buffer_.capacity() > KEEP_CAPACITY) {
        held_.give(buffer_.capacity());
        Bytes().swap(buffer_);
    }
    need_ = META_LEN;
}

Result<bool> Streamer::advance_buffer() {
    const std::uint8_t* p = buffer_.data();
    const std::uint64_t n1 = read_be32(p + 4);
    if (!header_meta_validated_) {
        header_meta_validated_ = true;
        if (auto r = check_meta_and_length(p, PART_HEADER, n1 + 2 * META_LEN); !r)
            return fail(std::move(r.error()));
        need_ = n1 + 2 * META_LEN;
        return false;
    }
    const std::uint8_t* body_meta = p + META_LEN + n1;
    const std::uint64_t n2 = read_be32(body_meta + 4);
    if (!body_meta_validated_) {
        body_meta_validated_ = true;
        if (auto r = check_meta_and_length(body_meta, PART_BODY, n1 + 2 * META_LEN + n2); !r)
            return fail(std::move(r.error()));
        need_ = n1 + 2 * META_LEN + n2;
        return false;
    }
    if (auto r = decode_message(p, n1, n2); !r) return fail(std::move(r.error()));
    header_meta_validated_ = false;
    body_meta_validated_ = false;
    release_buffer();
    return true;
}

Result<void> Streamer::check_meta_and_length(const std::uint8_t* meta, std::uint8_t kind,
                                             std::uint64_t announced) const {
    if (auto r = check_meta(std::span<const std::uint8_t, META_LEN>(meta, META_LEN), kind); !r)
        return r;
    if (announced <= limits_.max_message_bytes) return {};
    // A header meta knows only the start of the message; a body meta, all of it.
    return fail(fmt::format("binme message of {}{} bytes exceeds the limit of {} bytes",
                            kind == PART_HEADER ? "at least " : "", announced,
                            limits_.max_message_bytes));
}

Result<void> Streamer::decode_message(const std::uint8_t* p, std::size_t n1, std::size_t n2) {
    if (!held_.take(MESSAGE_COST)) return fail(held_error(held_));
    const std::uint8_t* body_meta = p + META_LEN + n1;
    auto header = decode_part(std::span(p + META_LEN, n1), p[1], p[2], limits_, held_);
    if (!header) return fail(std::move(header.error()));
    auto body = decode_part(std::span(body_meta + META_LEN, n2), body_meta[1], body_meta[2],
                            limits_, held_);
    if (!body) return fail(std::move(body.error()));
    messages_.push_back(Message{std::move(*header), std::move(*body)});
    return {};
}

Result<std::size_t> Streamer::decode(std::span<const std::uint8_t> bytes, bool after_message) {
    std::size_t pos = 0;
    for (bool first = !after_message;; first = false) {
        const std::uint8_t* p = bytes.data() + pos;
        const std::size_t avail = bytes.size() - pos;
        // More data needed; a remainder of one meta after a message waits for the next chunk.
        if (avail < META_LEN || (!first && avail == META_LEN)) return pos;

        const std::uint64_t n1 = read_be32(p + 4);
        if (!header_meta_validated_) {
            header_meta_validated_ = true;
            // Refused before any of it is buffered.
            if (auto r = check_meta_and_length(p, PART_HEADER, n1 + 2 * META_LEN); !r)
                return fail(std::move(r.error()));
        }
        if (avail < n1 + 2 * META_LEN) return pos;

        const std::uint8_t* body_meta = p + META_LEN + n1;
        const std::uint64_t n2 = read_be32(body_meta + 4);
        const std::uint64_t total = n1 + 2 * META_LEN + n2;
        if (!body_meta_validated_) {
            body_meta_validated_ = true;
            if (auto r = check_meta_and_length(body_meta, PART_BODY, total); !r)
                return fail(std::move(r.error()));
        }
        if (avail < total) return pos;

        if (auto r = decode_message(p, n1, n2); !r) return fail(std::move(r.error()));
        pos += total;
        header_meta_validated_ = false;
        body_meta_validated_ = false;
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
    append_quoted(out, text);
    return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_bytes(out, bytes);
    return out;
}

std::string debug_form(const boost::json::value& v) {
    std::string out;
    append_debug(out, v, DEBUG_FORM_BUDGET);
    return out;
}

std::string debug_form(const Payload& p) {
    std::string out;
    append_payload(out, p);
    return out;
}

std::string debug_form(const Message& m) {
    std::string out = "Message { header: ";
    append_payload(out, m.header);
    out += ", body: ";
    append_payload(out, m.body);
    out += " }";
    return out;
}

}  // namespace hearth::binme
