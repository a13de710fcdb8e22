/*
 * Hashes byte strings with SHA-256, builds HMAC on top of it, and turns bytes into hex or base64
 * text and base64 back into bytes. update() cuts the input into 64-byte blocks, keeping a partial
 * one in buf_, and block() folds each into the running state h_; finish() pads the rest and writes
 * h_ out. sha256() and hmacSha256() are built from these calls. Both base64 decoders end in one
 * routine and differ in alphabet and in how they treat padding.
 */
#include "support/sha256.h"

#include <cstring>

namespace lorwick::support {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  // n must lie between 1 and 31, since a shift by 32 is undefined; the callers here pass 2 to 25.
  return (x >> n) | (x << (32 - n));
}

constexpr std::size_t kBlock = 64;

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c, const char* alphabet) {
  // A length of 64 leaves out the array's terminator, so a match has an index from 0 to 63, which
  // is the character's value.
  const void* at = c == '\0' ? nullptr : std::memchr(alphabet, c, 64);
  return at == nullptr ? -1 : static_cast<int>(static_cast<const char*>(at) - alphabet);
}

// Decodes unpadded base64 of `alphabet`. A final group of one character
// cannot be, and the bits a short final group leaves over must be zero, so
// that every byte string has exactly one encoding.
std::optional<std::string> decodeUnpadded(std::string_view text, const char* alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, alphabet);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly: at most 12 are pending at once.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "QUI" carries 18 bits: "AB" and two zero bits left over. "QUJ" would give the same two bytes
  // but leaves 01, so it is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Reads exactly 64 bytes from p, one at a time, so p needs no alignment.
void Sha256::block(const std::uint8_t* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian whatever the host: bytes 61 62 63 80 become 0x61626380.
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // This sum and those below rely on unsigned arithmetic wrapping modulo 2^32.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Added to the old state, not assigned, so that the result depends on all earlier blocks too.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  bytes_ += n;
  // Between calls used_ stays below 64. With 60 bytes held and 100 arriving, 4 complete the
  // buffer, 64 are hashed straight from the input and 32 are kept.
  if (used_ > 0) {
    const std::size_t take = std::min(n, kBlock - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // Going on with the buffer still short would set used_ to 0 below and lose the bytes held.
    if (used_ < kBlock) return;
    block(buf_.data());
    used_ = 0;
  }
  for (; n >= kBlock; p += kBlock, n -= kBlock) block(p);
  std::memcpy(buf_.data(), p, n);
  used_ = n;
}

// Pads in place and changes h_, so it must be the last call on an object, made once.
Digest Sha256::finish() {
  const std::uint64_t bits = bytes_ * 8;
  // There is room for this byte because used_ is at most 63 here.
  buf_[used_++] = 0x80;
  // The last 8 bytes are kept for the length. A 55-byte message just fits with its marker; one of
  // 56 needs a further block.
  if (used_ > kBlock - 8) {
    std::memset(buf_.data() + used_, 0, kBlock - used_);
    block(buf_.data());
    used_ = 0;
  }
  std::memset(buf_.data() + used_, 0, kBlock - 8 - used_);
  // The length in bits goes in big-endian: for a 3-byte message, byte 63 is 24 and the seven
  // before it are 0.
  for (int i = 0; i < 8; ++i) buf_[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  block(buf_.data());
  Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h_[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h_[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h_[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h_[i]);
  }
  return out;
}

Digest sha256(std::string_view data) {
  Sha256 s;
  s.update(data);
  return s.finish();
}

Digest hmacSha256(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, kBlock> k{};
  // A key of up to 64 bytes is used as it is, a longer one as its 32-byte digest; the zeros k
  // starts with fill the rest.
  if (key.size() > kBlock) {
    const Digest d = sha256(key);
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<char, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
  Sha256 inner;
  inner.update({pad.data(), pad.size()});
  inner.update(message);
  const Digest innerDigest = inner.finish();
  // Built from k again, not from pad, which still holds the inner mask.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  Sha256 outer;
  outer.update({pad.data(), pad.size()});
  outer.update(digestBytes(innerDigest));
  return outer.finish();
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with no early exit, so the time taken does not show where the first
  // one is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string hexText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes above 0x7f from giving a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds up to the exact length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    // Each third byte finds 4 bits waiting and completes two characters, hence a loop.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlAlphabet[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left are filled with zeros on the right, as the decoder demands: "A" becomes
  // "QQ".
  if (bits > 0) out.push_back(kUrlAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decodeUnpadded(text, kUrlAlphabet);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are stripped: "QQ==" is decoded as "QQ", while "Q===" leaves "Q=", refused
  // because "=" is not in the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeUnpadded(text.substr(0, text.size() - pad), kStdAlphabet);
}

}  // namespace lorwick::support
