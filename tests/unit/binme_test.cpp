/*
 * Exercises the binme message codec: the 8-byte meta check, decoding of single payloads, zlib
 * inflation, encoding, and the Streamer that cuts messages out of bytes fed in chunks. On the wire
 * a message is a header meta, the header payload, a body meta and the body payload; each meta ends
 * in a big-endian 32-bit length. Most tests compare debug_form strings or error texts exactly, so
 * any change in wording shows up here. Streamer cases feed chunks in order and check each feed's
 * result, including the corrupt state a failure leaves and the limits on message size, inflation,
 * JSON memory and one chunk's total.
 */
#include "binme/binme.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/binme_wire.hpp"
#include "support/zlib_zeros.hpp"

namespace binme = hearth::binme;
using binme::Bytes;
using binme::Message;
using binme::Payload;
using binme::Streamer;
using hearth::test::bytes_of;
using hearth::test::cat;
using hearth::test::meta;
using hearth::test::wire;
using hearth::test::zlib_zeros;

namespace {

// Both parts are marked as JSON and sent uncompressed.
Bytes json_msg(std::string_view header, std::string_view body) {
    return wire(binme::FORMAT_JSON, bytes_of(header), binme::FORMAT_JSON, bytes_of(body));
}

// Makes a full zlib stream (header, level-9 deflate, Adler-32 trailer). The buffer starts at
// compressBound and is cut to the length compress2 reports. A failure is recorded through
// EXPECT_EQ and does not stop the test.
Bytes zlib(std::string_view s) {
    uLongf len = compressBound(s.size());
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9),
              Z_OK);
    out.resize(len);
    return out;
}

std::vector<std::string> forms(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(binme::debug_form(m));
    return out;
}

// What one feed gives: the debug forms of the messages, or the error text.
struct Outcome {
    std::vector<std::string> messages;
    std::string error;
};

// A failed feed gives no messages, only its error text, and a good one gives an empty error, so
// expected outcomes compare as plain values.
Outcome feed(Streamer& s, const Bytes& chunk) {
    auto r = s.feed(chunk);
    if (!r) return {{}, r.error().what()};
    return {forms(*r), ""};
}

// The debug form of json_msg({"id":"1"}, "{}"); the three constants differ only in the id.
const std::string ID1 =
    R"(Message { header: Json(Object {"id": String("1")}), body: Json(Object {}) })";
const std::string ID2 =
    R"(Message { header: Json(Object {"id": String("2")}), body: Json(Object {}) })";
const std::string ID3 =
    R"(Message { header: Json(Object {"id": String("3")}), body: Json(Object {}) })";

}  // namespace

// The meta bytes are the kind (1 header, 2 body), the format, the compression, a byte that must be
// zero, and a big-endian length. The error lists all eight bytes, so a length of 300 shows as 0,
// 0, 1, 44.
TEST(BinmeCheckMeta, AcceptsKnownValuesAndPrintsTheBytesOtherwise) {
    struct Case {
        Bytes meta;
        std::uint8_t kind;
        std::string error;  // empty: accepted
    };
    // Accepted: formats 1 to 3, compression 0 or 1, any length up to 0xFFFFFFFF. Refused: format 0
    // or 4, compression 2, a non-zero fourth byte, or a kind other than the one expected.
    const std::vector<Case> cases = {
        {meta(1, 1, 0, 0), 1, ""},
        {meta(2, 3, 1, 0xFFFFFFFF), 2, ""},
        {meta(1, 2, 1, 7), 1, ""},
        {meta(1, 4, 0, 2), 1, "Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"},
        {meta(1, 0, 0, 0), 1, "Malformed meta: [1, 0, 0, 0, 0, 0, 0, 0]"},
        {meta(1, 1, 2, 0), 1, "Malformed meta: [1, 1, 2, 0, 0, 0, 0, 0]"},
        {meta(1, 1, 0, 0, 1), 1, "Malformed meta: [1, 1, 0, 1, 0, 0, 0, 0]"},
        {meta(2, 1, 0, 300), 1, "Malformed meta: [2, 1, 0, 0, 0, 0, 1, 44]"},
        {meta(1, 1, 0, 0), 2, "Malformed meta: [1, 1, 0, 0, 0, 0, 0, 0]"},
        {meta(255, 255, 255, 0, 255), 1, "Malformed meta: [255, 255, 255, 255, 0, 0, 0, 0]"},
    };
    for (const auto& c : cases) {
        // check_meta takes a fixed-extent span of exactly eight bytes.
        auto r = binme::check_meta(std::span<const std::uint8_t, 8>(c.meta.data(), 8), c.kind);
        EXPECT_EQ(r ? "" : r.error().what(), c.error) << binme::debug_bytes(c.meta);
    }
}

