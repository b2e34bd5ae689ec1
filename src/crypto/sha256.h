// SHA-256 and HMAC-SHA-256 over bytes, through OpenSSL's libcrypto (which
// uses the CPU's SHA instructions). This folder is the only code that calls
// libcrypto; nothing here can fail short of libcrypto itself failing, which
// aborts the process since nothing sound can follow.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tw {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

}  // namespace tw
