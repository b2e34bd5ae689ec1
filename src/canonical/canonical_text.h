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

// The first byte where v's canonical text and text differ (the length of the
// shorter when one is a prefix of the other), or npos when they are equal.
// Compared as it is written: the canonical text is never held whole.
std::size_t canonical_mismatch(const Value& v, std::string_view text);

}  // namespace tw