TEST(BinmeStreamer, ByteVectors) {
    const Bytes valid = json_msg(R"({"id":"1"})", "{}");
    const Bytes bad_header_meta = meta(1, 4, 0, 2);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Outcome> expected;  // one per chunk
    };
    // After any failure even a valid message is refused. A complete bad meta that ends a chunk
    // which already handed out a message is only reported by the next feed, here an empty one. In
    // the cut case, 13 bytes reach 5 bytes into the second copy's header payload, so the second
    // chunk completes another ID1.
    const std::vector<Case> cases = {
        {"header meta refused before any payload byte",
         {bad_header_meta},
         {{{}, "Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"}}},
        {"body meta of kind 1 refused as soon as its 8 bytes are there",
         {cat({meta(1, 1, 0, 2), bytes_of("{}"), meta(1, 1, 0, 5)})},
         {{{}, "Malformed meta: [1, 1, 0, 0, 0, 0, 0, 5]"}}},
        {"a header meta waits for its eighth byte",
         {Bytes(bad_header_meta.begin(), bad_header_meta.begin() + 7),
          Bytes(bad_header_meta.begin() + 7, bad_header_meta.end())},
         {{{}, ""}, {{}, "Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"}}},
        {"empty parts as text",
         {wire(2, {}, 2, {})},
         {{{R"(Message { header: String(""), body: String("") })"}, ""}}},
        {"white space around the JSON value",
         {json_msg(" \n\t{\"id\":\"1\"}\r\n ", "{}")},
         {{{ID1}, ""}}},
        {"three messages in one chunk come out in stream order",
         {cat({valid, json_msg(R"({"id":"2"})", "{}"), json_msg(R"({"id":"3"})", "{}")})},
         {{{ID1, ID2, ID3}, ""}}},
        {"one message and half of the next",
         {cat({valid, Bytes(valid.begin(), valid.begin() + 13)}),
          Bytes(valid.begin() + 13, valid.end())},
         {{{ID1}, ""}, {{ID1}, ""}}},
        {"a valid message and a malformed one hand out nothing",
         {cat({valid, meta(1, 1, 0, 2), bytes_of("{}"), meta(3, 1, 0, 0)}), valid},
         {{{}, "Malformed meta: [3, 1, 0, 0, 0, 0, 0, 0]"}, {{}, "Streamer has corrupt state"}}},
        {"a trailing meta alone waits for the next chunk",
         {cat({valid, bad_header_meta}), {}},
         {{{ID1}, ""}, {{}, "Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"}}},
        {"corrupt state stays",
         {bad_header_meta, valid, {}},
         {{{}, "Malformed meta: [1, 4, 0, 0, 0, 0, 0, 2]"},
          {{}, "Streamer has corrupt state"},
          {{}, "Streamer has corrupt state"}}},
        {"zlib compressed JSON header",
         {wire(1, zlib(R"({"id":"1"})"), 1, bytes_of("{}"), 1, 0)},
         {{{ID1}, ""}}},
        {"zlib compressed binary body",
         {wire(2, bytes_of("h"), 3, zlib(std::string("\x01\x02\x00", 3)), 0, 1)},
         {{{R"(Message { header: String("h"), body: Binary([1, 2, 0]) })"}, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.chunks.size(), c.expected.size());
        // A fresh Streamer for each case, since one error leaves it corrupt for every later feed.
        Streamer s;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Outcome got = feed(s, c.chunks[i]);
            EXPECT_EQ(got.messages, c.expected[i].messages) << "chunk " << i;
            EXPECT_EQ(got.error, c.expected[i].error) << "chunk " << i;
        }
    }
}

