#include "crypto/ed25519.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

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

bool is_canonical_point(const PublicKey& key) {
  ensure_sodium();
  // Adding the identity decodes the point (refusing a y with no x) and
  // re-encodes it; an encoding that does not come back unchanged is refused
  // too, as RFC 8032 decoding and signature verification do.
  PublicKey again{};
  return crypto_core_ed25519_add(again.data(), key.data(), kIdentity.data()) == 0 && again == key;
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
