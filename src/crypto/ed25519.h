// Ed25519 through libsodium: key pairs from 32-byte seeds, signing, the two
// point checks a registry key must pass, and the strict verification rule.
// ed25519.cpp is the only code that calls libsodium; nothing here throws or
// fails (sizes are fixed by the types), and verification answers true or false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::ed25519 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using Seed = std::span<const std::uint8_t, kSeedBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

// The public key of the seed's key pair.
PublicKey public_key(Seed seed);
// The signature of message under the seed's key pair; the secret key is wiped.
Signature sign(Seed seed, std::string_view message);

// The canonical encoding of a curve point: it decodes (y has an x) and encodes
// back to the same bytes, so y is below p and x = 0 has no sign bit.
bool is_canonical_point(const PublicKey& key);
// The same for many keys at once: the index of the first key that is not the
// canonical encoding of a point, or keys.size(). The curve work, one point
// decoding per key and one encoding per two keys, is the cost of loading a
// registry; one key at a time costs two decodings and an encoding.
std::size_t first_not_canonical_point(std::span<const PublicKey> keys);
// One of the eight points whose eight-fold multiple is the identity (key
// given as a canonical encoding).
bool is_small_order(const PublicKey& key);

// The strict rule: S below the group order, R a canonical point not of small
// order, the key not of small order, and [S]B - [k]A encodes to R exactly (no
// cofactor).
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

}  // namespace tw::ed25519
