// binme decoder throughput, beside a memcpy baseline and bare zlib.
//   build/default/bench/binme_bench --benchmark_counters_tabular=true
// After the run it prints, for each zlib size, the time of a message with a zlib Binary body
// over the time of bare zlib inflating the same bytes into a ready buffer (the fastest
// repetition of each).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "binme/binme.hpp"
#include "support/binme_wire.hpp"

using hearth::binme::Bytes;
using hearth::binme::COMPRESSION_NONE;
using hearth::binme::COMPRESSION_ZLIB;
using hearth::binme::FORMAT_BINARY;
using hearth::binme::FORMAT_JSON;
using hearth::binme::Payload;
using hearth::binme::Streamer;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t CHUNK = 64 * 1024;

Bytes small_json_stream(std::size_t count) {
    const Bytes one = *hearth::binme::encode_message(
        Payload::json(boost::json::parse(
            R"({"id":"12345","type":"request","action":"getPorts","timestamp":1700000000000})")),
        Payload::json(boost::json::object{}));
    Bytes stream;
    stream.reserve(one.size() * count);
    for (std::size_t i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());
    return stream;
}

Bytes large_binary_stream(std::size_t count) {
    const Bytes one = *hearth::binme::encode_message(
        Payload::json(boost::json::parse(R"({"id":"1","type":"request","action":"x"})")),
        Payload::binary(Bytes(MiB, 0x5A)));
    Bytes stream;
    for (std::size_t i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());
    return stream;
}

