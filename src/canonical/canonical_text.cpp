#include "canonical/canonical_text.h"

#include <algorithm>
#include <cstring>

#include "canonical/scan.h"

namespace tw {

namespace {

// A string's bytes, cut into runs copied unchanged and the escapes between them.
// emit(run, length) and escape(code) see them in order; code is the byte or,
// for U+0080-U+009F, the code point.
template <class Run, class Escape>
inline void walk_string(std::string_view s, Run emit, Escape escape) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0, i = 0;
  for (;;) {
    i += scan::plain_run(b + i, n - i);
    if (i >= n) break;
    unsigned code = b[i];
    std::size_t width = 1;
    if (code == 0xC2) {
      if (i + 1 >= n || b[i + 1] > 0x9F) {  // U+00A0-U+00BF stay raw
        ++i;
        continue;
      }
      code = b[i + 1];  // U+0080-U+009F: the second byte is the code point
      width = 2;
    }
    emit(b + run, i - run);
    escape(code);
    i += width;
    run = i;
  }
  emit(b + run, n - run);
}

inline bool short_escape(unsigned code) {
  return code == '"' || code == '\\' || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D;
}

std::size_t string_size(std::string_view s) {
  std::size_t size = 2;
  walk_string(
      s, [&](const unsigned char*, std::size_t n) { size += n; },
      [&](unsigned code) { size += short_escape(code) ? 2 : 6; });
  return size;
}

std::size_t value_size(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return 4;
    case Kind::Bool: return v.flag ? 4 : 5;
    case Kind::Number: return v.size;
    case Kind::String: return v.flag ? v.size + 2 : string_size(v.text());
    case Kind::Array: {
      std::size_t size = 2 + (v.size ? v.size - 1 : 0);
      for (const Value& item : v.items()) size += value_size(item);
      return size;
    }
    case Kind::Object: {
      std::size_t size = 2 + (v.size ? v.size * 2 - 1 : 0);  // braces, colons, commas
      for (const Member& m : v.members()) size += string_size(m.key()) + value_size(m.value);
      return size;
    }
  }
  return 0;
}

// Writes into a buffer already sized by value_size: no bounds checks.
struct Writer {
  char* p;

  void put(char c) { *p++ = c; }
  // An empty text may have no storage at all (an empty copy, an empty view):
  // memcpy must not see its null pointer, even for zero bytes.
  void put(const void* s, std::size_t n) {
    if (n == 0) return;
    std::memcpy(p, s, n);
    p += n;
  }

  void string(std::string_view s) {
    put('"');
    walk_string(
        s, [&](const unsigned char* run, std::size_t n) { put(run, n); },
        [&](unsigned code) {
          switch (code) {
            case '"': put("\\\"", 2); return;
            case '\\': put("\\\\", 2); return;
            case 0x08: put("\\b", 2); return;
            case 0x09: put("\\t", 2); return;
            case 0x0A: put("\\n", 2); return;
            case 0x0C: put("\\f", 2); return;
            case 0x0D: put("\\r", 2); return;
            default: {
              static const char hex[] = "0123456789abcdef";
              const char e[6] = {'\\', 'u', '0', '0', hex[(code >> 4) & 0xF], hex[code & 0xF]};
              put(e, 6);
            }
          }
        });
    put('"');
  }

  void value(const Value& v) {
    switch (v.kind) {
      case Kind::Null: put("null", 4); return;
      case Kind::Bool: v.flag ? put("true", 4) : put("false", 5); return;
      case Kind::Number: put(v.ptr, v.size); return;
      case Kind::String:
        if (v.flag) {
          put('"');
          put(v.ptr, v.size);
          put('"');
        } else {
          string(v.text());
        }
        return;
      case Kind::Array: {
        put('[');
        bool first = true;
        for (const Value& item : v.items()) {
          if (!first) put(',');
          first = false;
          value(item);
        }
        put(']');
        return;
      }
      case Kind::Object: {
        put('{');
        bool first = true;
        for (const Member& m : v.members()) {
          if (!first) put(',');
          first = false;
          string(m.key());
          put(':');
          value(m.value);
        }
        put('}');
        return;
      }
    }
  }
};

}  // namespace

std::size_t canonical_size(const Value& v) { return value_size(v); }

std::size_t canonical_string_size(std::string_view s) { return string_size(s); }

char* render_to(const Value& v, char* out) {
  Writer w{out};
  w.value(v);
  return w.p;
}

void render(const Value& v, std::string& out) {
  const std::size_t old = out.size();
  // Not resize_and_overwrite: libstdc++ 12 sets a wrong length when it leaves the small-string buffer.
  out.resize(old + value_size(v));
  render_to(v, out.data() + old);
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
  // Reading to compare, not to expand: a text that needs an exponent
  // expanded is not canonical anyway.
  auto v = read_to_compare(text, limits, arena);
  if (!v) return v;
  const std::string canon = canonical_text(*v);
  if (canon == text) return v;
  const std::size_t n = std::min(canon.size(), text.size());
  ReaderError e;
  e.kind = ReaderError::Case::NotCanonical;
  e.offset = std::size_t(std::mismatch(canon.begin(), canon.begin() + std::ptrdiff_t(n), text.begin()).first - canon.begin());
  return std::unexpected(e);
}

}  // namespace tw
