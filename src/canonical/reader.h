// The strict JSON reader: UTF-8 text in, one Value out, or the first error
// with its byte offset. Integers only (normalised to canonical text while
// reading), no duplicate keys, members sorted in canonical key order. Four
// limits bound the work: size, then UTF-8, then the grammar left to right.
// Strings without escapes and numbers already canonical point into the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "canonical/arena.h"
#include "canonical/value.h"

namespace tw {

struct ReaderLimits {
  std::uint64_t max_bytes = 33554432;
  std::uint64_t max_depth = 128;
  std::uint64_t max_values = 2000000;
  std::uint64_t max_digits = 4096;
};

struct ReaderError {
  enum class Case : std::uint8_t { InvalidUtf8, Syntax, NotInteger, UnpairedSurrogate, DuplicateKey, Limit, NotCanonical };
  enum class Syntax : std::uint8_t { UnexpectedEnd, UnexpectedCharacter, MalformedNumber, MalformedEscape, ControlCharacter, DataAfterValue };
  enum class Limit : std::uint8_t { Bytes, Depth, Values, Digits };

  Case kind = Case::Syntax;
  Syntax syntax = Syntax::UnexpectedEnd;
  Limit limit = Limit::Bytes;
  std::uint64_t offset = 0;  // byte offset; for Limit: the limit's value

  bool is_limit() const { return kind == Case::Limit; }
  // "larger than N bytes" and the like: the limit case alone.
  std::string limit_text() const;
  // The full display text, for example "unexpected character at byte 3".
  std::string message() const;
};

// Reads one JSON text. Values may point into text, which must outlive them.
// Exponents may add up to max_bytes digits in all, built in the arena: give
// it the default limits (as every argument reader does); a limit the caller
// raised goes to read_to_compare, which expands nothing.
std::expected<Value, ReaderError> read(std::string_view text, const ReaderLimits& limits, Arena& arena);
// The same, also giving the length of the value's canonical text, counted while
// reading so that the writer can fill an exactly sized buffer in one pass.
std::expected<Value, ReaderError> read(std::string_view text, const ReaderLimits& limits, Arena& arena,
                                       std::size_t& canonical_size);
// The same, for a value that is only rendered (its canonical text or digest):
// a string value spelled canonically in the text may keep that spelling
// alone, its unescaped text left empty. Good for rendering only: not for
// reading members' contents, comparing or looking up strings.
std::expected<Value, ReaderError> read_to_render(std::string_view text, const ReaderLimits& limits, Arena& arena,
                                                std::size_t& canonical_size);
// Reads text and writes its canonical text into out[0, capacity), building no
// value: the length written, or read()'s error for the text. fits is false
// when the canonical text would not fit (then neither result counts: use
// read_to_render). canonical_capacity(n) is room enough for nearly every
// text of n bytes; only escapes of raw characters and exponents grow a text.
std::expected<std::size_t, ReaderError> canonicalize_into(std::string_view text, const ReaderLimits& limits,
                                                        Arena& arena, char* out, std::size_t capacity, bool& fits);
inline std::size_t canonical_capacity(std::size_t n) { return n + n / 16 + 64; }
// The same, for a check that the text is canonical (read_canonical): the
// same errors, but a number spelled with a fraction or an exponent is kept
// only up to the first byte where its canonical spelling departs from the
// text. The value then renders to a text that first differs from the input
// at the same byte as the full value's would, and no exponent is expanded.
// Good for that comparison only: it is not the document's value.
std::expected<Value, ReaderError> read_to_compare(std::string_view text, const ReaderLimits& limits, Arena& arena);

// Reads text and requires it to be canonical: the NotCanonical error carries
// the first byte where the text and its canonical rendering differ.
std::expected<Value, ReaderError> read_canonical(std::string_view text, const ReaderLimits& limits, Arena& arena);

}  // namespace tw
