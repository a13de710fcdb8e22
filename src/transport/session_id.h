// Session ids of the HTTP transport: the session's own state, signed, so that
// any replica that shares the secret can serve the session's next request
// and no replica keeps anything between requests.
//
// An id carries what later requests of a handshake session depend on: the
// revision the client asked for and the one it was answered with (batches
// and the result marks follow from them), whether notifications/initialized
// was seen, a random nonce that tells sessions apart (cancellation is scoped
// to it), and a fingerprint of the caller's key, so that an id shown with
// another key (or without one) is refused. The key itself is never in it:
// the fingerprint is a keyed hash under the secret.
//
// Form: base64url (no padding) of version byte, nonce, key fingerprint, the
// fields, and a 128-bit HMAC-SHA-256 tag over all of it; about 100 visible
// ASCII characters.
//
// Thread safety: a SessionSigner is immutable once made; any number of
// threads may use it at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::transport {

// What a session id says about its session.
struct SessionFacts {
  std::string requested;   // the revision the client's initialize asked for
  std::string negotiated;  // the revision it was answered with
  bool initialized = false;
  std::string nonce;  // kNonceBytes random bytes, the session's own

  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

class SessionSigner {
 public:
  static constexpr std::size_t kNonceBytes = 16;
  static constexpr std::size_t kFingerprintBytes = 16;
  // Revision texts are kept to this many bytes: enough for every revision
  // and for comparing any text with one (a longer text compares as its
  // first bytes do).
  static constexpr std::size_t kMaxRevisionBytes = 32;

  // `secret` is shared by the replicas; any length, empty included.
  explicit SessionSigner(std::string_view secret);

  // A fresh nonce; empty when the system has no random source.
  static std::string newNonce();

  // The keyed fingerprint of a caller's key ("" for none), as ids and the
  // access log carry it: kFingerprintBytes bytes.
  std::string fingerprint(std::string_view key) const;

  std::string sign(const SessionFacts& facts, std::string_view keyFingerprint) const;
  // The facts of an id made by sign() under the same secret for the same key
  // fingerprint; nullopt for anything else.
  std::optional<SessionFacts> verify(std::string_view id, std::string_view keyFingerprint) const;

 private:
  std::string tag(std::string_view body) const;

  std::string macKey_;
  std::string fingerprintKey_;
};

}  // namespace lorwick::transport
