// binme decoder throughput, beside a memcpy baseline.
//   build/default/bench/binme_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstring>
#include <vector>

#include "binme/binme.hpp"

using hearth::binme::Bytes;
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

void BM_EncodeSmallJson(benchmark::State& state) {
    const auto header = Payload::json(boost::json::parse(
        R"({"id":"12345","type":"response","timestamp":1700000000000,"error":null,"errorCode":0})"));
    const auto body = Payload::json(boost::json::parse(R"({"webPort":443})"));
    for (auto _ : state) benchmark::DoNotOptimize(hearth::binme::encode_message(header, body));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeSmallJson);

}  // namespace

BENCHMARK_MAIN();
