#include "verifier/keys.h"

#include <cstring>
#include <span>

#include "canonical/base64.h"

namespace tw {

namespace {

// DER SubjectPublicKeyInfo of an Ed25519 key (RFC 8410), before the 32 key bytes.
constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
static_assert(sizeof kSpkiPrefix + ed25519::kPublicKeyBytes == kSpkiBytes);

// The seed as the curve code takes it, or USAGE.
Result<ed25519::Seed> seed_of(std::string_view seed) {
  if (seed.size() != ed25519::kSeedBytes) return refuse(Code::Usage, "an Ed25519 seed is exactly 32 bytes");
  return ed25519::Seed(reinterpret_cast<const std::uint8_t*>(seed.data()), ed25519::kSeedBytes);
}

}  // namespace

Result<std::string> ed25519_sign(std::string_view seed, std::string_view message) {
  TRY(const ed25519::Seed s, seed_of(seed));
  const ed25519::Signature signature = ed25519::sign(s, message);
  return base64_encode(std::span<const std::uint8_t>(signature));
}

Result<std::string> ed25519_public_key(std::string_view seed) {
  TRY(const ed25519::Seed s, seed_of(seed));
  const ed25519::PublicKey key = ed25519::public_key(s);
  std::uint8_t spki[kSpkiBytes];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + sizeof kSpkiPrefix, key.data(), key.size());
  return base64_encode(std::span<const std::uint8_t>(spki));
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

std::expected<std::vector<std::optional<DecodedKey>>, KeysFailure> decode_registry_keys(
    std::span<const KeySpelling> keys) {
  std::vector<std::optional<DecodedKey>> out(keys.size());
  // The checks on each spelling, in order, up to the first that fails; the
  // points before it are then decoded all at once.
  std::optional<KeysFailure> failed;
  std::vector<ed25519::PublicKey> points;
  std::vector<std::size_t> owner;  // the key of each point
  for (std::size_t i = 0; i < keys.size() && !failed; ++i) {
    if (keys[i].algorithm != "Ed25519") continue;
    // A text that is strict base64 of some other length is not base64 of a key.
    std::uint8_t spki[kSpkiBytes];
    if (!base64_decode_exact(keys[i].public_key, spki)) {
      failed = {i, base64_decode(keys[i].public_key) ? KeyFailure::NotSpki : KeyFailure::NotBase64};
    } else if (std::memcmp(spki, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
      failed = {i, KeyFailure::NotSpki};
    } else {
      DecodedKey& key = out[i].emplace();
      std::memcpy(key.bytes.data(), spki + sizeof kSpkiPrefix, key.bytes.size());
      points.push_back(key.bytes);
      owner.push_back(i);
    }
  }
  // Each key has one spelling: a non-canonical encoding is not a point here.
  // Points of small order all have canonical encodings, so the point check
  // comes first for each key, as decoding it alone would.
  const std::size_t bad = ed25519::first_not_canonical_point(points);
  for (std::size_t j = 0; j < bad; ++j) {
    if (ed25519::is_small_order(points[j])) return std::unexpected(KeysFailure{owner[j], KeyFailure::SmallOrder});
  }
  if (bad < points.size()) return std::unexpected(KeysFailure{owner[bad], KeyFailure::NotPoint});
  if (failed) return std::unexpected(*failed);
  return out;
}

bool ed25519_verify(const DecodedKey& key, std::string_view message, std::string_view signature_text) {
  ed25519::Signature signature;
  if (!base64_decode_exact(signature_text, signature)) return false;
  return ed25519::verify(key.bytes, message, signature);
}

}  // namespace tw