// Baseline: copying the same bytes once, in the same chunks, into a reused buffer.
void BM_MemcpyBaseline(benchmark::State& state) {
    const Bytes src = large_binary_stream(16);
    Bytes dst(src.size());
    for (auto _ : state) {
        for (std::size_t at = 0; at < src.size(); at += CHUNK) {
            std::memcpy(dst.data() + at, src.data() + at, std::min(CHUNK, src.size() - at));
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyBaseline);

// 16 messages with a 1 MiB Binary body each, fed in 64 KiB chunks.
void BM_FeedLargeBinary64KiBChunks(benchmark::State& state) {
    const Bytes stream = large_binary_stream(16);
    for (auto _ : state) {
        Streamer s;
        std::size_t got = 0;
        for (std::size_t at = 0; at < stream.size(); at += CHUNK) {
            auto r = s.feed(std::span(stream.data() + at, std::min(CHUNK, stream.size() - at)));
            got += r->size();
        }
        if (got != 16) state.SkipWithError("lost messages");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedLargeBinary64KiBChunks);

// N small JSON messages in one chunk; time per message should not grow with N.
void BM_FeedSmallJsonOneChunk(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Bytes stream = small_json_stream(count);
    for (auto _ : state) {
        Streamer s;
        auto r = s.feed(stream);
        if (r->size() != count) state.SkipWithError("lost messages");
        benchmark::DoNotOptimize(r->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedSmallJsonOneChunk)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond);

// The same messages fed one byte per chunk.
void BM_FeedSmallJsonOneByteChunks(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Bytes stream = small_json_stream(count);
    for (auto _ : state) {
        Streamer s;
        std::size_t got = 0;
        for (std::size_t at = 0; at < stream.size(); ++at)
            got += s.feed(std::span(&stream[at], 1))->size();
        if (got != count) state.SkipWithError("lost messages");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedSmallJsonOneByteChunks)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond);

// One 1 MiB Binary message fed one byte per chunk: linear, not quadratic, in its size.
void BM_FeedLargeBinaryOneByteChunks(benchmark::State& state) {
    const Bytes stream = large_binary_stream(1);
    for (auto _ : state) {
        Streamer s;
        std::size_t got = 0;
        for (std::size_t at = 0; at < stream.size(); ++at)
            got += s.feed(std::span(&stream[at], 1))->size();
        if (got != 1) state.SkipWithError("lost messages");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedLargeBinaryOneByteChunks)->Unit(benchmark::kMillisecond);

// Log-like text of `size` bytes: what support data and firmware bodies look like to the
// inflater (about 5:1 at level 6), not a run of zeros that inflates at memset speed.
Bytes log_text(std::size_t size) {
    Bytes out;
    out.reserve(size + 128);
    std::uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        char line[128];
        const int n = std::snprintf(
            line, sizeof line,
            "2025-03-01T14:%02u:%02u.%03uZ INFO worker %u: request %u took %u us\n", (x >> 8) % 60,
            (x >> 14) % 60, (x >> 4) % 1000, (x >> 20) % 16, x % 100000, (x >> 12) % 5000);
        out.insert(out.end(), line, line + n);
    }
    out.resize(size);
    return out;
}

Bytes zlib_compress(const Bytes& raw) {
    uLongf len = compressBound(raw.size());
    Bytes out(len);
    if (compress2(out.data(), &len, raw.data(), raw.size(), 6) != Z_OK) std::abort();
    out.resize(len);
    return out;
}

struct ZlibCase {
    Bytes compressed;
    Bytes message;  // a request header and the compressed bytes as a zlib Binary body
    std::size_t inflated = 0;
};

const ZlibCase& zlib_case(std::size_t mib) {
    static std::map<std::size_t, ZlibCase> cases;
    auto [it, fresh] = cases.try_emplace(mib);
    if (fresh) {
        ZlibCase& c = it->second;
        c.inflated = mib * MiB;
        c.compressed = zlib_compress(log_text(c.inflated));
        const std::string header =
            R"({"id":"1","type":"request","action":"firmwareUpdate","timestamp":1700000000000})";
        c.message = hearth::test::wire(FORMAT_JSON, hearth::test::bytes_of(header), FORMAT_BINARY,
                                       c.compressed, COMPRESSION_NONE, COMPRESSION_ZLIB);
    }
    return it->second;
}

// One message whose Binary body is a zlib stream of N MiB inflated, fed as one chunk.
void BM_FeedZlibBinary(benchmark::State& state) {
    const ZlibCase& c = zlib_case(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Streamer s;
        auto r = s.feed(c.message);
        if (!r || r->size() != 1 || r->front().body.as_binary()->size() != c.inflated)
            state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.inflated));
}
BENCHMARK(BM_FeedZlibBinary)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The floor for the case above: zlib's uncompress of the same bytes into a buffer that is
// already there.
void BM_BareZlib(benchmark::State& state) {
    const ZlibCase& c = zlib_case(static_cast<std::size_t>(state.range(0)));
    Bytes out(c.inflated);
    for (auto _ : state) {
        uLongf len = out.size();
        if (uncompress(out.data(), &len, c.compressed.data(), c.compressed.size()) != Z_OK ||
            len != c.inflated)
            state.SkipWithError("not inflated");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.inflated));
}
BENCHMARK(BM_BareZlib)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_EncodeSmallJson(benchmark::State& state) {
    const auto header = Payload::json(boost::json::parse(
        R"({"id":"12345","type":"response","timestamp":1700000000000,"error":null,"errorCode":0})"));
    const auto body = Payload::json(boost::json::parse(R"({"webPort":443})"));
    for (auto _ : state) benchmark::DoNotOptimize(hearth::binme::encode_message(header, body));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeSmallJson);

// The console report, keeping the fastest run of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double t = run.GetAdjustedRealTime();
            auto [it, fresh] = best_.try_emplace(run.benchmark_name(), t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        for (const char* size : {"1", "16"}) {
            const auto feed = best_.find(std::string("BM_FeedZlibBinary/") + size);
            const auto bare = best_.find(std::string("BM_BareZlib/") + size);
            if (feed == best_.end() || bare == best_.end()) continue;
            std::printf("zlib Binary message of %s MiB / bare zlib: %.2fx\n", size,
                        feed->second / bare->second);
        }
    }

  private:
    std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
