// Ed25519: key pairs from 32-byte seeds, signing, the registry spelling of a
// public key (base64 of the 44-byte DER SubjectPublicKeyInfo), decoding and
// vetting such a spelling, and the strict verification rule. This and
// keys.cpp are the only places that call libsodium; nothing here throws, and
// verification never fails: it answers true or false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/refusal.h"

namespace tw {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kSpkiBytes = 44;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// A vetted public key: a canonical encoding of a curve point not of small order.
struct DecodedKey {
  PublicKey bytes{};
};

// USAGE "an Ed25519 seed is exactly 32 bytes" unless seed has 32 bytes.
Result<std::string> ed25519_sign(std::string_view seed, std::string_view message);  // base64, 88 chars
Result<std::string> ed25519_public_key(std::string_view seed);                      // registry spelling

// Why a registry's publicKey was refused, in the order the checks run.
enum class KeyFailure : std::uint8_t { NotBase64, NotSpki, NotPoint, SmallOrder };
std::string_view message(KeyFailure f);

// The registry key's DecodedKey: nothing (not a failure) when algorithm is not
// exactly "Ed25519", in which case public_key is not looked at.
std::expected<std::optional<DecodedKey>, KeyFailure> decode_registry_key(std::string_view algorithm,
                                                                         std::string_view public_key);

// The strict rule: the signature text must be strict base64 of 64 bytes, S
// below the group order, R a canonical point not of small order, the key not
// of small order, and [S]B - [k]A must encode to R exactly (no cofactor).
bool ed25519_verify(const DecodedKey& key, std::string_view message, std::string_view signature_text);

}  // namespace tw