// A bad payload (JSON, UTF-8 or zlib) fails the whole feed and leaves the Streamer corrupt. These
// errors never carry the meta error text.
TEST(BinmeStreamer, PartErrorsFailTheWholeMessage) {
    // Only the kind of failure matters here: the texts come from the validators.
    struct Case {
        const char* name;
        Bytes stream;
        std::string error_contains;
    };
    Bytes zextra = zlib(R"({"id":"1"})");
    zextra.push_back(0);
    // zextra has one stray byte after a complete stream. zcut loses its last three bytes, which
    // cuts into the four-byte Adler-32 trailer.
    Bytes zcut = zlib(R"({"id":"1"})");
    zcut.resize(zcut.size() - 3);
    // An empty error_contains matches any text, since find("") is 0. In "header reported before
    // body" both parts are invalid, and the header's error (index 0) is expected.
    const std::vector<Case> cases = {
        {"empty JSON header", wire(1, {}, 1, {}), ""},
        {"trailing characters after the JSON value", json_msg(R"({"id":"1"} x)", "{}"), ""},
        {"two JSON values", json_msg("{} {}", "{}"), ""},
        {"text not UTF-8", wire(2, {'a', 0xFF}, 2, {}),
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"JSON not UTF-8", wire(1, {'"', 0xE2, 0x82}, 1, bytes_of("{}")),
         "incomplete utf-8 byte sequence from index 1"},
        {"surrogate in text", wire(2, {0xED, 0xA0, 0x80}, 2, {}),
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bytes after the zlib stream", wire(1, zextra, 1, bytes_of("{}"), 1, 0),
         "failed to write whole buffer"},
        {"zlib stream cut before its end", wire(1, zcut, 1, bytes_of("{}"), 1, 0),
         "zlib stream ends before its end"},
        {"not a zlib stream", wire(1, bytes_of("{}"), 1, bytes_of("{}"), 1, 0),
         "corrupt deflate stream"},
        {"header reported before body", wire(2, {0xFF}, 1, bytes_of("x")), "from index 0"},
        {"bad body after a good header", json_msg("{}", "nope"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streamer s;
        auto r = s.feed(c.stream);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().what().empty());
        EXPECT_NE(r.error().what().find(c.error_contains), std::string::npos) << r.error().what();
        EXPECT_EQ(r.error().what().find("Malformed meta"), std::string::npos);
        // The corrupt flag is set by payload failures as well as by meta failures.
        EXPECT_TRUE(s.is_corrupt());
    }
}

// These outcomes show that the compression value is checked first, then the format, and only then
// is anything inflated. With both bad, (4, 2), the compression error wins.
TEST(BinmeDecodePayload, RefusesUnknownFormatAndCompression) {
    const Bytes b = bytes_of("{}");
    EXPECT_EQ(binme::decode_payload(b, 4, 0).error().what(), "unsupported format bit");
    // The format is refused before anything is inflated.
    EXPECT_EQ(binme::decode_payload(b, 0, 1).error().what(), "unsupported format bit");
    EXPECT_EQ(binme::decode_payload(b, 1, 2).error().what(), "unsupported compression bit");
    EXPECT_EQ(binme::decode_payload(b, 4, 2).error().what(), "unsupported compression bit");
}

TEST(BinmeZlib, InflatesOneWholeStream) {
    std::string big(300000, 'x');
    // Every seventh character becomes a letter, so the input is not a single repeated byte.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    auto r = binme::zlib_decompress(zlib(big));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(std::string(r->begin(), r->end()), big);

    // zlib("") is still a full stream with header and trailer, and it inflates to nothing; an
    // empty input is no stream at all and fails.
    auto empty = binme::zlib_decompress(zlib(""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(binme::zlib_decompress({}));  // no stream at all
    Bytes cut = zlib(big);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(binme::zlib_decompress(cut).error().what(), "zlib stream ends before its end");
}

// Meta lengths count payload bytes: {"id":"a"} gives 10, and "hé" gives 3 because é takes two
// bytes in UTF-8. An empty binary header is its meta alone.
TEST(BinmeEncode, ExactBytes) {
    boost::json::object h;
    h["id"] = "a";
    auto r = binme::encode_message(Payload::json(h), Payload::json(boost::json::object{}));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r, cat({meta(1, 1, 0, 10), bytes_of(R"({"id":"a"})"), meta(2, 1, 0, 2), bytes_of("{}")}));

    r = binme::encode_message(Payload::string("hé"), Payload::binary({0, 255, 7}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cat({meta(1, 2, 0, 3), bytes_of("hé"), meta(2, 3, 0, 3), Bytes{0, 255, 7}}));

    r = binme::encode_message(Payload::binary({}), Payload::string("\"q\"\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cat({meta(1, 3, 0, 0), meta(2, 2, 0, 4), bytes_of("\"q\"\n")}));
}

TEST(BinmeEncode, JsonIsCompactAndKeepsKeyOrder) {
    boost::json::object o;
    o["z"] = 1;
    o["a"] = boost::json::array{true, nullptr, "ü\n\"\x01"};
    o["m"] = boost::json::object{{"y", -2}, {"b", ""}};
    const Bytes got = Payload::json(o).to_bytes();
    EXPECT_EQ(std::string(got.begin(), got.end()),
              "{\"z\":1,\"a\":[true,null,\"ü\\n\\\"\\u0001\"],\"m\":{\"y\":-2,\"b\":\"\"}}");
}

// Every header is paired with every body, 64 messages, each fed to a fresh Streamer. The payloads
// include the uint64 maximum, the int64 minimum and all 256 byte values.
TEST(BinmeRoundTrip, DecodingTheEncoderOutputGivesEqualPayloads) {
    Bytes all_bytes(256);
    for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<std::uint8_t>(i);
    const std::vector<Payload> payloads = {
        Payload::json(boost::json::parse(R"({"z":1,"a":{"y":[1,2.5,"x"],"b":null},"m":false})")),
        Payload::json(boost::json::object{}),
        Payload::json(boost::json::parse(R"("just text")")),
        Payload::json(boost::json::parse(R"([18446744073709551615,-9223372036854775808,1e300])")),
        Payload::string(""),
        Payload::string("multi\nline \"quoted\" é ✓ \xF0\x9F\x98\x80"),
        Payload::binary({}),
        Payload::binary(all_bytes),
    };
    for (const auto& h : payloads) {
        for (const auto& b : payloads) {
            auto enc = binme::encode_message(h, b);
            ASSERT_TRUE(enc);
            Streamer s;
            auto r = s.feed(*enc);
            ASSERT_TRUE(r) << r.error().what();
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].header, h) << binme::debug_form(h);
            EXPECT_EQ((*r)[0].body, b) << binme::debug_form(b);
            // Same keys in the same order, byte for byte.
            EXPECT_EQ((*r)[0].header.to_bytes(), h.to_bytes());
        }
    }
    // Equality of JSON payloads depends on key order.
    EXPECT_NE(Payload::json(boost::json::parse(R"({"a":1,"b":2})")),
              Payload::json(boost::json::parse(R"({"b":2,"a":1})")));
}

