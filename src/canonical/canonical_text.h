// Canonical text ("tarnwell-json-v1"): the one byte spelling of a value that
// every digest and signature covers. No whitespace, members in canonical key
// order, integers as stored, strings with the minimal fixed set of escapes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "canonical/value.h"
#include "crypto/sha256.h"

namespace tw {

inline constexpr std::string_view kCanonicalVersion = "tarnwell-json-v1";

// The exact length of v's canonical text, and a writer into a buffer of that
// many bytes (returns the end): callers that own a fixed buffer skip a copy.
std::size_t canonical_size(const Value& v);
char* render_to(const Value& v, char* out);

// Appends the canonical text of v to out.
void render(const Value& v, std::string& out);
std::string canonical_text(const Value& v);

// domain ++ canonical text of v.
std::string signing_input(std::string_view domain, const Value& v);

// SHA-256 of v's canonical text, hashed as it is written: the text is never
// held whole.
Digest canonical_sha256(const Value& v);

// SHA-256 of a canonical text given in pieces, hashed as they come: texts
// that already are canonical text, and values. For documents that are never
// built as values (a list of ten thousand digests).
class CanonicalSha256 {
 public:
  CanonicalSha256();
  ~CanonicalSha256();
  CanonicalSha256(const CanonicalSha256&) = delete;
  CanonicalSha256& operator=(const CanonicalSha256&) = delete;
  void raw(std::string_view canonical_text);
  void value(const Value& v);
  Digest finish();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

// A canonical text written in pieces by a function called twice: first to
// count the bytes, then into a string of exactly that size, so a text that
// is never built as a value still takes one allocation and one copy.
// write(piece) calls piece.raw (text already canonical), piece.string (a
// JSON string of any text) and piece.value; both calls must write the same.
class CanonicalPieces {
 public:
  explicit CanonicalPieces(char* out = nullptr) : out_(out) {}  // nullptr: count only
  void raw(std::string_view canonical_text);
  void string(std::string_view text);
  void value(const Value& v);
  std::size_t size() const { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

template <class Write>
std::string canonical_pieces(Write&& write) {
  CanonicalPieces count;
  write(count);
  std::string out(count.size(), '\0');
  CanonicalPieces fill(out.data());
  write(fill);
  return out;
}

// The first byte where v's canonical text and text differ (the length of the
// shorter when one is a prefix of the other), or npos when they are equal.
// Compared as it is written: the canonical text is never held whole.
std::size_t canonical_mismatch(const Value& v, std::string_view text);

}  // namespace tw
