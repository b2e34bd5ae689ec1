/*
 * Encodes bytes as padded standard base64 and decodes it strictly, into a new string or into a
 * caller's fixed-size buffer. Both decoders first use decoded_size to check the length and count
 * padding, then decode_into to map each symbol through kTable and refuse stray symbols or non-zero
 * leftover bits.
 */
#include "canonical/base64.h"

#include <array>

namespace tw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1, so any byte outside the alphabet, '=' included, reads as invalid;
// alphabet symbols map to their index 0-63.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  return t;
}
constexpr auto kTable = make_table();

// The decoded length of a strict text, or nothing for a wrong length or padding.
std::optional<std::size_t> decoded_size(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  if (t.empty()) return 0;
  // Only the last two characters are counted here; an '=' anywhere else maps to -1 in decode_into
  // and is refused. Example: "TQ==" is one group with pad 2, so 4/4*3-2 = 1 byte.
  std::size_t pad = t[t.size() - 1] == '=' ? (t[t.size() - 2] == '=' ? 2 : 1) : 0;
  return t.size() / 4 * 3 - pad;
}

// Decodes t (of decoded size n) into out; false on any non-alphabet symbol
// outside the padding, or non-zero unused bits.
bool decode_into(std::string_view t, std::uint8_t* out, std::size_t n) {
  const std::size_t groups = t.size() / 4;
  std::size_t o = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const bool last = g + 1 == groups;
    // The last group holds 4 minus the missing bytes: for n = 1 in one group, 3-1 = 2 missing, so
    // 2 symbols followed by two '='.
    const std::size_t symbols = last ? 4 - (groups * 3 - n) : 4;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(t[g * 4 + i]);
      std::int8_t v = 0;
      if (i < symbols) {
        v = kTable[c];
        if (v < 0) return false;
      } else if (c != '=') {
        return false;
      }
      acc = (acc << 6) | std::uint32_t(v);
    }
    if (symbols == 4) {
      out[o++] = std::uint8_t(acc >> 16);
      out[o++] = std::uint8_t(acc >> 8);
      out[o++] = std::uint8_t(acc);
    } else if (symbols == 3) {
      if (acc & 0xFF) return false;  // unused bits of the third symbol
      out[o++] = std::uint8_t(acc >> 16);
      out[o++] = std::uint8_t(acc >> 8);
    } else {
      if (acc & 0xFFFF) return false;  // unused bits of the second symbol
      out[o++] = std::uint8_t(acc >> 16);
    }
  }
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two symbols and "==", two bytes give three symbols and "="; the
  // missing bytes are zero, so the unused low bits come out zero as decode_into demands.
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (rest == 2) v |= std::uint32_t(b[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto n = decoded_size(text);
  if (!n) return std::nullopt;
  std::string out(*n, '\0');
  if (!decode_into(text, reinterpret_cast<std::uint8_t*>(out.data()), *n)) return std::nullopt;
  return out;
}

bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  auto n = decoded_size(text);
  // A length that does not match out.size() is refused before any byte is written to out.
  return n && *n == out.size() && decode_into(text, out.data(), *n);
}

}  // namespace tw
