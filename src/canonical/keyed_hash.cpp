#include "canonical/keyed_hash.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

namespace tw {

namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

// getrandom where the system has it (no file descriptor, no failure once
// the pool is ready); std::random_device otherwise or if it fails.
SipKey draw_key() {
  std::uint64_t words[2] = {0, 0};
  bool drawn = false;
#if __has_include(<sys/random.h>)
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  drawn = got == sizeof words;
#endif
  if (!drawn) {
    std::random_device device;
    for (auto& w : words) w = (std::uint64_t(device()) << 32) ^ device();
  }
  return {words[0], words[1]};
}

// Drawn on first use; a function-local static is initialised once even when
// threads race to it (calls run without the interpreter lock).
const SipKey& process_key() {
  static const SipKey key = draw_key();
  return key;
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round (the "1" of 1-3)
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) {
  const SipKey& k = process_key();
  SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL, k.k0 ^ 0x6c7967656e657261ULL,
             k.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t(7);
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  std::uint64_t last = std::uint64_t(n) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t(p[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();  // three finalisation rounds (the "3")
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tw