TEST(BinmeDecodePayload, NumbersAreReadExactlyAndSurviveAnotherRoundTrip) {
    // Numbers that do not fit an integer are read with correct rounding (as strtod does), so
    // writing the value out and reading it back gives the same value.
    for (const char* text : {"5550000000000000700000000000000000000000000000001648296514",
                             "55554999999999990000000000000000000000000000000000000", "0.1",
                             "2.2250738585072011e-308", "4.9e-324", "1.7976931348623157e308",
                             "-123456789012345678901234567890.5e-3", "1e-400", "-1e-400"}) {
        SCOPED_TRACE(text);
        // Format 1 (JSON) with compression 0, the same arguments the Streamer path would use for
        // an uncompressed JSON part.
        auto p = binme::decode_payload(bytes_of(text), 1, 0);
        ASSERT_TRUE(p) << p.error().what();
        ASSERT_TRUE(p->as_json());
        const auto& v = *p->as_json();
        ASSERT_TRUE(v.is_double());
        // Exact equality with strtod, with no tolerance.
        EXPECT_EQ(v.get_double(), std::strtod(text, nullptr));
        auto again = binme::decode_payload(p->to_bytes(), 1, 0);
        ASSERT_TRUE(again) << again.error().what();
        EXPECT_EQ(*again, *p);
    }
    // -1e-400 underflows to negative zero. EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is
    // checked on its own.
    EXPECT_TRUE(
        std::signbit(binme::decode_payload(bytes_of("-1e-400"), 1, 0)->as_json()->get_double()));
    // Beyond the range of a double there is no value (and no JSON text to write it back as).
    for (const char* text : {"1e400", "-1.8e308", "[1, {\"a\": 2e999}]"}) {
        SCOPED_TRACE(text);
        auto p = binme::decode_payload(bytes_of(text), 1, 0);
        // Even nested inside an array and an object, an out-of-range number fails the whole
        // payload with this text.
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().what(), "exponent overflow");
    }
}

