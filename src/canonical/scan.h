// Vector scans over string bytes, shared by the reader and the writer: each
// returns how many leading bytes of s[0..n) need no attention. 16 bytes at a
// time with SSE2 (always present on x86-64), 8 at a time elsewhere; short
// tails are covered by overlapping loads, never by reading past the end.
// Plain text is the bulk of every document, so these loops decide the speed.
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
inline std::uint64_t control_bytes(std::uint64_t w) { return ~(((w & ~kHighs) + kOnes * (0x80 - 0x20)) | w) & kHighs; }

// The first marked byte in memory order.
inline std::size_t first_marked(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return std::size_t(std::countr_zero(mask)) / 8;
  return std::size_t(std::countl_zero(mask)) / 8;
}

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// Four bytes widened to a word whose upper half repeats them: marks stay in the low half's order.
inline std::uint64_t load4(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return std::endian::native == std::endian::little ? std::uint64_t(w) | (std::uint64_t(w) << 32)
                                                    : (std::uint64_t(w) << 32) | w;
}

// The run of bytes for which Set::word marks nothing. Set::word(w) marks the
// high bit of each byte of interest; Set::vector does the same for 16 bytes.
template <class Set>
inline std::size_t run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      unsigned mask = Set::vector(s + i);
      if (mask) return i + std::size_t(std::countr_zero(mask));
    }
    if (i == n) return n;
    // The last 16 bytes overlap bytes already seen clean: any mark lies beyond them.
    unsigned mask = Set::vector(s + n - 16);
    return mask ? n - 16 + std::size_t(std::countr_zero(mask)) : n;
  }
#endif
  for (; i + 8 <= n; i += 8)
    if (std::uint64_t m = Set::word(load8(s + i))) return i + first_marked(m);
  if (i == n) return n;
  if (n >= 8) {
    std::uint64_t m = Set::word(load8(s + n - 8));
    return m ? n - 8 + first_marked(m) : n;
  }
  if (n >= 4) {
    if (std::uint64_t m = Set::word(load4(s))) return first_marked(m) & 3;
    std::uint64_t m = Set::word(load4(s + n - 4));
    return m ? n - 4 + (first_marked(m) & 3) : n;
  }
  for (; i < n; ++i)
    if (Set::word(s[i]) & 0x80) return i;  // the byte alone, as the low byte of a word
  return n;
}

#if defined(__SSE2__)
inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i below_0x20(__m128i x) { return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x); }
inline __m128i equal(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
#endif

// '"', '\\' and bytes below 0x20: what ends the reader's plain string text.
struct StringStops {
  static std::uint64_t word(std::uint64_t w) { return equal_bytes(w, '"') | equal_bytes(w, '\\') | control_bytes(w); }
#if defined(__SSE2__)
  static unsigned vector(const unsigned char* p) {
    __m128i x = load16(p);
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(equal(x, '"'), equal(x, '\\')), below_0x20(x))));
  }
#endif
};

// The writer's stops: also 0x7F and 0xC2 (the lead byte of U+0080-U+00BF).
struct WriterStops {
  static std::uint64_t word(std::uint64_t w) {
    return StringStops::word(w) | equal_bytes(w, 0x7F) | equal_bytes(w, 0xC2);
  }
#if defined(__SSE2__)
  static unsigned vector(const unsigned char* p) {
    __m128i x = load16(p);
    __m128i hit = _mm_or_si128(_mm_or_si128(equal(x, '"'), equal(x, '\\')), below_0x20(x));
    hit = _mm_or_si128(hit, _mm_or_si128(equal(x, 0x7F), equal(x, char(0xC2))));
    return unsigned(_mm_movemask_epi8(hit));
  }
#endif
};

// Every byte but the digits '0'-'9'.
struct NonDigits {
  static std::uint64_t word(std::uint64_t w) {
    const std::uint64_t x = ((w & (kOnes * 0xF0)) ^ (kOnes * 0x30)) | (((w & (kOnes * 0x0F)) + kOnes * 0x06) & (kOnes * 0xF0));
    return (((x & ~kHighs) + ~kHighs) | x) & kHighs;
  }
#if defined(__SSE2__)
  static unsigned vector(const unsigned char* p) {
    const __m128i y = _mm_sub_epi8(load16(p), _mm_set1_epi8('0'));
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(y, _mm_set1_epi8(9)), y))) ^ 0xFFFFu;
  }
#endif
};

struct NonAscii {
  static std::uint64_t word(std::uint64_t w) { return w & kHighs; }
#if defined(__SSE2__)
  static unsigned vector(const unsigned char* p) { return unsigned(_mm_movemask_epi8(load16(p))); }
#endif
};

}  // namespace detail

// Leading bytes that are neither '"', '\\' nor below 0x20: the reader's plain string text.
inline std::size_t string_run(const unsigned char* s, std::size_t n) { return detail::run<detail::StringStops>(s, n); }

// Leading bytes the writer copies unchanged: not '"', '\\', below 0x20, 0x7F,
// or 0xC2 (U+0080-U+009F are escaped; the writer decides on the next byte).
inline std::size_t plain_run(const unsigned char* s, std::size_t n) { return detail::run<detail::WriterStops>(s, n); }

// Leading decimal digits: numbers of many digits are read a block at a time.
inline std::size_t digit_run(const unsigned char* s, std::size_t n) { return detail::run<detail::NonDigits>(s, n); }

// Leading ASCII bytes.
inline std::size_t ascii_run(const unsigned char* s, std::size_t n) { return detail::run<detail::NonAscii>(s, n); }

}  // namespace tw::scan
