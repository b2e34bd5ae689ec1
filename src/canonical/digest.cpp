/*
 * Spells byte strings and digests as lowercase hexadecimal, reads a 64-digit lowercase text back
 * into a digest, and takes a value's digest as the SHA-256 of its canonical text.
 */
#include "canonical/digest.h"

#include "canonical/canonical_text.h"

namespace tw {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

std::string hex(const Digest& d) { return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

std::optional<Digest> digest_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  // Uppercase digits give -1, so only the lowercase spelling that hex writes is accepted.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) {
    int h = nibble(text[2 * i]), l = nibble(text[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    // The high nibble comes first: "a5" gives 10*16+5 = 165.
    d[i] = std::uint8_t(h * 16 + l);
  }
  return d;
}

Digest value_digest(const Value& v) { return canonical_sha256(v); }

std::string digest_hex(const Value& v) { return hex(value_digest(v)); }

}  // namespace tw
