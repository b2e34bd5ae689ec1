#include "canonical/reader.h"

#include "canonical/canonical_text.h"
#include "canonical/refusal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "canonical/scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tw {

std::string ReaderError::limit_text() const {
  std::string n = std::to_string(offset);
  switch (limit) {
    case Limit::Bytes: return "larger than " + n + " bytes";
    case Limit::Depth: return "nested deeper than " + n + " levels";
    case Limit::Values: return "more than " + n + " values";
    case Limit::Digits: return "an integer of more than " + n + " digits";
  }
  return {};
}

std::string ReaderError::message() const {
  std::string at = " at byte " + std::to_string(offset);
  switch (kind) {
    case Case::InvalidUtf8: return "invalid UTF-8" + at;
    case Case::Syntax:
      switch (syntax) {
        case Syntax::UnexpectedEnd: return "unexpected end of input" + at;
        case Syntax::UnexpectedCharacter: return "unexpected character" + at;
        case Syntax::MalformedNumber: return "malformed number" + at;
        case Syntax::MalformedEscape: return "malformed escape sequence" + at;
        case Syntax::ControlCharacter: return "unescaped control character in a string" + at;
        case Syntax::DataAfterValue: return "data after the value" + at;
      }
      break;
    case Case::NotInteger: return "number at byte " + std::to_string(offset) + " is not an integer";
    case Case::UnpairedSurrogate: return "unpaired surrogate escape" + at;
    case Case::DuplicateKey: return "duplicate object key" + at;
    case Case::Limit: return "input exceeds a resource limit: " + limit_text();
    case Case::NotCanonical: return "not in canonical form: differs from the canonical text" + at;
  }
  return {};
}

namespace {

using Err = std::unexpected<ReaderError>;

Err syntax(ReaderError::Syntax s, std::size_t at) {
  ReaderError e;
  e.kind = ReaderError::Case::Syntax;
  e.syntax = s;
  e.offset = at;
  return Err(e);
}
Err at_case(ReaderError::Case c, std::size_t at) {
  ReaderError e;
  e.kind = c;
  e.offset = at;
  return Err(e);
}
Err limit(ReaderError::Limit l, std::uint64_t value) {
  ReaderError e;
  e.kind = ReaderError::Case::Limit;
  e.limit = l;
  e.offset = value;
  return Err(e);
}

// Length of the longest valid UTF-8 prefix (the whole text when valid),
// one character at a time.
std::size_t valid_utf8_prefix_scalar(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      // A single ASCII byte between non-ASCII characters (a space in Greek
      // text) is not worth a vector scan; a longer run is.
      if (i + 1 < n && s[i + 1] >= 0x80) {
        ++i;
        continue;
      }
      i += scan::ascii_run(s + i, n - i);
      continue;
    }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c == 0xED) { need = 2; hi = 0x9F; }  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }  // nothing above U+10FFFF
    else return i;
    if (need >= n - i) return i;  // truncated at the end
    unsigned c1 = s[i + 1];
    if (c1 < lo || c1 > hi) return i;
    for (std::size_t k = 2; k <= need; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += need + 1;
  }
  return n;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TW_UTF8_BLOCKS 1
// The three lookup tables, indexed by a nibble: the first byte's high and
// low nibble, the second byte's high nibble. Each bit is one kind of error.
namespace utf8_table {
constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
               kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = char(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
alignas(16) constexpr char kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts,
    kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr char kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
alignas(16) constexpr char kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort};
}  // namespace utf8_table

// The 16-byte blocks of s that are valid UTF-8 taken together with the three
// bytes before each (the table method of Keiser and Lemire: each byte is
// judged with the one before it by three nibble lookups, and a byte two or
// three after a three- or four-byte lead must be a continuation). Returns
// the offset of the first block holding an error, or of the unchecked tail:
// every rule whose later byte lies before it holds.
__attribute__((target("ssse3"))) std::size_t utf8_blocks(const unsigned char* s, std::size_t n) {
  const __m128i first_high = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_table::kFirstHigh));
  const __m128i first_low = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_table::kFirstLow));
  const __m128i second_high = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_table::kSecondHigh));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i prev = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (_mm_movemask_epi8(_mm_or_si128(in, prev)) == 0) {  // ASCII after ASCII
      prev = in;
      continue;
    }
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                      _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
        _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(char(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(char(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
    const __m128i error = _mm_xor_si128(must_continue, special);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF) return i;
    prev = in;
  }
  return i;
}
#endif

#if defined(TW_UTF8_BLOCKS)
// The same method 32 bytes at a time, for processors with AVX2: the tables
// are loaded into both halves, and the bytes before each half come from across
// the halves' boundary.
__attribute__((target("avx2"))) inline __m256i both_halves(const char* table) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}
__attribute__((target("avx2"))) std::size_t utf8_blocks_avx2(const unsigned char* s, std::size_t n) {
  const __m256i first_high = both_halves(utf8_table::kFirstHigh);
  const __m256i first_low = both_halves(utf8_table::kFirstLow);
  const __m256i second_high = both_halves(utf8_table::kSecondHigh);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i prev = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    if (_mm256_movemask_epi8(_mm256_or_si256(in, prev)) == 0) {  // ASCII after ASCII
      prev = in;
      continue;
    }
    // The 32 bytes before in, offset by 16: prev's upper half, then in's lower.
    const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
    const __m256i prev2 = _mm256_alignr_epi8(in, before, 14);
    const __m256i prev3 = _mm256_alignr_epi8(in, before, 13);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                         _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble)));
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(char(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(char(0xF0 - 0x80)));
    const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    const __m256i error = _mm256_xor_si256(must_continue, special);
    if (!_mm256_testz_si256(error, error)) return i;
    prev = in;
  }
  return i;
}
#endif

// below[i] = how many of the n numbers (at most 32, padded with ones to a
// multiple of four) are less than numbers[i]: four at a time, each number
// compared with all of them at once.
__attribute__((target("avx2"))) void count_below_avx2(const std::uint64_t* numbers, std::size_t n,
                                                     std::uint64_t* below) {
  const __m256i flip = _mm256_set1_epi64x(std::int64_t(0x8000000000000000ull));  // unsigned order as signed
  __m256i acc[8], mine[8];
  const std::size_t groups = (n + 3) / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    acc[g] = _mm256_setzero_si256();
    mine[g] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(numbers + 4 * g)), flip);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const __m256i other = _mm256_set1_epi64x(std::int64_t(numbers[j] ^ 0x8000000000000000ull));
    for (std::size_t g = 0; g < groups; ++g) acc[g] = _mm256_sub_epi64(acc[g], _mm256_cmpgt_epi64(mine[g], other));
  }
  for (std::size_t g = 0; g < groups; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + 4 * g), acc[g]);
}

