// libFuzzer target for the binme decoder: the input is a byte stream plus the points at which
// it is cut into chunks.
//
// Input layout: byte 0 = k (taken modulo 16), then k chunk sizes of one byte each (used in
// turn, over and over; 0 feeds an empty chunk), then the stream. k = 0, or only zero sizes, feeds
// the stream whole.
//
// The decoder runs with small limits, and scripts/fuzz runs the target with a malloc limit well
// above them: an input that makes the decoder allocate far more than it holds (an inflation
// bomb, a JSON value many times its text) is reported as a crash. The heap that one feed holds
// at its peak is watched too, so that many parts each within the limits cannot add up to more
// than the decoder's sum allows.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "binme/binme.hpp"

using namespace hearth::binme;

namespace {

constexpr std::size_t LIMIT = std::size_t{1} << 20;
constexpr std::size_t HELD = 2 * LIMIT;
constexpr Limits LIMITS{.max_message_bytes = LIMIT,
                        .max_inflated_bytes = LIMIT,
                        .max_json_bytes = LIMIT,
                        .max_held_bytes = HELD};
// A decoded message encoded again: both parts inflated and uncompressed, and decoded once more.
constexpr Limits REENCODED{.max_message_bytes = 2 * LIMIT + 16,
                           .max_inflated_bytes = LIMIT,
                           .max_json_bytes = LIMIT,
                           .max_held_bytes = 8 * LIMIT};
// What a feed may allocate beyond what the decoder charges: zlib's state and window, error
// texts, the list of messages handed out, and room the inflater has reserved for the part in
// hand but not yet touched (up to a part's limit).
constexpr std::size_t SLACK = LIMIT + 512 * 1024;

void check(bool ok) {
    if (!ok) std::abort();
}

// Live heap bytes and their peak since the last reset, kept by the sanitizer's hooks.
std::int64_t g_live = 0;
std::int64_t g_peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
    g_live += static_cast<std::int64_t>(size);
    g_peak = std::max(g_peak, g_live);
}
void on_free(const volatile void* p) {
    g_live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

// The most that a feed of `s` added to the heap at any moment.
template <class Chunk>
hearth::Result<std::vector<Message>> watched_feed(Streamer& s, Chunk chunk, std::size_t bound) {
    g_peak = g_live;
    const std::int64_t before = g_live;
    auto r = s.feed(chunk);
    check(g_peak - before <= static_cast<std::int64_t>(bound + SLACK));
    return r;
}

// Feeds the stream in the given chunks (a size of 0 feeds an empty chunk); false once the
// decoder has failed.
bool feed_all(Streamer& s, std::span<const std::uint8_t> stream,
              std::span<const std::uint8_t> sizes, std::vector<Message>& out) {
    const bool progress = std::any_of(sizes.begin(), sizes.end(), [](auto n) { return n > 0; });
    std::size_t pos = 0, turn = 0;
    bool failed = false;
    do {
        std::size_t n = progress ? sizes[turn++ % sizes.size()] : stream.size() - pos;
        n = std::min(n, stream.size() - pos);
        auto r = watched_feed(s, stream.subspan(pos, n), HELD);
        if (failed) {
            // Corrupt for good.
            check(!r && r.error().what() == "Streamer has corrupt state");
        } else if (!r) {
            failed = true;
            check(!r.error().what().empty());
            check(s.is_corrupt());
        } else {
            for (auto& m : *r) out.push_back(std::move(m));
        }
        pos += n;
    } while (pos < stream.size());
    return !failed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t k = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> sizes(data + 1, k);
    const std::span<const std::uint8_t> stream(data + 1 + k, size - 1 - k);

    Streamer chunked(LIMITS);
    std::vector<Message> got;
    const bool ok = feed_all(chunked, stream, sizes, got);

    Streamer whole(LIMITS);
    auto all = watched_feed(whole, stream, HELD);
    if (ok && all) {
        // When neither fails, the chunking changes nothing.
        check(all->size() == got.size());
        for (std::size_t i = 0; i < got.size(); ++i) check((*all)[i] == got[i]);
    }

    for (const auto& m : got) {
        (void)debug_form(m);
        // What was decoded encodes and decodes back to the same message.
        auto enc = encode_message(m.header, m.body);
        check(enc.has_value());
        Streamer again(REENCODED);
        auto back = again.feed(*enc);
        check(back.has_value() && back->size() == 1 && (*back)[0] == m);
    }
    return 0;
}
