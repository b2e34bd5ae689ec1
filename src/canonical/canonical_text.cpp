#include "canonical/canonical_text.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

// 1: the byte needs attention when writing a string (quote, backslash, C0
// controls, DEL, and 0xC2, the lead byte of the C1 controls U+0080-U+009F).
struct EscapeTable {
  unsigned char t[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t[0x7F] = 1;
    t[0xC2] = 1;
  }
};
constexpr EscapeTable kEscape;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {
    grow(4096);
  }
  ~Writer() { out_.resize(std::size_t(p_ - out_.data())); }

  void ensure(std::size_t n) {
    if (std::size_t(end_ - p_) < n) grow(n);
  }
  void put(char c) { *p_++ = c; }
  void put(const char* s, std::size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }

  void value(const Value& v) {
    switch (v.kind) {
      case Kind::Null: ensure(4); put("null", 4); return;
      case Kind::Bool:
        if (v.flag) { ensure(4); put("true", 4); } else { ensure(5); put("false", 5); }
        return;
      case Kind::Number: ensure(v.size); put(static_cast<const char*>(v.ptr), v.size); return;
      case Kind::String: string(v.text()); return;
      case Kind::Array: {
        auto items = v.items();
        ensure(2);
        put('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) { ensure(1); put(','); }
          value(items[i]);
        }
        ensure(1);
        put(']');
        return;
      }
      case Kind::Object: {
        auto members = v.members();
        ensure(2);
        put('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i) { ensure(1); put(','); }
          string(members[i].key());
          ensure(1);
          put(':');
          value(members[i].value);
        }
        ensure(1);
        put('}');
        return;
      }
    }
  }

  void string(std::string_view s) {
    // Worst case: every byte becomes a six-byte escape.
    ensure(s.size() * 6 + 2);
    put('"');
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = b[i];
      if (!kEscape.t[c]) continue;
      if (c == 0xC2 && (i + 1 >= n || b[i + 1] > 0x9F)) continue;  // U+00A0-U+00BF stay raw
      put(reinterpret_cast<const char*>(b + run), i - run);
      unsigned code = c;
      if (c == 0xC2) code = b[++i];  // U+0080-U+009F: the second byte is the code point
      switch (code) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case 0x08: put("\\b", 2); break;
        case 0x09: put("\\t", 2); break;
        case 0x0A: put("\\n", 2); break;
        case 0x0C: put("\\f", 2); break;
        case 0x0D: put("\\r", 2); break;
        default: {
          static const char hex[] = "0123456789abcdef";
          char e[6] = {'\\', 'u', '0', '0', hex[(code >> 4) & 0xF], hex[code & 0xF]};
          put(e, 6);
        }
      }
      run = i + 1;
    }
    put(reinterpret_cast<const char*>(b + run), n - run);
    put('"');
  }

 private:
  void grow(std::size_t n) {
    std::size_t used = p_ ? std::size_t(p_ - out_.data()) : out_.size();
    std::size_t want = std::max({out_.capacity(), out_.size() * 2, used + n + 64});
    out_.resize(want);
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

void render(const Value& v, std::string& out) {
  Writer w(out);
  w.value(v);
}

std::string canonical_text(const Value& v) {
  std::string out;
  render(v, out);
  return out;
}

std::string signing_input(std::string_view domain, const Value& v) {
  std::string out(domain);
  render(v, out);
  return out;
}

std::expected<Value, ReaderError> read_canonical(std::string_view text, const ReaderLimits& limits, Arena& arena) {
  auto v = read(text, limits, arena);
  if (!v) return v;
  std::string canon;
  canon.reserve(text.size());
  render(*v, canon);
  std::size_t n = std::min(canon.size(), text.size());
  std::size_t i = 0;
  while (i < n && canon[i] == text[i]) ++i;
  if (i == n && canon.size() == text.size()) return v;
  ReaderError e;
  e.kind = ReaderError::Case::NotCanonical;
  e.offset = i;
  return std::unexpected(e);
}

}  // namespace tw