// Length of the longest valid UTF-8 prefix (the whole text when valid).
std::size_t valid_utf8_prefix(const unsigned char* s, std::size_t n) {
#if defined(TW_UTF8_BLOCKS)
  if (n >= 64 && __builtin_cpu_supports("ssse3")) {
    const std::size_t i = __builtin_cpu_supports("avx2") ? utf8_blocks_avx2(s, n) : utf8_blocks(s, n);
    // Restart one character at a time from the last character that begins
    // before i: the blocks vouch for every byte before it, and the error (or
    // the tail) is found exactly.
    std::size_t p = i;
    while (p > 0 && i - p < 4 && (s[p - 1] & 0xC0) == 0x80) --p;
    const std::size_t start = p > 0 && s[p - 1] >= 0xC0 ? p - 1 : p;
    return start + valid_utf8_prefix_scalar(s + start, n - start);
  }
#endif
  return valid_utf8_prefix_scalar(s, n);
}

// The character of each short escape that canonical text spells the same
// way (not "\/", which it writes as "/"); 0 for every other byte.
constexpr auto kShortEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The letter of the short escape of each control character that has one
// (0 for the others), and the value of each lower-case hexadecimal digit.
constexpr auto kShortName = [] {
  std::array<unsigned char, 32> t{};
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();
constexpr auto kLowerHex = [] {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int d = 0; d < 10; ++d) t['0' + d] = d;
  for (int d = 0; d < 6; ++d) t['a' + d] = 10 + d;
  return t;
}();

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, const ReaderLimits& limits, Arena& arena, bool to_compare = false,
         bool render_only = false)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        lim_(limits),
        arena_(arena),
        to_compare_(to_compare),
        render_only_(render_only) {}

  std::expected<Value, ReaderError> run() {
    if (n_ > lim_.max_bytes) return limit(ReaderError::Limit::Bytes, lim_.max_bytes);
    // Sizes are kept in 32 bits; a text this large cannot be read.
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return limit(ReaderError::Limit::Bytes, lim_.max_bytes);
    std::size_t good = valid_utf8_prefix(s_, n_);
    if (good != n_) return at_case(ReaderError::Case::InvalidUtf8, good);
    skip_ws();
    Value v;
    if (auto r = value(0, v); !r) return Err(r.error());
    skip_ws();
    if (p_ < n_) return syntax(ReaderError::Syntax::DataAfterValue, p_);
    return v;
  }

  // Length of the canonical text of what was read, counted while reading.
  std::size_t canonical_size() const { return out_size_; }
  // Whether every token read is spelled as canonical text spells it, with
  // no whitespace and every object in key order: the text is then its own
  // canonical text, and no rendering needs comparing with it.
  bool as_written() const { return as_written_; }

  // Reads the text and writes its canonical text into out[0, capacity) as it
  // goes, with no value built: the same checks in the same order as run(),
  // so the same first error. Members are ordered by moving their written
  // text once their object closes. fits() false afterwards: the text would
  // have outgrown capacity, and nothing it returned counts.
  std::expected<std::size_t, ReaderError> run_direct(char* out, std::size_t capacity) {
    w_ = out;
    if (n_ > lim_.max_bytes) return limit(ReaderError::Limit::Bytes, lim_.max_bytes);
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return limit(ReaderError::Limit::Bytes, lim_.max_bytes);
    if (capacity < kTail || n_ > capacity - kTail) return outgrown();
    wcap_ = capacity - kTail;
    std::size_t good = valid_utf8_prefix(s_, n_);
    if (good != n_) return at_case(ReaderError::Case::InvalidUtf8, good);
    skip_ws();
    if (auto r = put_value(0); !r) return Err(r.error());
    skip_ws();
    if (p_ < n_) return syntax(ReaderError::Syntax::DataAfterValue, p_);
    return wp_;
  }
  bool fits() const { return !outgrown_; }

 private:
  using Status = std::expected<void, ReaderError>;

  // After an element or member: a comma (true, another follows, whitespace
  // skipped) or the closing bracket (false, consumed).
  std::expected<bool, ReaderError> separator(unsigned char close) {
    skip_ws();
    if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
    const unsigned char c = s_[p_];
    if (c != ',' && c != close) return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
    ++p_;
    if (c == close) return false;
    skip_ws();
    return true;
  }

  void skip_ws() {
    if (p_ < n_ && s_[p_] <= ' ' && is_ws(s_[p_])) {
      as_written_ = false;  // canonical text has no whitespace
      do ++p_;
      while (p_ < n_ && is_ws(s_[p_]));
    }
  }


  Status value(std::uint64_t depth, Value& out) {
    if (++count_ > lim_.max_values) return limit(ReaderError::Limit::Values, lim_.max_values);
    if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
    unsigned char c = s_[p_];
    switch (c) {
      case '[': return array(depth, out);
      case '{': return object(depth, out);
      case '"': {
        StringRead t;
        const std::size_t quote = p_;
        if (auto r = string(t, !render_only_); !r) return r;
        note_string(t, quote);
        out = t.spelled ? Value::spelled_string(t.text) : Value::string_view(t.text, t.plain);
        out_size_ += t.canonical;
        return {};
      }
      case 't': return word("true", Value::boolean(true), out);
      case 'f': return word("false", Value::boolean(false), out);
      case 'n': return word("null", Value::null(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          const std::size_t start = p_;
          if (auto r = number(out); !r) return r;
          out_size_ += out.size;
          if (to_compare_ && (out.size != p_ - start || std::memcmp(out.ptr, s_ + start, out.size) != 0))
            as_written_ = false;
          return {};
        }
        return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
    }
  }

  Status word(std::string_view w, Value v, Value& out) {
    if (n_ - p_ < w.size() || std::memcmp(s_ + p_, w.data(), w.size()) != 0)
      return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
    p_ += w.size();
    out_size_ += w.size();
    out = v;
    return {};
  }

  Status array(std::uint64_t depth, Value& out) {
    if (depth >= lim_.max_depth) return limit(ReaderError::Limit::Depth, lim_.max_depth);
    out_size_ += 2;
    ++p_;
    skip_ws();
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      out = Value::array_view(nullptr, 0);
      return {};
    }
    std::size_t base = items_.size();
    for (;;) {
      Value v;
      if (auto r = value(depth + 1, v); !r) return r;
      items_.push_back(v);
      ++out_size_;  // a comma, or the last element's place taken back below
      TRY(bool more, separator(']'));
      if (!more) break;
    }
    std::size_t count = items_.size() - base;
    --out_size_;
    Value* dst = arena_.make_array<Value>(count);
    std::memcpy(static_cast<void*>(dst), items_.data() + base, count * sizeof(Value));
    items_.resize(base);
    out = Value::array_view(dst, count);
    return {};
  }

  Status object(std::uint64_t depth, Value& out) {
    if (depth >= lim_.max_depth) return limit(ReaderError::Limit::Depth, lim_.max_depth);
    out_size_ += 1;  // the opening brace; each member pays for what follows it
    ++p_;
    skip_ws();
    if (p_ < n_ && s_[p_] == '}') {
      ++p_;
      ++out_size_;
      out = Value::object_view(nullptr, 0);
      return {};
    }
    std::size_t base = members_.size();
    for (;;) {
      if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
      if (s_[p_] != '"') return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
      std::size_t quote = p_;
      StringRead k;
      if (auto r = string(k); !r) return r;
      note_string(k, quote);
      const std::string_view key = k.text;
      out_size_ += k.canonical + 2;  // the key, its colon and a comma or brace
      skip_ws();
      if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
      if (s_[p_] != ':') return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
      ++p_;
      skip_ws();
      Value v;
      if (auto r = value(depth + 1, v); !r) return r;
      v.key_plain = k.plain;
      members_.push_back(Member{key.data(), std::uint32_t(key.size()), std::uint32_t(quote), v});
      TRY(bool more, separator('}'));
      if (!more) break;
    }
    std::size_t count = members_.size() - base;
    Member* dst = arena_.make_array<Member>(count);
    std::memcpy(static_cast<void*>(dst), members_.data() + base, count * sizeof(Member));
    members_.resize(base);
    bool moved = false;
    std::ptrdiff_t dup = sort_members(dst, count, &moved);
    if (moved) as_written_ = false;
    if (dup >= 0) return at_case(ReaderError::Case::DuplicateKey, dst[dup].aux);
    out = Value::object_view(dst, count);
    return {};
  }

  // One string, read in one pass: its text (pointing into the input when no
  // escape occurs), the length of its canonical spelling, and whether the
  // text needs no escape at all (plain) or carries its canonical spelling
  // (spelled: the writer copies it instead of escaping the text again).
  struct StringRead {
    std::string_view text;
    std::size_t canonical = 0;  // quotes included
    bool plain = false;
    bool spelled = false;
  };
  // A string or key read to compare (as_written) at quote.
  void note_string(const StringRead& t, std::size_t quote) {
    if (!t.plain && !(t.spelled && reinterpret_cast<const Spelling*>(t.text.data())[-1].text ==
                                       reinterpret_cast<const char*>(s_ + quote)))
      as_written_ = false;
  }

  // p_ at the opening quote. keep_text false: the string is a value read
  // only to be rendered, and may keep its spelling alone.
  Status string(StringRead& out, bool keep_text = true) {
    const std::size_t quote = p_;
    ++p_;
    return string_from(quote, out, keep_text);
  }
  // The same, p_ past the opening quote at a byte where the string's bytes
  // before it need no attention.
  Status string_from(std::size_t quote, StringRead& out, bool keep_text) {
    const std::size_t start = quote + 1;
    for (;;) {
      p_ += scan::plain_run(s_ + p_, n_ - p_);
      if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, n_);
      const unsigned char c = s_[p_];
      if (c == '"') {
        out.text = {reinterpret_cast<const char*>(s_ + start), p_ - start};
        out.canonical = p_ - start + 2;
        out.plain = true;
        ++p_;
        return {};
      }
      if (c < 0x20) return syntax(ReaderError::Syntax::ControlCharacter, p_);
      // A valid two-byte character: U+00A0-U+00BF stay raw.
      if (c == 0xC2 && s_[p_ + 1] > 0x9F) {
        p_ += 2;
        continue;
      }
      break;  // a backslash, or a raw character the canonical text escapes
    }
    if (!keep_text && spelled_only(quote, out)) return {};
    return built_string(quote, start, out);
  }