// Cuts one four-message stream at every fixed chunk size and at 200 random sets of points. Each
// run must give the same messages as a single feed, each in the chunk that holds its last byte.
TEST(BinmeStreamer, AnyChunkingGivesTheSameMessagesEachOnceAtItsLastByte) {
    const Bytes stream = cat({
        json_msg(R"({"id":"1"})", "{}"),
        wire(1, zlib(R"({"id":"2"})"), 3, Bytes(100, 9), 1, 0),
        wire(2, {}, 2, {}),
        json_msg(R"({"id":"3"})", R"({"k":[1,2,3]})"),
    });
    // Offsets just past the last byte of each message.
    std::vector<std::size_t> ends;
    {
        // Walks the stream by its own framing. The header length sits at offset 4 of a message;
        // the body meta starts at 8 + n1, so its length is at 12 + n1, and the message spans 16 +
        // n1 + n2 bytes.
        std::size_t pos = 0;
        while (pos < stream.size()) {
            auto be32 = [&](std::size_t at) {
                return (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                       (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
            };
            const std::size_t n1 = be32(pos + 4);
            const std::size_t n2 = be32(pos + 12 + n1);
            pos += 16 + n1 + n2;
            ends.push_back(pos);
        }
    }
    // The reference result: the whole stream fed at once.
    Streamer whole;
    const auto expected = forms(*whole.feed(stream));
    ASSERT_EQ(expected.size(), 4u);

    auto check = [&](const std::vector<std::size_t>& cuts) {
        Streamer s;
        std::vector<std::string> got;
        std::size_t prev = 0;
        for (std::size_t cut : cuts) {
            auto r = s.feed(std::span(stream.data() + prev, cut - prev));
            ASSERT_TRUE(r) << r.error().what();
            // A message comes out exactly in the chunk holding its last byte.
            std::size_t due = 0;
            // Counts the messages that end in (prev, cut], the ones that must come out of this
            // chunk.
            for (std::size_t e : ends) due += (e > prev && e <= cut) ? 1 : 0;
            ASSERT_EQ(r->size(), due) << "chunk [" << prev << ", " << cut << ")";
            for (auto& f : forms(*r)) got.push_back(f);
            prev = cut;
        }
        EXPECT_EQ(got, expected);
        // After the last cut at stream.size(), nothing may be left buffered.
        EXPECT_EQ(s.buffered(), 0u);
    };

    for (std::size_t size = 1; size <= stream.size(); ++size) {
        std::vector<std::size_t> cuts;
        // Chunks of `size` bytes; the final one may be shorter.
        for (std::size_t at = size; at < stream.size(); at += size) cuts.push_back(at);
        cuts.push_back(stream.size());
        SCOPED_TRACE(size);
        check(cuts);
    }
    // A fixed seed makes a failing round repeatable. Steps of 0 to 40 bytes also feed empty
    // chunks, which must hand out nothing.
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < stream.size();) {
            at = std::min(stream.size(),
                          at + std::uniform_int_distribution<std::size_t>(0, 40)(rng));
            cuts.push_back(at);
        }
        SCOPED_TRACE(round);
        check(cuts);
    }
}

TEST(BinmeStreamer, ManyMessagesInOneChunkTakeLinearTime) {
    // A decoder that erases the front of its buffer once per message needs minutes here.
    constexpr int count = 100000;
    // Each copy is 28 bytes: two 8-byte metas, a 10-byte header and a 2-byte body.
    const Bytes one = json_msg(R"({"id":"x"})", "{}");
    Bytes stream;
    stream.reserve(one.size() * count);
    for (int i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());
    Streamer s;
    auto r = s.feed(stream);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), static_cast<std::size_t>(count));
}

TEST(BinmeDebugForm, Forms) {
    const auto header =
        boost::json::parse(R"({"id":"7","type":"request","action":"getPorts","timestamp":1})");
    EXPECT_EQ(
        binme::debug_form(Message{Payload::json(header), Payload::json(boost::json::object{})}),
        R"(Message { header: Json(Object {"id": String("7"), "type": String("request"), )"
        R"("action": String("getPorts"), "timestamp": Number(1)}), body: Json(Object {}) })");

    struct Case {
        Payload p;
        std::string form;
    };
    const std::vector<Case> cases = {
        {Payload::binary({1, 2, 255}), "Binary([1, 2, 255])"},
        {Payload::binary({}), "Binary([])"},
        {Payload::string("a\"b\\c\nd\te\x01\x7f"
                         "é"),
         R"(String("a\"b\\c\nd\te\u{1}\u{7f}é"))"},
        {Payload::json(boost::json::parse(R"([null,true,false,-3,2.5,[],{}])")),
         "Json(Array [Null, Bool(true), Bool(false), Number(-3), Number(2.5), Array [], Object "
         "{}])"},
        {Payload::json(boost::json::parse(R"({"k\"":{"in":"x"}})")),
         R"(Json(Object {"k\"": Object {"in": String("x")}}))"},
    };
    for (const auto& c : cases) EXPECT_EQ(binme::debug_form(c.p), c.form);
}

