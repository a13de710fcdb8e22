// API keys of the sandbox: generation from the system's random source and the
// one-way digest under which a key is stored. The store never keeps a key in
// clear text, so a copied database file hands out no working keys.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace lorwick::sandbox {

// Every key starts with this, so a key pasted in the wrong place is
// recognisable.
inline constexpr std::string_view kKeyPrefix = "lwsk_";

// A fresh key: the prefix and 32 lower-case hexadecimal digits (128 random
// bits).
support::Result<std::string> generateKey();

// The SHA-256 digest of `key` in lower-case hexadecimal.
std::string hashKey(std::string_view key);

}  // namespace lorwick::sandbox
