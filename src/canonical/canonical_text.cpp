#include "canonical/canonical_text.h"

#include <algorithm>
#include <cstring>
#include <optional>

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
    case Kind::String: return v.flag ? v.size + 2 : v.spelled ? v.spelling().size : string_size(v.text());
    case Kind::Array: {
      std::size_t size = 2 + (v.size ? v.size - 1 : 0);
      for (const Value& item : v.items()) size += value_size(item);
      return size;
    }
    case Kind::Object: {
      std::size_t size = 2 + (v.size ? v.size * 2 - 1 : 0);  // braces, colons, commas
      for (const Member& m : v.members())
        size += (m.value.key_plain ? m.key_size + 2 : string_size(m.key())) + value_size(m.value);
      return size;
    }
  }
  return 0;
}

// Writes the canonical text into a sink: put(c) and put(bytes, n).
template <class Sink>
struct Writer {
  Sink& out;

  void put(char c) { out.put(c); }
  // An empty text may have no storage at all (an empty copy, an empty view):
  // memcpy must not see its null pointer, even for zero bytes.
  void put(const void* s, std::size_t n) {
    if (n) out.put(s, n);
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
        } else if (v.spelled) {
          put(v.spelling().text, v.spelling().size);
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
          if (m.value.key_plain) {
            put('"');
            put(m.key_ptr, m.key_size);
            put('"');
          } else {
            string(m.key());
          }
          put(':');
          value(m.value);
        }
        put('}');
        return;
      }
    }
  }
};

// A buffer already sized by value_size: no bounds checks.
struct BufferSink {
  char* p;
  void put(char c) { *p++ = c; }
  void put(const void* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
};

// SHA-256 of the text as it is written, through a fixed buffer: the text is
// never held whole. A text that fits the buffer is hashed in one call.
class HashSink {
 public:
  void put(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  void put(const void* s, std::size_t n) {
    if (n > kSize - used_) {
      flush();
      if (n >= kSize) {  // long runs go straight in
        hash().update(s, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, s, n);
    used_ += n;
  }
  Digest finish() {
    if (!ctx_) return sha256({buf_, used_});
    flush();
    return ctx_->finish();
  }

 private:
  static constexpr std::size_t kSize = 16384;
  Sha256& hash() {
    if (!ctx_) ctx_.emplace();
    return *ctx_;
  }
  void flush() {
    hash().update(buf_, used_);
    used_ = 0;
  }
  std::optional<Sha256> ctx_;
  std::size_t used_ = 0;
  char buf_[kSize];
};

// Compares the text as it is written with a given text, keeping the first
// byte where they differ; nothing is compared after it.
struct CompareSink {
  const char* text;
  std::size_t n;
  std::size_t pos = 0;
  bool differs = false;

  void put(char c) {
    if (differs) return;
    if (pos >= n || text[pos] != c) {
      differs = true;
      return;
    }
    ++pos;
  }
  void put(const void* s, std::size_t k) {
    if (differs) return;
    const std::size_t m = k < n - pos ? k : n - pos;
    const auto* a = static_cast<const char*>(s);
    // Text read from the input itself (plain strings, numbers, spellings)
    // is the input's own bytes when the input is canonical up to here.
    if (a != text + pos && std::memcmp(a, text + pos, m) != 0) {
      pos += std::size_t(std::mismatch(a, a + m, text + pos).first - a);
      differs = true;
      return;
    }
    pos += m;
    if (m < k) differs = true;  // the text ended first
  }
};

}  // namespace

std::size_t canonical_size(const Value& v) { return value_size(v); }

char* render_to(const Value& v, char* out) {
  BufferSink sink{out};
  Writer<BufferSink>{sink}.value(v);
  return sink.p;
}

Digest canonical_sha256(const Value& v) {
  HashSink sink;
  Writer<HashSink>{sink}.value(v);
  return sink.finish();
}

struct CanonicalSha256::Sink : HashSink {};

CanonicalSha256::CanonicalSha256() : sink_(std::make_unique<Sink>()) {}
CanonicalSha256::~CanonicalSha256() = default;
void CanonicalSha256::raw(std::string_view text) {
  if (!text.empty()) sink_->put(text.data(), text.size());
}
void CanonicalSha256::value(const Value& v) { Writer<HashSink>{*sink_}.value(v); }
Digest CanonicalSha256::finish() { return sink_->finish(); }

std::size_t canonical_mismatch(const Value& v, std::string_view text) {
  CompareSink sink{text.data(), text.size()};
  Writer<CompareSink>{sink}.value(v);
  if (!sink.differs && sink.pos == text.size()) return std::string_view::npos;
  return sink.pos;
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

void CanonicalPieces::raw(std::string_view text) {
  if (out_ && !text.empty()) std::memcpy(out_ + size_, text.data(), text.size());
  size_ += text.size();
}

void CanonicalPieces::string(std::string_view text) {
  if (!out_) {
    size_ += string_size(text);
    return;
  }
  BufferSink sink{out_ + size_};
  Writer<BufferSink>{sink}.string(text);
  size_ = std::size_t(sink.p - out_);
}

void CanonicalPieces::value(const Value& v) {
  if (out_)
    size_ = std::size_t(render_to(v, out_ + size_) - out_);
  else
    size_ += value_size(v);
}

std::string signing_input(std::string_view domain, const Value& v) {
  std::string out(domain);
  render(v, out);
  return out;
}

}  // namespace tw
