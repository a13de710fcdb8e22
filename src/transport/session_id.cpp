/*
 * Packs the state of a handshake session into a signed, base64url text and reads it back. sign()
 * lays out a version byte, nonce, key fingerprint, two length-prefixed revisions and a flag byte,
 * then appends an HMAC tag over all of them. verify() walks the same layout, so the two must
 * change together. The caller passes both the result of fingerprint(), which ties an id to one
 * key. Replicas must share the secret to accept each other's ids.
 */
#include "transport/session_id.h"

#include "support/platform.h"
#include "support/sha256.h"

namespace lorwick::transport {

namespace {

using support::digestBytes;
using support::hmacSha256;

// Stands first in the signed body; verify() refuses any other value, so a changed layout needs a
// new number.
constexpr char kVersion = 1;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kInitializedFlag = 1;
// The longest id sign() makes, with room to spare; anything longer is
// refused before it is decoded.
constexpr std::size_t kMaxIdChars = 256;

// Each purpose gets a key of its own, derived from the shared secret, so that
// no value made for one can stand for another.
std::string derive(std::string_view secret, std::string_view purpose) {
  return std::string(digestBytes(hmacSha256(secret, purpose)));
}

// Writes one length byte, then the text: "2025-06-18" becomes the byte 10 and ten characters.
// Longer text is cut, not refused, and the limit must stay within 255 to fit the byte.
void putText(std::string& out, std::string_view s) {
  s = s.substr(0, SessionSigner::kMaxRevisionBytes);
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
}

bool takeText(std::string_view& in, std::string& s) {
  if (in.empty()) return false;
  const auto n = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  if (n > SessionSigner::kMaxRevisionBytes || in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

SessionSigner::SessionSigner(std::string_view secret)
    : macKey_(derive(secret, "lorwick-mcp session id")),
      fingerprintKey_(derive(secret, "lorwick-mcp key fingerprint")) {}

// Empty when no random bytes can be had; the endpoint then sends no session id.
std::string SessionSigner::newNonce() {
  std::string nonce(kNonceBytes, '\0');
  if (!support::platform::randomBytes(nonce.data(), nonce.size())) return {};
  return nonce;
}

std::string SessionSigner::fingerprint(std::string_view key) const {
  return std::string(digestBytes(hmacSha256(fingerprintKey_, key)).substr(0, kFingerprintBytes));
}

std::string SessionSigner::tag(std::string_view body) const {
  return std::string(digestBytes(hmacSha256(macKey_, body)).substr(0, kTagBytes));
}

std::string SessionSigner::sign(const SessionFacts& facts, std::string_view keyFingerprint) const {
  std::string body;
  body.push_back(kVersion);
  body.append(facts.nonce.substr(0, kNonceBytes));
  // Zero padding keeps the fields after a short nonce at their fixed offsets.
  body.append(kNonceBytes - std::min(facts.nonce.size(), kNonceBytes), '\0');
  body.append(keyFingerprint.substr(0, kFingerprintBytes));
  body.append(kFingerprintBytes - std::min(keyFingerprint.size(), kFingerprintBytes), '\0');
  putText(body, facts.requested);
  putText(body, facts.negotiated);
  body.push_back(static_cast<char>(facts.initialized ? kInitializedFlag : 0));
  body += tag(body);
  return support::base64UrlEncode(body);
}

std::optional<SessionFacts> SessionSigner::verify(std::string_view id,
                                                  std::string_view keyFingerprint) const {
  if (id.size() > kMaxIdChars) return std::nullopt;
  const std::optional<std::string> raw = support::base64UrlDecode(id);
  if (!raw || raw->size() < 1 + kNonceBytes + kFingerprintBytes + kTagBytes) return std::nullopt;
  const std::string_view whole = *raw;
  const std::string_view body = whole.substr(0, whole.size() - kTagBytes);
  // The tag is checked before any field is read, in constant time so that timing does not tell how
  // many bytes matched.
  if (!support::equalConstantTime(tag(body), whole.substr(body.size()))) return std::nullopt;
  if (body.front() != kVersion) return std::nullopt;

  std::string_view in = body.substr(1);
  SessionFacts facts;
  facts.nonce.assign(in.substr(0, kNonceBytes));
  in.remove_prefix(kNonceBytes);
  if (!support::equalConstantTime(in.substr(0, kFingerprintBytes), keyFingerprint))
    return std::nullopt;
  in.remove_prefix(kFingerprintBytes);
  if (!takeText(in, facts.requested) || !takeText(in, facts.negotiated)) return std::nullopt;
  // Exactly the flag byte may remain: trailing bytes or unknown flag bits refuse the id.
  if (in.size() != 1 || (static_cast<unsigned char>(in.front()) & ~kInitializedFlag) != 0)
    return std::nullopt;
  facts.initialized = in.front() == static_cast<char>(kInitializedFlag);
  return facts;
}

}  // namespace lorwick::transport
