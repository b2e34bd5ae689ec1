// SHA-256 and HMAC-SHA-256 over bytes, through OpenSSL's libcrypto (which
// uses the CPU's SHA instructions). This folder is the only code that calls
// libcrypto; nothing here can fail short of libcrypto itself failing, which
// aborts the process since nothing sound can follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 fed in pieces, for texts that are hashed as they are written and
// never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  // The digest of everything given; the object is spent afterwards.
  Digest finish();

 private:
  void* ctx_;
};

}  // namespace tw