TEST(BinmeLimits, PastALimitIsADecodingErrorAndAtTheLimitDecodes) {
    // Small limits, so that both sides of each edge are cheap to reach.
    const binme::Limits small{
        .max_message_bytes = 2000, .max_inflated_bytes = 600, .max_json_bytes = 4096};
    const Bytes h = bytes_of(R"({"id":"1"})");
    const Payload header = Payload::json(boost::json::parse(R"({"id":"1"})"));
    const Bytes valid = wire(1, h, 1, bytes_of("{}"));
    // 16 meta bytes + 10 header bytes + 1974 body bytes = exactly 2000.
    const Bytes at_limit = wire(1, h, 3, Bytes(1974, 7));
    ASSERT_EQ(at_limit.size(), 2000u);
    // About 900 zeros in 1801 characters, so the message stays under 2000 bytes while the parsed
    // array passes 4096 bytes of memory.
    std::string zeros_array = "[0";
    while (zeros_array.size() < 1800) zeros_array += ",0";
    zeros_array += "]";

    struct Case {
        const char* name;
        binme::Limits limits;
        std::vector<Bytes> chunks;
        std::vector<Outcome> expected;  // one per chunk
    };
    // A header meta of length 1985 already means at least 16 + 1985 = 2001 bytes, so it fails
    // before the body meta is read. The body case knows both lengths: 16 + 10 + 1975 = 2001. With
    // default limits the largest length gives 16 + 0xFFFFFFFF = 4294967311, against 64 MiB.
    const std::vector<Case> cases = {
        {"a part that inflates to the limit",
         small,
         {wire(1, h, 3, zlib_zeros(600), 0, 1)},
         {{{binme::debug_form(Message{header, Payload::binary(Bytes(600, 0))})}, ""}}},
        {"a part that inflates one byte past the limit leaves the decoder corrupt",
         small,
         {wire(1, h, 3, zlib_zeros(601), 0, 1), valid},
         {{{}, "zlib stream inflates to more than 600 bytes"}, {{}, "Streamer has corrupt state"}}},
        {"a thousandfold bomb in the header",
         small,
         {wire(2, zlib_zeros(1 << 20), 1, bytes_of("{}"), 1, 0)},
         {{{}, "zlib stream inflates to more than 600 bytes"}}},
        {"a header meta announcing more than the limit fails before any payload byte",
         small,
         {meta(1, 1, 0, 2000 - 16 + 1), valid},
         {{{}, "binme message of at least 2001 bytes exceeds the limit of 2000 bytes"},
          {{}, "Streamer has corrupt state"}}},
        {"a body meta announcing more than the limit fails before any body byte",
         small,
         {cat({meta(1, 1, 0, 10), h, meta(2, 3, 0, 2000 - 26 + 1)})},
         {{{}, "binme message of 2001 bytes exceeds the limit of 2000 bytes"}}},
        {"a message of exactly the limit, split, decodes",
         small,
         {Bytes(at_limit.begin(), at_limit.begin() + 1000),
          Bytes(at_limit.begin() + 1000, at_limit.end())},
         {{{}, ""}, {{binme::debug_form(Message{header, Payload::binary(Bytes(1974, 7))})}, ""}}},
        {"the largest length field, with the default limits",
         {},
         {meta(1, 1, 0, 0xFFFFFFFF)},
         {{{}, "binme message of at least 4294967311 bytes exceeds the limit of 67108864 bytes"}}},
        {"a JSON value many times its text",
         small,
         {wire(1, bytes_of(zeros_array), 1, bytes_of("{}"))},
         {{{}, "JSON value needs more than 4096 bytes of memory"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.chunks.size(), c.expected.size());
        // {} in a case selects the default Limits.
        Streamer s(c.limits);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Outcome got = feed(s, c.chunks[i]);
            EXPECT_EQ(got.messages, c.expected[i].messages) << "chunk " << i;
            EXPECT_EQ(got.error, c.expected[i].error) << "chunk " << i;
        }
        // The Streamer stays corrupt exactly when the last chunk of the case failed.
        EXPECT_EQ(s.is_corrupt(), !c.expected.back().error.empty());
    }
    // The same JSON value is fine with room for it.
    Streamer roomy;
    auto r = roomy.feed(wire(1, bytes_of(zeros_array), 1, bytes_of("{}")));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->size(), 1u);
}

