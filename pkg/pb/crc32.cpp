// CRC-32 (IEEE) of the pieces. Every 64 KiB piece is checksummed once on
// each side, and zlib's table-driven crc32 runs at ~1.6 GB/s, which costs a
// core at the rates loopback reaches. On x86-64 CPUs with carry-less
// multiplication the bulk is folded 64 bytes at a time with PCLMULQDQ
// (the folding scheme of Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" white paper, bit-reflected
// constants for the polynomial 0x04C11DB7), ~10 times faster; short inputs
// and the tail below 16 bytes go to zlib. The result is zlib's crc32.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "pkg/pb/wire.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace spedra::pb {
namespace {

uint32_t ZlibCRC32(uint32_t crc, std::string_view bytes) {
  uLong c = crc;
  // zlib takes lengths as uInt: feed large inputs in parts.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)

// Folds the 16-byte state `acc` forward by 128 bits onto `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold16(__m128i acc, __m128i next, __m128i k) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds `len` bytes (a multiple of 16, at least 64) into the CRC state
// `crc` (the inverted running CRC, as zlib keeps it internally) and gives
// the new inverted state.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldPCLMUL(const unsigned char* buf, size_t len, uint32_t crc) {
  // x^(4*128+64) mod P, x^(4*128) mod P (fold by 4 blocks); x^(128+64),
  // x^128 (fold by 1); x^64 (128 -> 64 bits); P' and mu for Barrett.
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;

  // Four independent lanes of 16 bytes, folded forward 64 bytes at a time.
  while (len >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30)));
    buf += 64;
    len -= 64;
  }

  // The four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold16(x1, x2, x0);
  x1 = Fold16(x1, x3, x0);
  x1 = Fold16(x1, x4, x0);
  while (len >= 16) {
    x1 = Fold16(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), x0);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HavePCLMUL() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

#endif

}  // namespace

uint32_t CRC32(std::string_view bytes) { return CRC32Update(0, bytes); }

uint32_t CRC32Update(uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && HavePCLMUL()) {
    const size_t bulk = bytes.size() & ~size_t{15};
    crc = ~FoldPCLMUL(reinterpret_cast<const unsigned char*>(bytes.data()), bulk, ~crc);
    bytes.remove_prefix(bulk);
  }
#endif
  return ZlibCRC32(crc, bytes);
}

uint32_t CRC32Portable(uint32_t crc, std::string_view bytes) { return ZlibCRC32(crc, bytes); }

}  // namespace spedra::pb
