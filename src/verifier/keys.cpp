#include "verifier/keys.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "canonical/base64.h"

namespace tw {

static_assert(kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kPublicKeyBytes == crypto_core_ed25519_BYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

namespace {

// DER SubjectPublicKeyInfo of an Ed25519 key (RFC 8410), before the 32 key bytes.
constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
static_assert(sizeof kSpkiPrefix + kPublicKeyBytes == kSpkiBytes);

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

Result<std::string> signer(std::string_view seed, auto&& use) {
  if (seed.size() != kSeedBytes) return refuse(Code::Usage, "an Ed25519 seed is exactly 32 bytes");
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pk, sk, u8(seed)) != 0) std::abort();
  std::string out = use(pk, sk);
  sodium_memzero(sk, sizeof sk);
  return out;
}

}  // namespace

Result<std::string> ed25519_sign(std::string_view seed, std::string_view message) {
  return signer(seed, [&](const unsigned char*, const unsigned char* sk) {
    std::uint8_t sig[crypto_sign_BYTES];
    if (crypto_sign_detached(sig, nullptr, u8(message), message.size(), sk) != 0) std::abort();
    return base64_encode(std::span<const std::uint8_t>(sig));
  });
}

Result<std::string> ed25519_public_key(std::string_view seed) {
  return signer(seed, [&](const unsigned char* pk, const unsigned char*) {
    std::uint8_t spki[kSpkiBytes];
    std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
    std::memcpy(spki + sizeof kSpkiPrefix, pk, kPublicKeyBytes);
    return base64_encode(std::span<const std::uint8_t>(spki));
  });
}

std::string_view message(KeyFailure f) {
  switch (f) {
    case KeyFailure::NotBase64: return "publicKey is not standard base64";
    case KeyFailure::NotSpki: return "publicKey is not the DER SubjectPublicKeyInfo of an Ed25519 key";
    case KeyFailure::NotPoint: return "publicKey is not a point on the curve";
    case KeyFailure::SmallOrder: return "publicKey is a small-order point, which verifies forged signatures";
  }
  return {};
}

std::expected<std::optional<DecodedKey>, KeyFailure> decode_registry_key(std::string_view algorithm,
                                                                         std::string_view public_key) {
  if (algorithm != "Ed25519") return std::nullopt;
  // A text that is strict base64 of some other length is not base64 of a key.
  std::uint8_t spki[kSpkiBytes];
  if (!base64_decode_exact(public_key, spki)) {
    if (!base64_decode(public_key)) return std::unexpected(KeyFailure::NotBase64);
    return std::unexpected(KeyFailure::NotSpki);
  }
  if (std::memcmp(spki, kSpkiPrefix, sizeof kSpkiPrefix) != 0) return std::unexpected(KeyFailure::NotSpki);
  DecodedKey key;
  std::memcpy(key.bytes.data(), spki + sizeof kSpkiPrefix, kPublicKeyBytes);
  ensure_sodium();
  // Adding the identity decodes the point (refusing a y with no x) and
  // re-encodes it. An encoding that does not come back unchanged (y not below
  // p, or x = 0 with the sign bit set) is refused too, as RFC 8032 decoding
  // and signature verification do, so each key has one spelling.
  PublicKey again{};
  if (crypto_core_ed25519_add(again.data(), key.bytes.data(), kIdentity.data()) != 0 || again != key.bytes)
    return std::unexpected(KeyFailure::NotPoint);
  for (const auto& small : kSmallOrder)
    if (std::memcmp(small, key.bytes.data(), kPublicKeyBytes) == 0) return std::unexpected(KeyFailure::SmallOrder);
  return std::optional(key);
}

bool ed25519_verify(const DecodedKey& key, std::string_view message, std::string_view signature_text) {
  std::uint8_t sig[kSignatureBytes];
  if (!base64_decode_exact(signature_text, sig)) return false;
  ensure_sodium();
  // libsodium's verification is the strict rule: S canonical, R and A not of
  // small order, A canonical, and R compared with the recomputed encoding
  // (so an R that is not a canonical point never matches).
  return crypto_sign_verify_detached(sig, u8(message), message.size(), key.bytes.data()) == 0;
}

}  // namespace tw
