// Digests of values and their spelling: SHA-256 of a value's canonical text,
// lowercase hexadecimal, and the strict reverse. The hashing itself is
// crypto/sha256.h, included here for every user of digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/value.h"
#include "crypto/sha256.h"

namespace tw {

// 64 lowercase hexadecimal digits.
std::string hex(const Digest& d);
std::string hex(std::string_view bytes);

// Exactly 64 characters of 0-9 and a-f; anything else gives nothing.
std::optional<Digest> digest_from_hex(std::string_view text);

// SHA-256 of the value's canonical text.
Digest value_digest(const Value& v);
std::string digest_hex(const Value& v);

}  // namespace tw