TEST(BinmeLimits, WhatOneChunkDecodesIsBoundedInSum) {
    // Each part inflates to 60 KiB, within its own cap; two of them pass the sum.
    constexpr std::size_t KiB = 1024;
    // max_held_bytes bounds what one feed decodes in total, apart from each part's own caps.
    const binme::Limits limits{.max_message_bytes = 1 << 20,
                               .max_inflated_bytes = 100 * KiB,
                               .max_json_bytes = 100 * KiB,
                               .max_held_bytes = 100 * KiB};
    const std::string held_error =
        "binme messages of one chunk need more than 102400 bytes of memory";
    const Bytes h = bytes_of(R"({"id":"1"})");
    const Bytes zeros = zlib_zeros(60 * KiB);
    const Bytes one_bomb = wire(1, h, 3, zeros, 0, 1);
    // Both parts are binary and zlib-compressed, so one message holds 120 KiB of output.
    const Bytes two_bombs = wire(3, zeros, 3, zeros, 1, 1);
    const Bytes empty = wire(2, {}, 2, {});
    auto repeat = [](const Bytes& m, std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), m.begin(), m.end());
        return out;
    };
    const Bytes raw = wire(1, h, 3, Bytes(30 * KiB, 7));

    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<std::size_t> handed_out;  // per chunk, until the error
        std::string error;                    // of the last chunk; empty: none
    };
    // Chunking decides the outcome. Two 60 KiB messages fail together in one chunk but pass in
    // separate chunks, and bytes already buffered from the previous chunk count toward the total.
    const std::vector<Case> cases = {
        {"one part within the sum", {one_bomb}, {1}, ""},
        {"two parts of one message, the second past the sum", {two_bombs}, {0}, held_error},
        {"two messages in one chunk: nothing handed out",
         {cat({one_bomb, one_bomb})},
         {0},
         held_error},
        {"the same two messages in two chunks", {one_bomb, one_bomb}, {1, 1}, ""},
        {"three messages of 30 KiB in one chunk", {cat({raw, raw, raw})}, {3}, ""},
        {"the same, the first begun in the chunk before: its buffer counts too",
         {Bytes(raw.begin(), raw.begin() + 100),
          cat({Bytes(raw.begin() + 100, raw.end()), raw, raw})},
         {0, 0},
         held_error},
        {"ten thousand empty messages in one chunk", {repeat(empty, 10000)}, {0}, held_error},
        {"the same in chunks of a hundred", std::vector<Bytes>(100, repeat(empty, 100)),
         std::vector<std::size_t>(100, 100), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streamer s(limits);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            auto r = s.feed(c.chunks[i]);
            const bool last = i + 1 == c.chunks.size();
            if (last && !c.error.empty()) {
                ASSERT_FALSE(r) << "chunk " << i;
                EXPECT_EQ(r.error().what(), c.error);
                // After the error, even an empty message is refused.
                EXPECT_EQ(s.feed(empty).error().what(), "Streamer has corrupt state");
                break;
            }
            ASSERT_TRUE(r) << "chunk " << i << ": " << r.error().what();
            EXPECT_EQ(r->size(), c.handed_out[i]) << "chunk " << i;
        }
    }
}

