// SHA-256 and HMAC-SHA-256, written from the algorithm so that the program
// signs and checks its HTTP session ids the same way on every system, with
// no cryptographic library of the system's in the way. Also the helpers that
// go with a MAC: comparison in constant time, hex and base64url text.
//
// Thread safety: everything here is a pure function or a value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::support {

using Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  Digest finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;
};

Digest sha256(std::string_view data);
// HMAC with SHA-256: a key of any length, the message in one piece.
Digest hmacSha256(std::string_view key, std::string_view message);

// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool equalConstantTime(std::string_view a, std::string_view b);

// Lower-case hex of the bytes.
std::string hexText(std::string_view bytes);
inline std::string_view digestBytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Base64 with the URL-safe alphabet ("-", "_") and no padding, and its
// reverse, which refuses any other character, padding included, and a
// length no encoding has.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
// Standard base64 ("+", "/", "=" padding required), as header values carry
// it; the same refusals.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace lorwick::support
