// Standard base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, always
// padded. Decoding is strict: the length is a multiple of four, padding is
// exactly what the encoder writes, the unused low bits of the last symbol are
// zero, and nothing else (white space, "-", "_") is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw {

std::string base64_encode(std::string_view bytes);
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The decoded bytes, or nothing when the text is not strict base64.
std::optional<std::string> base64_decode(std::string_view text);

// True when text is strict base64 of exactly out.size() bytes, written to out
// (no allocation: for fixed-size keys and signatures).
bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tw
