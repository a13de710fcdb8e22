/*
 * Checks SHA-256, HMAC, the constant-time comparison and Base64 against fixed expected values.
 * Digests have a type of their own, so hexOf turns them into hex text that can be compared with
 * the vectors. The hash is tested in one call and also fed in pieces through update and finish.
 * Base64 is tested in both alphabets, including texts that the decoders must refuse.
 */
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorwick::support {
namespace {

// The comparison is made on text, so vectors added below have to be in lower-case hex like the
// others.
std::string hexOf(const Digest& d) {
  return hexText(digestBytes(d));
}

struct HashCase {
  std::string what;
  std::string message;
  std::string digest;
};

// FIPS 180-2's examples, a million "a", and messages whose padding lands on
// each side of a block's end (digests from another SHA-256 implementation).
TEST(Sha256, PublishedAndBoundaryVectors) {
  // SHA-256 appends one marker byte and an eight-byte length, padded to a multiple of 64. So 55
  // bytes fill one block exactly (55 + 1 + 8 = 64), 56 need a second, and 119 fill two (119 + 9 =
  // 128).
  const std::vector<HashCase> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes: length fits", std::string(55, 'x'),
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {"56 bytes: length spills", std::string(56, 'x'),
       "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {"63 bytes", std::string(63, 'x'),
       "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {"64 bytes: one whole block", std::string(64, 'x'),
       "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {"119 bytes", std::string(119, 'x'),
       "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(sha256(c.message)), c.digest);
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string message(200, 'q');
  const std::string whole = hexOf(sha256(message));
  EXPECT_EQ(whole, "ff550476527be4d27b596094d6cc4f8f127bbae50525e1747563ef63d4dc1448");
  // The cuts run 0, 7, 14 and so on to 196. Cut 0 makes the first update empty, 63 stops one byte
  // short of a block, and 70 leaves six bytes over after a whole block.
  for (std::size_t cut = 0; cut <= message.size(); cut += 7) {
    SCOPED_TRACE(cut);
    Sha256 s;
    s.update(std::string_view(message).substr(0, cut));
    s.update(std::string_view(message).substr(cut));
    EXPECT_EQ(hexOf(s.finish()), whole);
  }
}

struct MacCase {
  std::string what;
  std::string key;
  std::string message;
  std::string mac;
};

// RFC 4231's test cases 1-4, 6 and 7 (5 is a truncated MAC).
TEST(HmacSha256, Rfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  // HMAC fills a key shorter than the 64-byte block with zeros and hashes a longer one first. The
  // keys of 4, 20 and 25 bytes take the first way, those of 131 bytes the second.
  const std::vector<MacCase> cases = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2: short key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6: key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7: key and message longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(hmacSha256(c.key, c.message)), c.mac);
  }
}

TEST(EqualConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(equalConstantTime("", ""));
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "ab"));
  // The explicit length keeps the zero byte and what follows it in the string. A comparison that
  // stopped at the zero would call these two equal.
  EXPECT_FALSE(equalConstantTime(std::string("a\0b", 3), std::string("a\0c", 3)));
}

struct Base64Case {
  std::string bytes;
  std::string url;  // unpadded, URL alphabet
  std::string std;  // padded, standard alphabet
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  // RFC 4648's examples, and bytes that differ between the alphabets.
  const std::vector<Base64Case> cases = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_", "+/+/"},
      {"Hello, \xe4\xb8\x96\xe7\x95\x8c", "SGVsbG8sIOS4lueVjA", "SGVsbG8sIOS4lueVjA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
    // The decoders return an optional, which is unequal to any string when it holds nothing, so a
    // refusal fails here too. Empty input must give an empty string, not a refusal.
    EXPECT_EQ(base64UrlDecode(c.url), c.bytes);
    EXPECT_EQ(base64Decode(c.std), c.bytes);
  }
}

TEST(Base64, RefusesWhatNoEncodingGives) {
  // A single character carries six bits, too few for a byte. "Zh" and "Zm9" have the right length
  // but leave nonzero bits over: h is 100001, of which the first byte takes only the leading 10,
  // and an encoder fills the rest with zeros, giving g. Padding, white space and the other
  // alphabet are refused too.
  for (std::string bad : {"Z", "Zg=", "Zh", "Zm9", "Zm$v", "Zm9v\n", "Zm 9v", "+/+/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64UrlDecode(bad).has_value());
  }
  // Here the padding is required and has to be exact: "Zg" and "Zg=" lack some, and "Zg==Zg=="
  // goes on after it.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9v====", "-_-_", "Z===", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace lorwick::support