#if defined(__SSE2__)
  // The bytes of a 16-byte block escaped by a backslash, from the block's
  // backslash mask and carry (its first byte escaped by the block before);
  // carry becomes the same for the next block. Odd runs of backslashes
  // escape the byte after them: found by subtraction, with no branch.
  static unsigned escaped_bytes(unsigned backslashes, unsigned& carry) {
    constexpr unsigned kOdd = 0xAAAAAAAAu;
    const unsigned starts = backslashes & ~carry;
    const unsigned code = (((starts << 1) | kOdd) - starts) ^ kOdd;
    const unsigned escaped = (code ^ (backslashes | carry)) & 0xFFFFu;
    carry = ((code & backslashes) >> 15) & 1u;
    return escaped;
  }
#endif

  // The code point of a \u00XX escape at s[0..avail) that canonical text
  // keeps as it is (lower-case digits; a control character without a short
  // escape, or U+007F-U+009F), or -1.
  static int kept_u_escape(const unsigned char* s, std::size_t avail) {
    if (avail < 6 || s[1] != 'u' || s[2] != '0' || s[3] != '0') return -1;
    const int hi = kLowerHex[s[4]], lo = kLowerHex[s[5]];
    if (hi < 0 || lo < 0) return -1;
    const unsigned u = unsigned(hi * 16 + lo);
    return (u < 0x20 && !kShortName[u]) || (u >= 0x7F && u <= 0x9F) ? int(u) : -1;
  }

  // For a value read only to be rendered: the rest of a string (p_ at its
  // first stop) becomes its canonical spelling alone, with no unescaped
  // text, when its escapes are all ones canonical text keeps (short ones,
  // \u00XX of control characters): the spelling is the input's, or the
  // input's with raw U+007F-U+009F escaped. Taken sixteen bytes at a time,
  // escapes and all, with no branch per escape: strings dense with quotes
  // and backslashes (paths, JSON held in strings, logs) cost what plain
  // ones do. False, with nothing taken, for any other string: it is built.
  bool spelled_only(std::size_t quote, StringRead& out) {
#if defined(__SSE2__)
    using scan::detail::equal;
    const unsigned char* const s = s_;
    const std::size_t n = n_;
    const std::size_t start = quote + 1;
    std::size_t p = p_;
    std::size_t cn = p - start;  // spelling so far; the input's own while c is null
    char* c = nullptr;
    unsigned carry = 0;
    while (n - p >= 16) {
      const __m128i x = scan::detail::load16(s + p);
      const unsigned backslashes = unsigned(_mm_movemask_epi8(equal(x, '\\')));
      const unsigned quotes = unsigned(_mm_movemask_epi8(equal(x, '"')));
      const unsigned controls = unsigned(_mm_movemask_epi8(scan::detail::below_0x20(x)));
      // Raw bytes the canonical spelling escapes: 0x7F, and 0xC2 (the lead of U+0080-U+00BF).
      const unsigned raw = unsigned(_mm_movemask_epi8(_mm_or_si128(equal(x, 0x7F), equal(x, char(0xC2)))));
      // The letters of the short escapes canonical text keeps as they are.
      __m128i k = _mm_or_si128(equal(x, '"'), equal(x, '\\'));
      k = _mm_or_si128(k, _mm_or_si128(equal(x, 'b'), equal(x, 'f')));
      k = _mm_or_si128(k, _mm_or_si128(_mm_or_si128(equal(x, 'n'), equal(x, 'r')), equal(x, 't')));
      const unsigned kept = unsigned(_mm_movemask_epi8(k));
      const unsigned escaped = escaped_bytes(backslashes, carry);
      const unsigned ends = quotes & ~escaped;
      const unsigned before = ends ? (ends & (0u - ends)) - 1 : 0xFFFFu;
      if (controls & before) return false;
      // Other escapes: only \u00XX ones canonical text keeps (their digits
      // hold no stop, even when they run into the next block).
      for (unsigned other = escaped & ~kept & before; other; other &= other - 1) {
        const std::size_t j = std::size_t(std::countr_zero(other));
        if (kept_u_escape(s + p + j - 1, n - (p + j - 1)) < 0) return false;
      }
      const std::size_t end = ends ? std::size_t(std::countr_zero(ends)) : 16;
      std::size_t at = 0;  // bytes of the block taken
      if (unsigned change = raw & before) {
        if (!c) {  // from here on the spelling parts from the input's
          spelling_.reserve_more(cn + 256);
          c = spelling_.data;
          std::memcpy(c, s + start, cn);
        } else if (spelling_.cap - cn < 128) {
          spelling_.reserve_more(cn + 256);
          c = spelling_.data;
        }
        // The block's bytes go first in one blind store, then again after
        // each escape written: room for that is kept above.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + cn), x);
        for (; change; change &= change - 1) {
          const std::size_t j = std::size_t(std::countr_zero(change));
          cn += j - at;
          const unsigned char b = s[p + j];
          const unsigned u = b == 0x7F ? 0x7Fu : s[p + j + 1];  // 0xC2: a valid lead, so its second byte is there
          at = j + (b == 0x7F ? 1 : 2);
          if (u <= 0x9F) {
            static const char hex[] = "0123456789abcdef";
            const char e[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
            std::memcpy(c + cn, e, 6);
            cn += 6;
          } else {  // U+00A0-U+00BF stay raw
            c[cn] = char(b);
            c[cn + 1] = char(u);
            cn += 2;
          }
          if (at < 16 && n - (p + at) >= 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c + cn), scan::detail::load16(s + p + at));
          else if (at < 16)
            std::memcpy(c + cn, s + p + at, 16 - at);
        }
        cn += end > at ? end - at : 0;
        at = end > at ? end : at;
      } else {
        if (c) {
          if (spelling_.cap - cn < 16) {
            spelling_.reserve_more(cn + 256);
            c = spelling_.data;
          }
          _mm_storeu_si128(reinterpret_cast<__m128i*>(c + cn), x);
        }
        cn += end;
        at = end;
      }
      if (ends) {
        const std::size_t size = cn + 2;
        const char* spelled = reinterpret_cast<const char*>(s + quote);
        auto* block = static_cast<char*>(arena_.allocate(sizeof(Spelling) + (c ? size : 0), alignof(Spelling)));
        if (c) {
          char* w = block + sizeof(Spelling);
          w[0] = '"';
          std::memcpy(w + 1, c, cn);
          w[cn + 1] = '"';
          spelled = w;
        }
        new (block) Spelling{spelled, size};
        out.text = {block + sizeof(Spelling), 0};
        out.canonical = size;
        out.plain = false;
        out.spelled = true;
        p_ = p + end + 1;
        return true;
      }
      // A 0xC2 last in the block took the next block's first byte: no
      // backslash, so nothing is carried.
      p += at;
    }
#else
    (void)quote;
    (void)out;
#endif
    return false;
  }

  // The rest of a string that needs building: the text unescaped (text_) and
  // its canonical spelling (spelling_), written side by side in one pass.
  // Both get 16 bytes copied blindly at a time, then the first byte that
  // needs attention is found among them: runs between escapes cost no call.
  // While the input's own spelling is the canonical one (as a canonical
  // writer leaves it) the spelling is not written at all: it is the input.
  Status built_string(std::size_t quote, std::size_t start, StringRead& out) {
    // Locals, not members: the byte stores below would make the compiler
    // reload every member after each one.
    const unsigned char* const s = s_;
    const std::size_t n = n_;
    std::size_t p = p_;
    const std::size_t head = p - start;
    text_.reserve_more(head + Scratch::kRoom);
    char* t = text_.data;
    char* c = spelling_.data;
    std::size_t tcap = text_.cap, ccap = spelling_.cap;
    std::memcpy(t, s + start, head);
    std::size_t tn = head, cn = head;
    bool same = true;  // the spelling so far is the input's: cn == p - start
    auto part = [&] {  // from here on they differ: write out the spelling so far
      if (!same) return;
      spelling_.reserve_more(cn + Scratch::kRoom);
      c = spelling_.data;
      ccap = spelling_.cap;
      std::memcpy(c, s + start, cn);
      same = false;
    };
    // At s + q, a backslash: an escape that canonical text spells the same
    // way goes to the text (and to the spelling, once it has parted);
    // returns the bytes it took, 0 for any other escape.
    auto same_escape = [&](std::size_t q) -> std::size_t {
      if (n - q < 2) return 0;
      const unsigned char e = s[q + 1];
      // The short escapes, the bulk of escaped text.
      if (const char plain = kShortEscape[e]) {
        t[tn++] = plain;
        if (!same) {
          c[cn] = '\\';
          c[cn + 1] = char(e);
        }
        cn += 2;
        return 2;
      }
      // \u00XX escapes, lower-case digits, of the characters written that
      // way: the control characters without a short escape, U+007F-U+009F.
      if (const int u = kept_u_escape(s + q, n - q); u >= 0) {
        if (u >= 0x80) t[tn++] = char(0xC2);
        t[tn++] = char(u);
        if (!same) std::memcpy(c + cn, s + q, 6);
        cn += 6;
        return 6;
      }
      return 0;
    };
    for (;;) {
      if (tcap - tn < Scratch::kRoom) {
        t = text_.grow(tn);
        tcap = text_.cap;
      }
      if (!same && ccap - cn < Scratch::kRoom) {
        c = spelling_.grow(cn);
        ccap = spelling_.cap;
      }
#if defined(__SSE2__)
      if (n - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + tn), x);
        if (!same) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + cn), x);
        unsigned mask = scan::detail::WriterStops::vector(s + p);
        if (mask == 0) {
          p += 16;
          tn += 16;
          cn += 16;
          continue;
        }
        // Escapes come close together (paths, quoted quotes, log lines):
        // walk every stop of the block from its mask while they are escapes
        // kept as they are, copying the bytes after each with another blind
        // 16-byte store, instead of a new block and scan per escape.
        std::size_t at = 0;  // bytes of the block taken
        bool attention = false;
        for (;;) {
          const std::size_t j = std::size_t(std::countr_zero(mask));
          tn += j - at;
          cn += j - at;
          at = j;
          if (s[p + j] != '\\') {
            attention = true;
            break;
          }
          const std::size_t took = same_escape(p + j);
          if (took == 0) {
            attention = true;
            break;
          }
          at += took;
          if (at >= 16) break;
          if (n - p - at < 16) break;
          const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + at));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(t + tn), y);
          if (!same) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + cn), y);
          mask &= ~0u << at;
          if (mask == 0) {
            tn += 16 - at;
            cn += 16 - at;
            at = 16;
            break;
          }
        }
        p += at;
        if (!attention) continue;
      } else
