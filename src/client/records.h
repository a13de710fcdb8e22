// The records into which the service's replies are decoded, and their
// decoders. Decoding is lenient about member names (an exact match, else a
// case-insensitive one; the later of repeated members wins; unknown members
// are ignored; null leaves a field empty) and strict about JSON types (a
// string where a number belongs, 3.0 or 1e3 for an integer, an integer out of
// range: each fails the whole decode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace lorwick::client {

struct translationEntry {
  std::int64_t ID = 0;
  std::string Lang;
  std::string Title;
  bool Stale = false;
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
};

struct noteEnvelope {
  noteDTO Note;
};

struct listReply {
  std::vector<noteDTO> Notes;
  std::int64_t Total = 0;
};

struct revisionEntry {
  std::int64_t Rev = 0;
  std::string Editor;  // "editor_kind"
  std::string AgentName;
  std::string Note;
  std::string CreatedAt;
};

struct revisionsReply {
  std::vector<revisionEntry> Revisions;
};

struct taskEntry {
  std::int64_t ID = 0;
  std::int64_t NoteID = 0;
  std::string Title;
  std::int64_t NoteRev = 0;
  std::string SourceLang;
  std::string TargetLang;
  std::string URL;
};

struct taskListReply {
  std::vector<taskEntry> Tasks;
  std::int64_t Count = 0;
};

struct completionReply {
  std::string Message;
  noteDTO Note;
};

struct pingReply {
  bool OK = false;
  std::string Version;
  std::string Env;
};

struct searchHit {
  std::int64_t ID = 0;
  std::string Title;
};

struct searchProbeReply {
  std::vector<searchHit> Hits;
};

struct keyEntry {
  std::string Name;
  bool Revoked = false;
};

struct accountUser {
  std::string Uname;
};

struct accountReply {
  accountUser User;
  std::vector<keyEntry> Keys;
};

// One decoder per reply record. A JSON null leaves the record as it is.
support::Status decodeRecord(const support::json::Value& v, noteEnvelope& out);
support::Status decodeRecord(const support::json::Value& v, listReply& out);
support::Status decodeRecord(const support::json::Value& v, revisionsReply& out);
support::Status decodeRecord(const support::json::Value& v, taskListReply& out);
support::Status decodeRecord(const support::json::Value& v, completionReply& out);
support::Status decodeRecord(const support::json::Value& v, pingReply& out);
support::Status decodeRecord(const support::json::Value& v, searchProbeReply& out);
support::Status decodeRecord(const support::json::Value& v, accountReply& out);

}  // namespace lorwick::client
