/*
 * Makes new keys from OpenSSL's random bytes and digests existing ones; both results are spelled
 * out by one hexadecimal helper.
 */
#include "sandbox/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace lorwick::sandbox {

namespace {

std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0x4F becomes "4f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace

support::Result<std::string> generateKey() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only with 1; otherwise the buffer may hold no random data, so no
  // key is built from it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return support::fail("cannot generate a key: the random source failed");
  }
  return std::string(kKeyPrefix) + toHex(bytes.data(), bytes.size());
}

std::string hashKey(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return toHex(digest.data(), size);
}

}  // namespace lorwick::sandbox