// Once the first message is handed out, only the 30 bytes of the unfinished second one stay
// buffered.
TEST(BinmeLimits, TheBufferHoldsOnlyTheMessageNotYetComplete) {
    const Bytes first = json_msg(R"({"id":"1"})", "{}");
    const Bytes second = wire(1, bytes_of(R"({"id":"2"})"), 3, Bytes(500, 1));
    Streamer s;
    auto r = s.feed(cat({first, Bytes(second.begin(), second.begin() + 30)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(s.buffered(), 30u);
    // The chunk that completes the second message carries a third one whole.
    r = s.feed(cat({Bytes(second.begin() + 30, second.end()), first}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(s.buffered(), 0u);
}

// With an explicit limit of 5000, 5000 zeros inflate and 5001 are refused. Without a limit the cap
// is 64 MiB, 67108864 bytes.
TEST(BinmeZlib, OutputLimitDefaultsToTheWebSocketMessageLimit) {
    EXPECT_EQ(binme::zlib_decompress(zlib_zeros(5000), 5000)->size(), 5000u);
    EXPECT_EQ(binme::zlib_decompress(zlib_zeros(5001), 5000).error().what(),
              "zlib stream inflates to more than 5000 bytes");
    constexpr std::size_t limit = std::size_t{64} << 20;
    auto at = binme::zlib_decompress(zlib_zeros(limit));
    ASSERT_TRUE(at) << at.error().what();
    EXPECT_EQ(at->size(), limit);
    EXPECT_EQ(binme::zlib_decompress(zlib_zeros(limit + 1)).error().what(),
              "zlib stream inflates to more than 67108864 bytes");
    // About a mebibyte on the wire: refused once the limit is passed, not after a gibibyte.
    EXPECT_EQ(binme::zlib_decompress(zlib_zeros(std::uint64_t{1} << 30)).error().what(),
              "zlib stream inflates to more than 67108864 bytes");
}

// The threshold is 4096 bytes. Longer bytes show their first 32 values, and longer text its first
// 256 bytes, followed by the total length.
TEST(BinmeDebugForm, LongTextAndBytesShowTheirStartAndLength) {
    auto counting = [](std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
        return b;
    };
    std::string all_4096 = "Binary([";
    // Counting bytes wrap at 256, so element i prints as i % 256.
    for (std::size_t i = 0; i < 4096; ++i) all_4096 += (i ? ", " : "") + std::to_string(i % 256);
    all_4096 += "])";
    std::string first_32;
    for (int i = 0; i < 32; ++i) first_32 += (i ? ", " : "") + std::to_string(i);

    std::string escaped_256;
    for (int i = 0; i < 256; ++i) escaped_256 += "\\u{1}";
    const std::string a255(255, 'a');
    const std::string y256(256, 'y');
    const std::string k256(256, 'k');
    struct Case {
        const char* name;
        Payload p;
        std::string form;
    };
    const std::vector<Case> cases = {
        {"bytes up to the threshold stay whole", Payload::binary(counting(4096)), all_4096},
        {"longer bytes", Payload::binary(counting(4097)),
         "Binary([" + first_32 + "]... 4097 bytes)"},
        {"text up to the threshold stays whole", Payload::string(std::string(4096, 'x')),
         "String(\"" + std::string(4096, 'x') + "\")"},
        {"longer text is cut before a character that would not fit",
         Payload::string(a255 + "é" + std::string(4000, 'b')),
         "String(\"" + a255 + "\"... 4257 bytes)"},
        {"the start is escaped as ever", Payload::string(std::string(5000, '\x01')),
         "String(\"" + escaped_256 + "\"... 5000 bytes)"},
        {"strings and keys inside JSON",
         Payload::json(
             boost::json::object{{"k", std::string(5000, 'y')}, {std::string(5000, 'k'), 1}}),
         "Json(Object {\"k\": String(\"" + y256 + "\"... 5000 bytes), \"" + k256 +
             "\"... 5000 bytes: Number(1)})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(binme::debug_form(c.p), c.form);
    }

    // The form of a message at the WebSocket limit is a line, not hundreds of megabytes.
    const std::string big =
        binme::debug_form(Message{Payload::json(boost::json::object{{"id", "1"}}),
                                  Payload::binary(Bytes(std::size_t{64} << 20, 0))});
    EXPECT_LT(big.size(), 1024u);
    EXPECT_TRUE(big.ends_with("]... 67108864 bytes) }")) << big;
}

// Beyond DEBUG_FORM_BUDGET characters, arrays and objects stop printing elements and instead state
// how many they left out.
TEST(BinmeDebugForm, ElementsPastTheBudgetAreCounted) {
    auto zeros = [](std::size_t n) {
        boost::json::array a;
        a.resize(n, 0);
        return a;
    };
    // Short of the budget: the whole form.
    const std::string whole = binme::debug_form(Payload::json(zeros(1000)));
    // 1000 elements fit the budget, so nothing is counted.
    EXPECT_EQ(whole.find("more"), std::string::npos);
    EXPECT_TRUE(whole.ends_with("Number(0)])"));

    const std::string long_form = binme::debug_form(Payload::json(zeros(100000)));
    EXPECT_GE(long_form.size(), binme::DEBUG_FORM_BUDGET);
    EXPECT_LT(long_form.size(), binme::DEBUG_FORM_BUDGET + 64);
    // Every element is either shown or counted.
    const std::size_t shown = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = long_form.find("Number(0)", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }();
    // Shown elements plus the counted remainder must make 100000.
    EXPECT_TRUE(long_form.ends_with(", ... " + std::to_string(100000 - shown) + " more])"))
        << long_form.substr(long_form.size() - 80);

    // Nested: the first array takes the budget, the object counts the keys it leaves out.
    boost::json::object o;
    // Ten keys, a to j, each holding 10000 zeros.
    for (char k = 'a'; k < 'a' + 10; ++k) o[std::string(1, k)] = zeros(10000);
    const std::string nested = binme::debug_form(Payload::json(o));
    EXPECT_LT(nested.size(), binme::DEBUG_FORM_BUDGET + 64);
    EXPECT_TRUE(nested.starts_with("Json(Object {\"a\": Array [Number(0), "))
        << nested.substr(0, 80);
    // The first array is cut with its own count, then the object counts the 9 keys it never
    // printed.
    EXPECT_TRUE(nested.ends_with(" more], ... 9 more})")) << nested.substr(nested.size() - 80);
}
