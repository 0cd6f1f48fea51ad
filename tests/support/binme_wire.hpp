// binme messages built byte by byte, so tests do not depend on the encoder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "binme/binme.hpp"

namespace hearth::test {

// Copies each character into the byte vector as one byte.
inline binme::Bytes bytes_of(std::string_view s) {
    return binme::Bytes(s.begin(), s.end());
}

// Eight-byte part descriptor: kind, format, compression, a reserved byte, then the length
// big-endian; for example, len 261 (0x105) ends in the bytes 00 00 01 05.
inline binme::Bytes meta(std::uint8_t kind, std::uint8_t format, std::uint8_t compression,
                         std::uint32_t len, std::uint8_t reserved = 0) {
    return {kind,
            format,
            compression,
            reserved,
            static_cast<std::uint8_t>(len >> 24),
            static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len)};
}

// Joins the parts end to end in the order given.
inline binme::Bytes cat(std::initializer_list<binme::Bytes> parts) {
    binme::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header part and a body part.
inline binme::Bytes wire(std::uint8_t hfmt, const binme::Bytes& h, std::uint8_t bfmt,
                         const binme::Bytes& b, std::uint8_t hcomp = binme::COMPRESSION_NONE,
                         std::uint8_t bcomp = binme::COMPRESSION_NONE) {
    // Each part is preceded by a descriptor carrying that part's own size, header first and then
    // body.
    return cat({meta(binme::PART_HEADER, hfmt, hcomp, static_cast<std::uint32_t>(h.size())), h,
                meta(binme::PART_BODY, bfmt, bcomp, static_cast<std::uint32_t>(b.size())), b});
}

}  // namespace hearth::test