#endif
      {
        const std::size_t k = scan::plain_run(s + p, std::min<std::size_t>(n - p, 16));
        std::memcpy(t + tn, s + p, k);
        if (!same) std::memcpy(c + cn, s + p, k);
        p += k;
        tn += k;
        cn += k;
        if (k == 16) continue;
      }
      if (p >= n) return syntax(ReaderError::Syntax::UnexpectedEnd, n);
      const unsigned char ch = s[p];
      if (ch == '"') break;
      if (ch == '\\') {
        if (const std::size_t took = same_escape(p)) {
          p += took;
          continue;
        }
        // Every other escape is spelled otherwise in canonical text.
        part();
        p_ = p;
        if (auto r = escape(t, tn, c, cn); !r) return r;
        p = p_;
        continue;
      }
      if (ch < 0x20) return syntax(ReaderError::Syntax::ControlCharacter, p);
      if (ch == 0x7F) {
        part();
        t[tn++] = char(ch);
        cn = put_canonical(c, cn, ch);
        ++p;
        continue;
      }
      // 0xC2, the lead of a valid two-byte character.
      const unsigned char next = s[p + 1];
      t[tn++] = char(ch);
      t[tn++] = char(next);
      if (next <= 0x9F) {
        part();
        cn = put_canonical(c, cn, next);
      } else {
        if (!same) {
          c[cn] = char(ch);
          c[cn + 1] = char(next);
        }
        cn += 2;
      }
      p += 2;
    }
    p_ = p + 1;
    out.canonical = cn + 2;
    out.plain = false;
    out.spelled = true;
    const std::size_t copied = same ? 0 : cn + 2;
    char* block = static_cast<char*>(arena_.allocate(sizeof(Spelling) + tn + copied, alignof(Spelling)));
    char* text = block + sizeof(Spelling);
    std::memcpy(text, t, tn);
    const char* spelled = reinterpret_cast<const char*>(s + quote);
    if (!same) {
      char* w = text + tn;
      w[0] = '"';
      std::memcpy(w + 1, c, cn);
      w[cn + 1] = '"';
      spelled = w;
    }
    new (block) Spelling{spelled, cn + 2};
    out.text = {text, tn};
    return {};
  }

  // Appends the canonical spelling of code point u at c + n; returns the new length.
  static std::size_t put_canonical(char* c, std::size_t n, std::uint32_t u) {
    static const char hex[] = "0123456789abcdef";
    char e = 0;
    switch (u) {
      case '"': e = '"'; break;
      case '\\': e = '\\'; break;
      case 0x08: e = 'b'; break;
      case 0x09: e = 't'; break;
      case 0x0A: e = 'n'; break;
      case 0x0C: e = 'f'; break;
      case 0x0D: e = 'r'; break;
      default: break;
    }
    if (e) {
      c[n] = '\\';
      c[n + 1] = e;
      return n + 2;
    }
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
      const char esc[6] = {'\\', 'u', '0', '0', hex[(u >> 4) & 0xF], hex[u & 0xF]};
      std::memcpy(c + n, esc, 6);
      return n + 6;
    }
    return put_utf8(c, n, u);
  }

  static std::size_t put_utf8(char* out, std::size_t n, std::uint32_t cp) {
    if (cp < 0x80) {
      out[n] = char(cp);
      return n + 1;
    }
    if (cp < 0x800) {
      out[n] = char(0xC0 | (cp >> 6));
      out[n + 1] = char(0x80 | (cp & 0x3F));
      return n + 2;
    }
    if (cp < 0x10000) {
      out[n] = char(0xE0 | (cp >> 12));
      out[n + 1] = char(0x80 | ((cp >> 6) & 0x3F));
      out[n + 2] = char(0x80 | (cp & 0x3F));
      return n + 3;
    }
    out[n] = char(0xF0 | (cp >> 18));
    out[n + 1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[n + 2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[n + 3] = char(0x80 | (cp & 0x3F));
    return n + 4;
  }

  // Reads "\uXXXX" digits at p_ (just after the "u"); returns the code unit.
  std::expected<std::uint32_t, ReaderError> four_hex() {
    std::uint32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, n_);
      int h = hex_value(s_[p_]);
      if (h < 0) return syntax(ReaderError::Syntax::MalformedEscape, p_);
      u = u * 16 + std::uint32_t(h);
      ++p_;
    }
    return u;
  }

  // p_ at a backslash: the character goes to the text at t + tn and its
  // canonical spelling to c + cn (each with room for 12 bytes).
  Status escape(char* t, std::size_t& tn, char* c, std::size_t& cn) {
    const std::size_t backslash = p_++;
    if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, n_);
    const unsigned char e = s_[p_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case '/':
        t[tn++] = '/';
        c[cn++] = '/';
        return {};
      case 'u': break;
      default: return syntax(ReaderError::Syntax::MalformedEscape, backslash);
    }
    if (plain) {  // already the canonical spelling
      t[tn++] = plain;
      c[cn] = '\\';
      c[cn + 1] = char(e);
      cn += 2;
      return {};
    }
    auto hi = four_hex();
    if (!hi) return Err(hi.error());
    std::uint32_t u = *hi;
    if (u >= 0xDC00 && u <= 0xDFFF) return at_case(ReaderError::Case::UnpairedSurrogate, backslash);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (n_ - p_ < 2 || s_[p_] != '\\' || s_[p_ + 1] != 'u')
        return at_case(ReaderError::Case::UnpairedSurrogate, backslash);
      p_ += 2;
      auto lo = four_hex();
      if (!lo) return Err(lo.error());
      if (*lo < 0xDC00 || *lo > 0xDFFF) return at_case(ReaderError::Case::UnpairedSurrogate, backslash);
      u = 0x10000 + ((u - 0xD800) << 10) + (*lo - 0xDC00);
    }
    tn = put_utf8(t, tn, u);
    cn = put_canonical(c, cn, u);
    return {};
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  Status number(Value& out) {
    const std::size_t start = p_;
    bool negative = false;
    if (s_[p_] == '-') {
      negative = true;
      ++p_;
    }
    const std::size_t int_start = p_;
    p_ += scan::digit_run(s_ + p_, n_ - p_);
    const std::size_t int_len = p_ - int_start;
    if (int_len == 0 || (int_len > 1 && s_[int_start] == '0'))
      return syntax(ReaderError::Syntax::MalformedNumber, start);
    std::size_t frac_start = 0, frac_len = 0;
    if (p_ < n_ && s_[p_] == '.') {
      ++p_;
      frac_start = p_;
      p_ += scan::digit_run(s_ + p_, n_ - p_);
      frac_len = p_ - frac_start;
      if (frac_len == 0) return syntax(ReaderError::Syntax::MalformedNumber, p_);
    }
    bool has_exp = false;
    std::int64_t exp = 0;
    if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
      has_exp = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) {
        exp_negative = s_[p_] == '-';
        ++p_;
      }
      std::size_t exp_start = p_;
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      while (p_ < n_ && digit(s_[p_])) {
        std::int64_t d = s_[p_] - '0';
        exp = exp > (kMax - d) / 10 ? kMax : exp * 10 + d;
        ++p_;
      }
      if (p_ == exp_start) return syntax(ReaderError::Syntax::MalformedNumber, p_);
      if (exp_negative) exp = -exp;
    }

    // Plain integers: the text is already canonical (but "-0" is "0").
    if (frac_len == 0 && !has_exp) {
      if (int_len == 1 && s_[int_start] == '0') {
        out = Value::number_view("0");
        return {};
      }
      if (int_len > lim_.max_digits) return limit(ReaderError::Limit::Digits, lim_.max_digits);
      out = Value::number_view({reinterpret_cast<const char*>(s_ + start), p_ - start});
      return {};
    }

    // D = integer digits then fraction digits, E = exponent - fraction digits.
    std::int64_t e = exp;
    {
      constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
      std::int64_t f = std::int64_t(frac_len);
      e = e < kMin + f ? kMin : e - f;
    }
    // Walk D as two pieces without copying: skip its leading zeros.
    auto dchar = [&](std::size_t i) -> unsigned char {
      return i < int_len ? s_[int_start + i] : s_[frac_start + (i - int_len)];
    };
    const std::size_t total = int_len + frac_len;
    std::size_t lead = 0;
    while (lead < total && dchar(lead) == '0') ++lead;
    if (lead == total) {
      out = Value::number_view("0");
      return {};
    }
    std::size_t len = total - lead;  // significant digits
    std::uint64_t zeros_to_add = 0;
    if (e < 0) {
      std::uint64_t drop = std::uint64_t(-(e + 1)) + 1;
      std::size_t trailing = 0;
      while (trailing < len && dchar(total - 1 - trailing) == '0') ++trailing;
      if (trailing < drop) return at_case(ReaderError::Case::NotInteger, start);
      len -= std::size_t(drop);
    } else if (e > 0) {
      std::uint64_t ue = std::uint64_t(e);
      if (len > lim_.max_digits || ue > lim_.max_digits - len) return limit(ReaderError::Limit::Digits, lim_.max_digits);
      exp_zeros_ = exp_zeros_ > std::numeric_limits<std::uint64_t>::max() - ue ? std::numeric_limits<std::uint64_t>::max()
                                                                            : exp_zeros_ + ue;
      if (exp_zeros_ > lim_.max_bytes) return limit(ReaderError::Limit::Bytes, lim_.max_bytes);
      zeros_to_add = ue;
    }
    if (len + zeros_to_add > lim_.max_digits) return limit(ReaderError::Limit::Digits, lim_.max_digits);
    std::size_t size = (negative ? 1 : 0) + len + std::size_t(zeros_to_add);
    if (to_compare_) {
      // The spelling had a fraction or an exponent, which canonical text never
      // holds, so the text is not canonical. Keep the rendering only up to the
      // first byte where it departs from the spelling (at the latest at the
      // "." or "e"), that byte included: the whole value then renders to a
      // text that leaves the input at the same first byte, and no expansion
      // is ever built, however high the limits.
      auto rendered = [&](std::size_t i) -> char {
        if (negative) {
          if (i == 0) return '-';
          --i;
        }
        return i < len ? char(dchar(lead + i)) : '0';
      };
      std::size_t same = 0;
      while (same < size && start + same < p_ && rendered(same) == char(s_[start + same])) ++same;
      size = std::min(size, same + 1);
      char* dst = static_cast<char*>(arena_.allocate(size, 1));
      for (std::size_t i = 0; i < size; ++i) dst[i] = rendered(i);
      out = Value::number_view({dst, size});
      return {};
    }
    char* dst = static_cast<char*>(arena_.allocate(size, 1));
    char* w = dst;
    if (negative) *w++ = '-';
    for (std::size_t i = 0; i < len; ++i) *w++ = char(dchar(lead + i));
    std::memset(w, '0', std::size_t(zeros_to_add));
    out = Value::number_view({dst, size});
    return {};
  }

  // Writing canonical text directly (run_direct). Every byte the text
  // holds outside strings and numbers is written as one byte for one byte
  // read, so the room a write needs is checked only where a string or a
  // number is written: what was written plus the unread rest of the input
  // must still fit.
  Err outgrown() {
    outgrown_ = true;
    return limit(ReaderError::Limit::Bytes, lim_.max_bytes);  // not reported: fits() is false
  }
  bool room_for(std::size_t size) const { return wp_ + size + (n_ - p_) <= wcap_; }
  void put_byte(char c) { w_[wp_++] = c; }
  void put_bytes(const void* b, std::size_t size) {
    std::memcpy(w_ + wp_, b, size);
    wp_ += size;
  }
  // Past the room counted for the text, kTail bytes are kept for copies in
  // whole blocks of sixteen: the bytes such a copy writes past its end are
  // written over by what follows, or lie in that tail.
  static constexpr std::size_t kTail = 16;
  static void copy_blocks(char* to, const char* from, std::size_t size) {
#if defined(__SSE2__)
    for (std::size_t i = 0; i < size; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#else
    std::memcpy(to, from, size);
#endif
  }

  Status put_string(const StringRead& t) {
    if (!room_for(t.canonical)) return outgrown();
    if (t.plain) {
      put_byte('"');
      if (!t.text.empty()) put_bytes(t.text.data(), t.text.size());
      put_byte('"');
    } else if (t.spelled) {
      const Spelling& sp = reinterpret_cast<const Spelling*>(t.text.data())[-1];
      put_bytes(sp.text, sp.size);
    } else {
      wp_ = std::size_t(render_to(Value::string_view(t.text), w_ + wp_) - w_);
    }
    return {};
  }

  // A string read and written: sixteen bytes at a time copied to the output
  // as they are scanned, so a string spelled as canonical text spells it (the
  // common case) is written by the scan itself; at the first byte that needs
  // attention, the reader goes on from there and its result is written.
  // Every store fits: the output has room for the rest of the input.
  // For a member key, prefix gets its key_prefix.
  Status read_put_string(StringRead& t, bool keep_text, std::uint64_t* prefix = nullptr) {
    const std::size_t quote = p_;
    std::size_t p = quote + 1;
#if defined(__SSE2__)
    char* const out = w_ + wp_;
    *out = '"';
    while (p + 16 <= n_) {
      const __m128i x = scan::detail::load16(s_ + p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (p - quote)), x);
      const unsigned mask = scan::detail::WriterStops::vector(s_ + p);
      if (mask) {
        const std::size_t at = std::size_t(std::countr_zero(mask));
        if (s_[p + at] != '"') {
          p += at;
          break;
        }
        if (prefix) {
          // The key's first bytes are in hand when it ends in its first block.
          *prefix = p == quote + 1 ? key_number(first_bytes(std::uint64_t(_mm_cvtsi128_si64(x)), at)) : key_prefix_at(quote + 1, p + at);
        }
        p += at;
        t.text = {reinterpret_cast<const char*>(s_ + quote + 1), p - quote - 1};
        t.canonical = p - quote + 1;
        t.plain = true;
        p_ = p + 1;
        wp_ += t.canonical;  // the closing quote was copied with its block
        return {};
      }
      p += 16;
    }
#endif
    p_ = p;
    if (auto r = string_from(quote, t, keep_text); !r) return r;
    if (prefix) *prefix = key_prefix(t.text);
    return put_string(t);
  }
  std::uint64_t key_prefix_at(std::size_t begin, std::size_t end) const {
    return key_prefix({reinterpret_cast<const char*>(s_ + begin), end - begin});
  }

  Status put_value(std::uint64_t depth) {
    if (++count_ > lim_.max_values) return limit(ReaderError::Limit::Values, lim_.max_values);
    if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
    const unsigned char c = s_[p_];
    switch (c) {
      case '[': return put_array(depth);
      case '{': return put_object(depth);
      case '"': {
        StringRead t;
        return read_put_string(t, false);
      }
      case 't': return put_word("true");
      case 'f': return put_word("false");
      case 'n': return put_word("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // An integer already canonical, the usual number: copied as it is.
          const std::size_t lead = p_ + (c == '-');
          const std::size_t d = scan::digit_run(s_ + lead, n_ - lead);
          const std::size_t end = lead + d;
          if (d > 1 ? s_[lead] != '0' && d <= lim_.max_digits : d == 1 && (s_[lead] != '0' || c != '-')) {
            if (end == n_ || (s_[end] != '.' && s_[end] != 'e' && s_[end] != 'E')) {
              if (end + 16 <= n_) copy_blocks(w_ + wp_, reinterpret_cast<const char*>(s_ + p_), end - p_);
              else std::memcpy(w_ + wp_, s_ + p_, end - p_);
              wp_ += end - p_;
              p_ = end;
              return {};
            }
          }
          // Any other spelling: read to its canonical text (or refused).
          Value v;
          if (auto r = number(v); !r) return r;
          if (!room_for(v.size)) return outgrown();
          put_bytes(v.ptr, v.size);
          return {};
        }
        return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
    }
  }

  Status put_word(std::string_view w) {
    if (n_ - p_ < w.size() || std::memcmp(s_ + p_, w.data(), w.size()) != 0)
      return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
    p_ += w.size();
    put_bytes(w.data(), w.size());
    return {};
  }

  // ", " before a byte that is no whitespace, as most writers put it: taken
  // whole (true), or nothing taken and separator() decides.
  bool next_after_comma() {
    if (n_ - p_ > 2 && s_[p_] == ',' && s_[p_ + 1] == ' ' && s_[p_ + 2] > ' ') {
      p_ += 2;
      return true;
    }
    return false;
  }

  Status put_array(std::uint64_t depth) {
    if (depth >= lim_.max_depth) return limit(ReaderError::Limit::Depth, lim_.max_depth);
    ++p_;
    put_byte('[');
    skip_ws();
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      put_byte(']');
      return {};
    }
    for (;;) {
      if (auto r = put_value(depth + 1); !r) return r;
      if (next_after_comma()) {
        put_byte(',');
        continue;
      }
      TRY(bool more, separator(']'));
      put_byte(more ? ',' : ']');
      if (!more) return {};
    }
  }

  // A member as written: its key (unescaped, for ordering), the offset of
  // the key's opening quote in the input (for a duplicate) and where its
  // "key":value text sits in the output.
  struct Slot {
    std::uint64_t prefix;  // the key's first eight bytes as a number in key order (key_prefix)
    const char* key;
    std::uint32_t key_size;
    std::uint32_t quote;
    std::size_t begin, end;
    std::string_view key_view() const { return {key, key_size}; }
  };

  // The first eight bytes of a key (zeros past its end), ranked as
  // key_compare ranks them, as one big-endian number: keys whose numbers
  // differ are in the order of their numbers, so most comparisons of short
  // keys take one instruction. Equal numbers say nothing: compare in full.
  // bytes holds the eight bytes as they lie in memory.
  static std::uint64_t key_number(std::uint64_t bytes) {
    if (bytes & 0x8080808080808080ull) {
      unsigned char b[8];
      std::memcpy(b, &bytes, 8);
      for (unsigned char& c : b) c = static_cast<unsigned char>(key_byte_rank(c));
      std::memcpy(&bytes, b, 8);
    }
    if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
    return bytes;
  }
  // The first size bytes of a little-endian load, the rest zero.
  static std::uint64_t first_bytes(std::uint64_t x, std::size_t size) {
    return size >= 8 ? x : size ? x & ~std::uint64_t{0} >> (64 - 8 * size) : 0;
  }
  std::uint64_t key_prefix(std::string_view k) const {
    std::uint64_t x = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(k.data());
    const auto text = reinterpret_cast<std::uintptr_t>(s_);
    if (k.size() >= 8) {
      std::memcpy(&x, k.data(), 8);
    } else if (std::endian::native == std::endian::little && at >= text && at + 8 <= text + n_) {
      // A short key inside the input: one load, the bytes past it masked off.
      std::memcpy(&x, k.data(), 8);
      x = first_bytes(x, k.size());
    } else if (!k.empty()) {
      std::memcpy(&x, k.data(), k.size());
    }
    return key_number(x);
  }
  static int slot_compare(const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return key_compare(a.key_view(), b.key_view());
  }

  Status put_object(std::uint64_t depth) {
    if (depth >= lim_.max_depth) return limit(ReaderError::Limit::Depth, lim_.max_depth);
    ++p_;
    put_byte('{');
    skip_ws();
    if (p_ < n_ && s_[p_] == '}') {
      ++p_;
      put_byte('}');
      return {};
    }
    const std::size_t base = slots_.size();
    for (;;) {
      if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
      if (s_[p_] != '"') return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
      const std::size_t quote = p_;
      StringRead k;
      const std::size_t begin = wp_;
      std::uint64_t prefix = 0;
      if (auto r = read_put_string(k, true, &prefix); !r) return r;
      if (n_ - p_ > 2 && s_[p_] == ':' && s_[p_ + 1] == ' ' && s_[p_ + 2] > ' ') {
        p_ += 2;  // ": ", as most writers put it
      } else {
        skip_ws();
        if (p_ >= n_) return syntax(ReaderError::Syntax::UnexpectedEnd, p_);
        if (s_[p_] != ':') return syntax(ReaderError::Syntax::UnexpectedCharacter, p_);
        ++p_;
        skip_ws();
      }
      put_byte(':');
      if (auto r = put_value(depth + 1); !r) return r;
      slots_.push_back(Slot{prefix, k.text.data(), std::uint32_t(k.text.size()), std::uint32_t(quote), begin, wp_});
      if (!next_after_comma()) {
        TRY(bool more, separator('}'));
        if (!more) break;
      }
      put_byte(',');
    }
    const std::size_t count = slots_.size() - base;
    if (auto r = order_members(slots_.data() + base, count); !r) return r;
    slots_.resize(base);
    put_byte('}');
    return {};
  }

  // Puts the written members of one object in canonical key order, or
  // reports a key given twice as sort_members does: the later member of
  // the first pair of equal keys once stably sorted.
  Status order_members(Slot* m, std::size_t count) {
    std::size_t i = 1;
    while (i < count && slot_compare(m[i - 1], m[i]) < 0) ++i;
    if (i >= count) return {};  // already in order, the canonical input's case
    order_.resize(count);
    if (count <= 32 && rank_by_prefix(m, count)) return place_members(m, count);
    // Sorted as (prefix, index) pairs: most comparisons never leave them.
    for (std::size_t j = 0; j < count; ++j) order_[j] = Rank{m[j].prefix, std::uint32_t(j)};
    auto less = [m](const Rank& a, const Rank& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return key_less(m[a.index].key_view(), m[b.index].key_view());
    };
    if (count <= 24) {
      for (std::size_t j = 1; j < count; ++j) {
        const Rank t = order_[j];
        std::size_t k = j;
        for (; k > 0 && less(t, order_[k - 1]); --k) order_[k] = order_[k - 1];
        order_[k] = t;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    for (std::size_t j = 1; j < count; ++j)
      if (order_[j - 1].prefix == order_[j].prefix && m[order_[j - 1].index].key_view() == m[order_[j].index].key_view())
        return at_case(ReaderError::Case::DuplicateKey, m[order_[j].index].quote);
    return place_members(m, count);
  }

  // Small objects whose key prefixes all differ: each member's place is the
  // number of prefixes below its own, counted without a branch (a sort's
  // comparisons of shuffled keys are coin flips to the branch predictor).
  // False when two prefixes are equal: those keys need comparing in full.
  bool rank_by_prefix(const Slot* m, std::size_t count) {
    std::uint64_t prefix[32];
    for (std::size_t i = 0; i < count; ++i) {
      prefix[i] = m[i].prefix;
      order_[i].index = std::uint32_t(-1);
    }
#if defined(TW_UTF8_BLOCKS)
    if (has_avx2_) {
      for (std::size_t i = count; i % 4; ++i) prefix[i] = ~std::uint64_t{0};  // below nothing
      std::uint64_t below[32];
      count_below_avx2(prefix, count, below);
      for (std::size_t i = 0; i < count; ++i) order_[below[i]] = Rank{prefix[i], std::uint32_t(i)};
    } else
#endif
    for (std::size_t i = 0; i < count; ++i) {
      unsigned below = 0;
      for (std::size_t j = 0; j < count; ++j) below += prefix[j] < prefix[i];
      order_[below] = Rank{prefix[i], std::uint32_t(i)};
    }
    // Equal prefixes share a place and leave another empty: then the order
    // is not strictly rising.
    if (order_[0].index == std::uint32_t(-1)) return false;
    for (std::size_t i = 1; i < count; ++i)
      if (order_[i].index == std::uint32_t(-1) || order_[i - 1].prefix >= order_[i].prefix) return false;
    return true;
  }

  // Moves the members' text into the order of order_ through a copy of the region.
  Status place_members(const Slot* m, std::size_t count) {
    const std::size_t begin = m[0].begin, size = m[count - 1].end - begin;
    if (region_.size() < size + 16) region_.resize(std::max(size + 16, region_.size() * 2));
    std::memcpy(region_.data(), w_ + begin, size);
    char* w = w_ + begin;
    for (std::size_t j = 0; j < count; ++j) {
      const Slot& x = m[order_[j].index];
      if (j) *w++ = ',';
      copy_blocks(w, region_.data() + (x.begin - begin), x.end - x.begin);
      w += x.end - x.begin;
    }
    return {};
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  const ReaderLimits& lim_;
  Arena& arena_;
  std::uint64_t count_ = 0;
  std::size_t out_size_ = 0;
  std::uint64_t exp_zeros_ = 0;
  bool to_compare_ = false;
  bool render_only_ = false;
  bool as_written_ = true;
  std::vector<Value> items_;
  std::vector<Member> members_;
  // Direct writing (run_direct).
  char* w_ = nullptr;
  std::size_t wp_ = 0;
  std::size_t wcap_ = 0;
  bool outgrown_ = false;
#if defined(TW_UTF8_BLOCKS)
  const bool has_avx2_ = __builtin_cpu_supports("avx2");
#endif
  std::vector<Slot> slots_;
  struct Rank {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Rank> order_;
  std::vector<char> region_;
  // Scratch for strings being built; grows to the longest such string.
  struct Scratch {
    std::unique_ptr<char[]> owner;
    char* data = nullptr;
    std::size_t cap = 0;
    // Room kept free past the used bytes: a block's stores and escapes fit in it.
    static constexpr std::size_t kRoom = 64;
    void reserve_more(std::size_t n) {
      if (n > cap) grow_to(n);
    }
    // Room for kRoom more bytes past used, keeping the first used bytes.
    char* grow(std::size_t used) {
      grow_to(used + kRoom);
      return data;
    }
    void grow_to(std::size_t n) {
      std::size_t c = cap ? cap : 256;
      while (c < n) c *= 2;
      auto fresh = std::make_unique<char[]>(c);
      if (cap) std::memcpy(fresh.get(), data, cap);
      owner = std::move(fresh);
      data = owner.get();
      cap = c;
    }
  };
  Scratch text_, spelling_;
};

}  // namespace

std::expected<Value, ReaderError> read(std::string_view text, const ReaderLimits& limits, Arena& arena) {
  Parser parser(text, limits, arena);
  return parser.run();
}

std::expected<Value, ReaderError> read(std::string_view text, const ReaderLimits& limits, Arena& arena,
                                       std::size_t& canonical_size) {
  Parser parser(text, limits, arena);
  auto v = parser.run();
  canonical_size = parser.canonical_size();
  return v;
}

std::expected<Value, ReaderError> read_to_render(std::string_view text, const ReaderLimits& limits, Arena& arena,
                                                std::size_t& canonical_size) {
  Parser parser(text, limits, arena, false, true);
  auto v = parser.run();
  canonical_size = parser.canonical_size();
  return v;
}

std::expected<std::size_t, ReaderError> canonicalize_into(std::string_view text, const ReaderLimits& limits,
                                                        Arena& arena, char* out, std::size_t capacity, bool& fits) {
  Parser parser(text, limits, arena, false, true);
  auto r = parser.run_direct(out, capacity);
  fits = parser.fits();
  return r;
}

std::expected<Value, ReaderError> read_to_compare(std::string_view text, const ReaderLimits& limits, Arena& arena) {
  Parser parser(text, limits, arena, true);
  return parser.run();
}

std::expected<Value, ReaderError> read_canonical(std::string_view text, const ReaderLimits& limits, Arena& arena) {
  // Reading to compare, not to expand: a text that needs an exponent
  // expanded is not canonical anyway.
  Parser parser(text, limits, arena, true);
  auto v = parser.run();
  if (!v || parser.as_written()) return v;
  const std::size_t at = canonical_mismatch(*v, text);
  if (at == std::string_view::npos) return v;
  ReaderError e;
  e.kind = ReaderError::Case::NotCanonical;
  e.offset = at;
  return std::unexpected(e);
}

}  // namespace tw
