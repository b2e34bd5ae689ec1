// Vector scans over string bytes, shared by the reader and the writer: each
// returns how many leading bytes of s[0..n) need no attention, 16 bytes at a
// time with SSE2 (always present on x86-64), 8 at a time elsewhere. Plain text
// is the bulk of every document, so these loops decide the speed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw::scan {

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// High bit set in each byte of w equal to c (exact: no false positives).
inline std::uint64_t equal_bytes(std::uint64_t w, unsigned char c) {
  std::uint64_t x = w ^ (kOnes * c);
  return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}
// High bit set in each byte of w below 0x20.
inline std::uint64_t control_bytes(std::uint64_t w) {
  return ~(((w & ~kHighs) + kOnes * (0x80 - 0x20)) | w) & kHighs;
}

// The first marked byte in memory order.
inline std::size_t first_marked(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return std::size_t(std::countr_zero(mask)) / 8;
  return std::size_t(std::countl_zero(mask)) / 8;
}

}  // namespace detail

// Leading bytes that are neither '"', '\\' nor below 0x20: the reader's plain string text.
inline std::size_t string_run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(x, low), x));
    if (int mask = _mm_movemask_epi8(hit)) return i + std::size_t(std::countr_zero(unsigned(mask)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    std::uint64_t hit = detail::equal_bytes(w, '"') | detail::equal_bytes(w, '\\') | detail::control_bytes(w);
    if (hit) return i + detail::first_marked(hit);
  }
  while (i < n && s[i] != '"' && s[i] != '\\' && s[i] >= 0x20) ++i;
  return i;
}

// Leading bytes the writer copies unchanged: not '"', '\\', below 0x20, 0x7F,
// or 0xC2 (the lead byte of U+0080-U+00BF, of which U+0080-U+009F are escaped).
inline std::size_t plain_run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F), c2 = _mm_set1_epi8(char(0xC2));
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, c2)),
                                            _mm_cmpeq_epi8(_mm_min_epu8(x, low), x)));
    if (int mask = _mm_movemask_epi8(hit)) return i + std::size_t(std::countr_zero(unsigned(mask)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    std::uint64_t hit = detail::equal_bytes(w, '"') | detail::equal_bytes(w, '\\') | detail::equal_bytes(w, 0x7F) |
                        detail::equal_bytes(w, 0xC2) | detail::control_bytes(w);
    if (hit) return i + detail::first_marked(hit);
  }
  while (i < n && s[i] != '"' && s[i] != '\\' && s[i] >= 0x20 && s[i] != 0x7F && s[i] != 0xC2) ++i;
  return i;
}

// Leading ASCII bytes.
inline std::size_t ascii_run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (int mask = _mm_movemask_epi8(x)) return i + std::size_t(std::countr_zero(unsigned(mask)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (std::uint64_t hit = w & detail::kHighs) return i + detail::first_marked(hit);
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace tw::scan
