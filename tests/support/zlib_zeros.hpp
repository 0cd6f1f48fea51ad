// Highly compressible zlib streams for tests of inflation limits.
#pragma once

#include <cstdint>

#include "binme/binme.hpp"

namespace hearth::test {

// A valid zlib stream (RFC 1950) that inflates to `size` zero bytes, about a thousandth of
// that on the wire. Made without compressing every byte: one compressed mebibyte of zeros is
// repeated, since after the first one it only refers back to zeros.
binme::Bytes zlib_zeros(std::uint64_t size);

}  // namespace hearth::test
