#include "support/zlib_zeros.hpp"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace hearth::test {

namespace {

constexpr std::size_t BLOCK = std::size_t{1} << 20;

// Deflates `n` zero bytes as the continuation of the stream, ended by a sync flush so that
// what it wrote is byte-aligned and can be repeated.
binme::Bytes deflate_zeros(z_stream& zs, std::size_t n, int flush) {
    static const std::vector<std::uint8_t> zeros(BLOCK, 0);
    binme::Bytes out(deflateBound(&zs, n) + 64);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&zs, flush);
    if ((ret != Z_OK && ret != Z_STREAM_END) || zs.avail_in != 0)
        throw std::runtime_error("zlib_zeros: deflate failed");
    out.resize(out.size() - zs.avail_out);
    return out;
}

}  // namespace

binme::Bytes zlib_zeros(std::uint64_t size) {
    z_stream zs{};
    // Raw deflate: the zlib header and trailer are written here.
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib_zeros: deflateInit2 failed");
    binme::Bytes out = {0x78, 0xDA};
    const std::uint64_t blocks = size / BLOCK;
    const std::size_t rest = static_cast<std::size_t>(size % BLOCK);
    if (blocks > 0) {
        const binme::Bytes first = deflate_zeros(zs, BLOCK, Z_SYNC_FLUSH);
        out.insert(out.end(), first.begin(), first.end());
    }
    if (blocks > 1) {
        // Refers only to the zeros before it, so it may follow any block of zeros.
        const binme::Bytes again = deflate_zeros(zs, BLOCK, Z_SYNC_FLUSH);
        for (std::uint64_t i = 1; i < blocks; ++i)
            out.insert(out.end(), again.begin(), again.end());
    }
    const binme::Bytes last = deflate_zeros(zs, rest, Z_FINISH);
    out.insert(out.end(), last.begin(), last.end());
    deflateEnd(&zs);
    // Adler-32 of zeros: the byte sum stays 1, the second sum grows by 1 per byte.
    const std::uint32_t adler = static_cast<std::uint32_t>(size % 65521) << 16 | 1;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

}  // namespace hearth::test
