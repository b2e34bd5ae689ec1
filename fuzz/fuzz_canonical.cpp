// Round trip of the canonical text: any input the reader accepts renders, at
// exactly its computed size, to a text that read_canonical accepts and renders
// identically, whose value equals the first one and whose digest is the
// SHA-256 of exactly those bytes. Refusals carry an offset inside the input.
// Reading only to render gives the same text, or the same refusal, and so
// does writing the canonical text as it is read whenever it fits.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "canonical/canonical_text.h"
#include "canonical/digest.h"
#include "canonical/reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_canonical: %s\n", what);
  std::abort();
}

void check_refusal(const tw::ReaderError& e, std::size_t size) {
  if (e.message().empty()) fail("an error without a message");
  if (e.is_limit()) {
    if (e.limit_text().empty()) fail("a limit without its text");
  } else if (e.offset > size) {
    fail("an error offset beyond the input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tw::ReaderLimits limits;

  tw::Arena arena;
  std::size_t counted = 0;
  auto value = tw::read(text, limits, arena, counted);
  // Read only to be rendered: the same refusal, or the same text and size.
  tw::Arena render_arena;
  std::size_t render_counted = 0;
  auto rendered = tw::read_to_render(text, limits, render_arena, render_counted);
  // Written as read, with no value: the same text or the same refusal,
  // whenever the text fits the room given (roomy, and as tight as allowed).
  auto check_written = [&](const std::string* canonical) {
    for (const std::size_t capacity : {tw::canonical_capacity(size), size + 16}) {
      std::string out(capacity, '\0');
      tw::Arena written_arena;
      bool fits = true;
      auto written = tw::canonicalize_into(text, limits, written_arena, out.data(), capacity, fits);
      if (!fits) continue;
      if (!canonical) {
        if (written || written.error().message() != value.error().message()) fail("written as read: another refusal");
      } else if (!written || *written != canonical->size() || out.compare(0, *written, *canonical) != 0) {
        fail("written as read: another text");
      }
    }
  };
  if (!value) {
    check_refusal(value.error(), size);
    if (rendered || rendered.error().message() != value.error().message()) fail("read to render refuses otherwise");
    check_written(nullptr);
    return 0;
  }
  if (!rendered) fail("read to render refuses what read accepts");

  const std::string canonical = tw::canonical_text(*value);
  check_written(&canonical);
  if (tw::canonical_size(*value) != canonical.size()) fail("canonical size differs from the rendering");
  if (counted != canonical.size()) fail("the size counted while reading differs from the rendering");
  if (render_counted != canonical.size() || tw::canonical_text(*rendered) != canonical)
    fail("read to render renders differently");
  std::string direct(canonical.size(), '\0');
  if (tw::render_to(*value, direct.data()) != direct.data() + direct.size() || direct != canonical)
    fail("rendering into a sized buffer differs");
  tw::Arena again_arena;
  auto again = tw::read_canonical(canonical, limits, again_arena);
  if (!again) fail(("canonical text refused: " + again.error().message()).c_str());
  if (!tw::equal(*value, *again)) fail("canonical text reads as another value");
  if (tw::canonical_text(*again) != canonical) fail("canonical text renders differently");

  // The input itself passes the canonical-form check exactly when it is the rendering.
  tw::Arena check_arena;
  auto checked = tw::read_canonical(text, limits, check_arena);
  if (text == canonical) {
    if (!checked) fail("a canonical input refused as not canonical");
  } else {
    if (checked || checked.error().kind != tw::ReaderError::Case::NotCanonical) fail("a non-canonical input accepted");
    std::size_t at = checked.error().offset, n = std::min(text.size(), canonical.size());
    if (at > n || (at < n && text[at] == canonical[at]) || std::memcmp(text.data(), canonical.data(), at) != 0)
      fail("wrong offset of the first difference");
  }

  // Digest: SHA-256 of the canonical bytes, through a second libcrypto entry point.
  unsigned char expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), expected);
  const tw::Digest digest = tw::value_digest(*again);
  if (std::memcmp(digest.data(), expected, sizeof expected) != 0) fail("digest is not the SHA-256 of the text");
  const auto parsed = tw::digest_from_hex(tw::digest_hex(*value));
  if (!parsed || *parsed != digest) fail("digest spelling does not round-trip");
  return 0;
}
