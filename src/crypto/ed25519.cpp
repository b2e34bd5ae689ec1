#include "crypto/ed25519.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <span>

namespace tw::ed25519 {

static_assert(kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kPublicKeyBytes == crypto_core_ed25519_BYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

namespace {

constexpr PublicKey kIdentity = {1};

// The canonical encodings of the eight points of small order (those whose
// eight-fold multiple is the identity): the identity, (0, -1), the two points
// with y = 0 and the four points of order 8. A canonical point encoding is of
// small order exactly when it is one of these; the tests re-derive the list
// by doubling.
constexpr std::uint8_t kSmallOrder[8][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; -1 means no usable randomness
  // source, which Ed25519 here never needs, so only a hard failure matters.
  static const int status = sodium_init();
  if (status < 0) std::abort();
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs use(public key, secret key) on the seed's key pair, then wipes the secret key.
template <class Use>
auto with_key_pair(Seed seed, Use&& use) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pk, sk, seed.data()) != 0) std::abort();
  auto out = use(pk, sk);
  sodium_memzero(sk, sizeof sk);
  return out;
}

}  // namespace

PublicKey public_key(Seed seed) {
  return with_key_pair(seed, [](const unsigned char* pk, const unsigned char*) {
    PublicKey out;
    std::memcpy(out.data(), pk, out.size());
    return out;
  });
}

Signature sign(Seed seed, std::string_view message) {
  return with_key_pair(seed, [&](const unsigned char*, const unsigned char* sk) {
    Signature out;
    if (crypto_sign_detached(out.data(), nullptr, u8(message), message.size(), sk) != 0) std::abort();
    return out;
  });
}

namespace {

// The checks on the bytes alone: y below p = 2^255 - 19 (the top bit is x's
// sign), and no sign bit on x = 0, which is so for y = 1 and y = p - 1 only.
// libsodium's decoding does neither (it reduces y and cannot negate zero), so
// such an encoding would not come back unchanged from decoding and encoding.
bool is_canonical_encoding(const PublicKey& key) {
  bool middle_ones = true, middle_zeros = true;
  for (std::size_t i = 1; i < 31; ++i) {
    middle_ones &= key[i] == 0xff;
    middle_zeros &= key[i] == 0x00;
  }
  const unsigned top = key[31] & 0x7f;
  if (middle_ones && top == 0x7f && key[0] >= 0xed) return false;  // y >= p
  if (key[31] & 0x80) {
    if (middle_zeros && top == 0 && key[0] == 0x01) return false;       // y = 1
    if (middle_ones && top == 0x7f && key[0] == 0xec) return false;     // y = p - 1
  }
  return true;
}

// Whether both encodings decode (each y has an x). libsodium decodes points
// only inside its point operations: an addition decodes both operands, and
// refuses when either does not decode.
bool both_decode(const PublicKey& a, const PublicKey& b) {
  PublicKey sum{};
  return crypto_core_ed25519_add(sum.data(), a.data(), b.data()) == 0;
}

}  // namespace

bool is_canonical_point(const PublicKey& key) {
  ensure_sodium();
  return is_canonical_encoding(key) && both_decode(key, kIdentity);
}

std::size_t first_not_canonical_point(std::span<const PublicKey> keys) {
  ensure_sodium();
  std::size_t end = 0;  // the first key whose bytes alone refuse it
  while (end < keys.size() && is_canonical_encoding(keys[end])) ++end;
  // The keys before it in pairs: one addition decodes two keys. Only when a
  // pair fails is its first key decoded alone, to tell which of the two it is.
  std::size_t i = 0;
  for (; i + 1 < end; i += 2)
    if (!both_decode(keys[i], keys[i + 1])) return both_decode(keys[i], kIdentity) ? i + 1 : i;
  if (i < end && !both_decode(keys[i], i > 0 ? keys[0] : kIdentity)) return i;  // an odd one out
  return end;
}

bool is_small_order(const PublicKey& key) {
  for (const auto& small : kSmallOrder)
    if (std::memcmp(small, key.data(), kPublicKeyBytes) == 0) return true;
  return false;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  ensure_sodium();
  // libsodium's verification is the strict rule: S canonical, R and A not of
  // small order, A canonical, and R compared with the recomputed encoding
  // (so an R that is not a canonical point never matches).
  return crypto_sign_verify_detached(signature.data(), u8(message), message.size(), key.data()) == 0;
}

}  // namespace tw::ed25519
