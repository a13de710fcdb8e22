/*
 * Checks that a session id carries its facts intact between signers that share a secret, and is
 * refused under a different key or secret or once its text is altered. The tests share one path: a
 * key becomes a fingerprint, sign() binds the facts to it, and verify() gives the facts back only
 * for a matching fingerprint. Fingerprints and nonces are also tested on their own.
 */
#include "transport/session_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/sha256.h"

namespace lorwick::transport {
namespace {

SessionFacts someFacts() {
  SessionFacts f;
  f.requested = "2026-07-28";
  f.negotiated = "2025-11-25";
  f.initialized = true;
  // A fixed nonce of the full length keeps the facts identical from call to call, so tests differ
  // only in what they change.
  f.nonce = std::string(SessionSigner::kNonceBytes, '\x5a');
  return f;
}

TEST(SessionId, RoundTripsUnderTheSameSecretAndKey) {
  const SessionSigner a("shared secret");
  const SessionSigner b("shared secret");  // another replica
  const std::string fp = a.fingerprint("key-1");
  for (bool initialized : {false, true}) {
    SessionFacts f = someFacts();
    f.initialized = initialized;
    const std::string id = a.sign(f, fp);
    SCOPED_TRACE(id);
    // An empty optional never equals a value, so this one comparison catches both a refusal and a
    // changed field.
    EXPECT_EQ(b.verify(id, b.fingerprint("key-1")), f);
    // Visible ASCII only, and small enough for any header.
    EXPECT_LE(id.size(), 120u);
    for (char c : id) EXPECT_TRUE(c >= 0x21 && c <= 0x7e);
  }
}

TEST(SessionId, KeepsLongRevisionTextsToTheirStart) {
  const SessionSigner s("x");
  SessionFacts f = someFacts();
  f.requested = std::string(300, '9');
  // The empty key is fingerprinted like any other and must match on both sides. The 300-byte text
  // is cut, not refused.
  const auto got = s.verify(s.sign(f, s.fingerprint("")), s.fingerprint(""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->requested, std::string(SessionSigner::kMaxRevisionBytes, '9'));
}

struct RefusalCase {
  std::string what;
  std::string id;
  std::string key;  // the key the id is shown with
};

TEST(SessionId, RefusesWhatItDidNotSignForThisKey) {
  const SessionSigner s("shared secret");
  const std::string good = s.sign(someFacts(), s.fingerprint("key-1"));
  const SessionSigner other("another secret");
  std::string flipped = good;
  // The replacement depends on the current character: 'A' becomes 'B', anything else becomes 'A'.
  // A fixed replacement could leave the id unchanged and still valid.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::vector<RefusalCase> cases = {
      {"another key", good, "key-2"},
      {"no key", good, ""},
      {"another secret", other.sign(someFacts(), other.fingerprint("key-1")), "key-1"},
      {"one character changed", flipped, "key-1"},
      {"cut short", good.substr(0, good.size() - 1), "key-1"},
      {"tag only", good.substr(good.size() - 22), "key-1"},
      {"empty", "", "key-1"},
      {"not base64url", good + "=", "key-1"},
      {"padded out", good + std::string(300, 'A'), "key-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(s.verify(c.id, s.fingerprint(c.key)).has_value());
  }
  // Without this check, a verify() that refused everything would pass the loop above.
  EXPECT_TRUE(s.verify(good, s.fingerprint("key-1")).has_value());
}

TEST(SessionId, FingerprintIsKeyedAndNeverTheKey) {
  const SessionSigner a("secret a");
  const SessionSigner b("secret b");
  const std::string key = "qk_live_0123456789abcdef";
  const std::string fp = a.fingerprint(key);
  EXPECT_EQ(fp.size(), SessionSigner::kFingerprintBytes);
  EXPECT_EQ(fp, a.fingerprint(key));
  EXPECT_NE(fp, b.fingerprint(key));
  EXPECT_NE(fp, a.fingerprint(key + "x"));
  // Not a plain hash of the key either.
  EXPECT_NE(fp, std::string(support::digestBytes(support::sha256(key)).substr(0, fp.size())));
  const std::string id = a.sign(someFacts(), fp);
  EXPECT_EQ(id.find(key), std::string::npos);
}

TEST(SessionId, NoncesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = SessionSigner::newNonce();
    ASSERT_EQ(n.size(), SessionSigner::kNonceBytes);
    seen.insert(n);
  }
  // The set drops duplicates, so one repeated nonce would leave at most 63 entries.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace lorwick::transport
