// Digests: SHA-256 and HMAC-SHA-256 (through libcrypto, which uses the CPU's
// SHA instructions), lowercase hexadecimal spelling, and the strict reverse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/value.h"

namespace tw {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// 64 lowercase hexadecimal digits.
std::string hex(const Digest& d);
std::string hex(std::string_view bytes);

// Exactly 64 characters of 0-9 and a-f; anything else gives nothing.
std::optional<Digest> digest_from_hex(std::string_view text);

// SHA-256 of the value's canonical text.
Digest value_digest(const Value& v);
std::string digest_hex(const Value& v);

}  // namespace tw
