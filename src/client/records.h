// The records into which the service's replies are decoded, and their
// decoders. Decoding reads the reply's text straight into its record, by the
// reply rules of the one record description (support/json_record.h): lenient
// about member names (an exact match, else a case-insensitive one; the later
// of repeated members wins; unknown members are ignored; null leaves a field
// empty) and strict about JSON types (a string where a number belongs, 3.0 or
// 1e3 for an integer, an integer out of range: each fails the whole decode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace lorwick::client {

struct translationEntry {
  std::int64_t ID = 0;
  std::string Lang;
  std::string Title;
  bool Stale = false;

  friend bool operator==(const translationEntry&, const translationEntry&) = default;
};

struct noteDTO {
  std::int64_t ID = 0;
  std::string Title;
  std::string Slug;
  std::string Lang;
  std::int64_t TranslationOf = 0;
  std::vector<translationEntry> Translations;
  std::string Status;
  std::string TrustLevel;
  std::int64_t Rev = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Sources;
  std::string Markdown;
  std::string Summary;
  std::string AgentName;
  std::string UpdatedAt;

  friend bool operator==(const noteDTO&, const noteDTO&) = default;
};

struct noteEnvelope {
  noteDTO Note;

  friend bool operator==(const noteEnvelope&, const noteEnvelope&) = default;
};

struct listReply {
  std::vector<noteDTO> Notes;
  std::int64_t Total = 0;

  friend bool operator==(const listReply&, const listReply&) = default;
};

struct revisionEntry {
  std::int64_t Rev = 0;
  std::string Editor;  // "editor_kind"
  std::string AgentName;
  std::string Note;
  std::string CreatedAt;

  friend bool operator==(const revisionEntry&, const revisionEntry&) = default;
};

struct revisionsReply {
  std::vector<revisionEntry> Revisions;

  friend bool operator==(const revisionsReply&, const revisionsReply&) = default;
};

struct taskEntry {
  std::int64_t ID = 0;
  std::int64_t NoteID = 0;
  std::string Title;
  std::int64_t NoteRev = 0;
  std::string SourceLang;
  std::string TargetLang;
  std::string URL;

  friend bool operator==(const taskEntry&, const taskEntry&) = default;
};

struct taskListReply {
  std::vector<taskEntry> Tasks;
  std::int64_t Count = 0;

  friend bool operator==(const taskListReply&, const taskListReply&) = default;
};

struct completionReply {
  std::string Message;
  noteDTO Note;

  friend bool operator==(const completionReply&, const completionReply&) = default;
};

struct pingReply {
  bool OK = false;
  std::string Version;
  std::string Env;

  friend bool operator==(const pingReply&, const pingReply&) = default;
};

struct searchHit {
  std::int64_t ID = 0;
  std::string Title;

  friend bool operator==(const searchHit&, const searchHit&) = default;
};

struct searchProbeReply {
  std::vector<searchHit> Hits;

  friend bool operator==(const searchProbeReply&, const searchProbeReply&) = default;
};

struct keyEntry {
  std::string Name;
  bool Revoked = false;

  friend bool operator==(const keyEntry&, const keyEntry&) = default;
};

struct accountUser {
  std::string Uname;

  friend bool operator==(const accountUser&, const accountUser&) = default;
};

struct accountReply {
  accountUser User;
  std::vector<keyEntry> Keys;

  friend bool operator==(const accountReply&, const accountReply&) = default;
};

// A reply's text decoded into `out` (a fresh record): the reader's error for
// text that is not one JSON value, else "json: cannot unmarshal ..." for the
// first member of the wrong type. For the eight records above.
template <class R>
support::Status decodeReply(std::string_view text, R& out);

}  // namespace lorwick::client
