// Ed25519 keys as the system spells them: signing from 32-byte seeds (base64
// signatures), the registry spelling of a public key (base64 of the 44-byte
// DER SubjectPublicKeyInfo), decoding and vetting such a spelling, and the
// strict verification of a base64 signature. The curve work itself is
// crypto/ed25519.h; nothing here throws, and verification answers true or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/refusal.h"
#include "crypto/ed25519.h"

namespace tw {

inline constexpr std::size_t kSpkiBytes = 44;

// A vetted public key: a canonical encoding of a curve point not of small order.
struct DecodedKey {
  ed25519::PublicKey bytes{};
};

// USAGE "an Ed25519 seed is exactly 32 bytes" unless seed has 32 bytes.
Result<std::string> ed25519_sign(std::string_view seed, std::string_view message);  // base64, 88 chars
Result<std::string> ed25519_public_key(std::string_view seed);                      // registry spelling

// Why a registry's publicKey was refused, in the order the checks run.
enum class KeyFailure : std::uint8_t { NotBase64, NotSpki, NotPoint, SmallOrder };
std::string_view message(KeyFailure f);

// A registry key as decoding sees it.
struct KeySpelling {
  std::string_view algorithm, public_key;
};
// Which key failed, and why.
struct KeysFailure {
  std::size_t index;
  KeyFailure failure;
};

// Each key's DecodedKey, in order: nothing (not a failure) when its algorithm
// is not exactly "Ed25519", in which case its public_key is not looked at.
// The first key in order that fails any check refuses them all, as if each
// were decoded in turn; the curve work is shared between keys
// (ed25519::first_not_canonical_point).
std::expected<std::vector<std::optional<DecodedKey>>, KeysFailure> decode_registry_keys(
    std::span<const KeySpelling> keys);

// The signature text must be strict base64 of 64 bytes, and the signature
// must pass ed25519::verify.
bool ed25519_verify(const DecodedKey& key, std::string_view message, std::string_view signature_text);

}  // namespace tw
