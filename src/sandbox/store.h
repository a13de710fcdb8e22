// The sandbox's knowledge base: accounts and their API keys, notes with their
// revision history, and the translation queue, kept in one SQLite database
// (a file, or private memory). The store owns the service's rules that need
// the data: who may see a note, who may change it, the revision check that
// refuses a write based on a stale revision, and the queueing of translations
// when a note is published.
//
// Every operation runs in one transaction, so a write is all or nothing and a
// revision check and the write it guards cannot be separated. Several
// processes may share one database file (the server and the human
// sub-commands); SQLite's file lock serialises them.
//
// Thread safety: all member functions may be called from any number of
// threads; they are serialised by the store's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sqlite.h"

namespace lorwick::sandbox {

inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kPublished = "published";
// Trust levels, lowest first.
inline constexpr std::string_view kTrustLevels[] = {"ai", "verified", "proven"};

struct Account {
  std::int64_t id = 0;
  std::string uname;
  std::string uiLang;
  std::vector<std::string> translationLangs;
  std::string createdAt;
};

struct KeyInfo {
  std::string name;
  bool revoked = false;
  std::string createdAt;
};

// One language version of a note, as seen by the reader.
struct TranslationRef {
  std::int64_t id = 0;
  std::string lang;
  std::string title;
  bool stale = false;  // translated from an older revision than the original's
};

struct Note {
  std::int64_t id = 0;
  std::int64_t ownerId = 0;
  std::string ownerName;
  std::string slug;
  std::string title;
  std::string lang;
  std::string status;
  std::string trustLevel;
  std::int64_t rev = 0;
  std::vector<std::string> tags;
  std::vector<std::string> sources;
  std::string markdown;
  std::string summary;
  std::string agentName;
  std::int64_t translationOf = 0;  // 0: not a translation
  std::int64_t sourceRev = 0;      // for a translation: the original's revision
  std::int64_t views = 0;
  std::string createdAt;
  std::string updatedAt;
  // Filled by the operations that return one note: the note itself and its
  // other language versions that the reader may see.
  std::vector<TranslationRef> translations;
};

struct Revision {
  std::int64_t rev = 0;
  std::string editorKind;  // "agent" or "human"
  std::string agentName;
  std::string note;  // what changed
  std::string createdAt;
};

struct Task {
  std::int64_t id = 0;
  std::int64_t noteId = 0;
  std::string title;
  std::int64_t noteRev = 0;  // the original's current revision
  std::string sourceLang;
  std::string targetLang;
  std::string slug;
};

// A refusal, or a failure of the store itself (status 500, code "internal"),
// in the terms of the HTTP service. `current` is the note as it stands, for a
// revision conflict.
struct Fault {
  int status = 500;
  std::string code;
  std::string message;
  std::string hint;
  std::optional<Note> current;
};

template <class T>
using Outcome = std::expected<T, Fault>;

struct NewNote {
  std::string title;
  std::string markdown;
  std::string lang;  // empty: the account's interface language
  std::string agentName;
  std::vector<std::string> tags;
  std::vector<std::string> sources;
};

// What a full replacement changes; members left empty keep their value.
struct Replacement {
  std::optional<std::string> title;
  std::string markdown;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> lang;
  std::string agentName;
};

enum class Scope { kPublic, kMine, kAll };
enum class SortOrder { kRelevance, kRecent, kRating, kViews };

struct SearchQuery {
  std::string q;
  Scope scope = Scope::kPublic;
  std::optional<std::int64_t> viewer;  // the account of the key, if any
  std::string tag;                     // exact tag, empty for any
  std::string trust;                   // a trust level, empty for any
  SortOrder sort = SortOrder::kRelevance;
  int limit = 10;
};

struct ListQuery {
  std::int64_t owner = 0;
  std::string status;  // "draft", "published" or "all"
  std::string q;       // title substring, letter case ignored
  int limit = 20;
};

struct NoteList {
  std::int64_t total = 0;  // matching notes before the limit
  std::vector<Note> notes;
};

struct TaskList {
  std::int64_t count = 0;  // open tasks before the limit
  std::vector<Task> tasks;
};

struct TranslationInput {
  std::string markdown;
  std::string title;  // empty: the original's title
  std::string agentName;
  std::int64_t sourceRev = 0;  // 0: the original's current revision
};

struct Completion {
  std::string message;
  Note note;
};

struct PublishResult {
  Note note;
  int tasksQueued = 0;
};

class Store {
 public:
  // Opens the database at `path` (created when missing) and brings its schema
  // up to date; an empty path or ":memory:" is a private in-memory database.
  static support::Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Human actions (the sub-commands; agents never reach these) ---
  Outcome<Account> createAccount(std::string_view uname, std::string_view uiLang);
  // A new key for the account; the key itself is returned once and only its
  // digest is stored.
  Outcome<std::string> addKey(std::string_view uname, std::string_view keyName);
  Outcome<void> revokeKey(std::string_view uname, std::string_view keyName);
  Outcome<Account> setTranslationLangs(std::string_view uname,
                                       const std::vector<std::string>& langs);
  // Publishes the note and, for an original, queues one translation task per
  // target language of its owner that has no up-to-date translation yet.
  Outcome<PublishResult> publish(std::int64_t noteId);
  Outcome<Note> setTrust(std::int64_t noteId, std::string_view level);
  Outcome<Account> account(std::string_view uname);

  // --- The service's operations ---
  // The account of a key; "unauthorized" for an unknown or revoked key.
  Outcome<Account> authenticate(std::string_view key);
  Outcome<std::vector<KeyInfo>> keys(std::int64_t accountId);
  // One note as `viewer` (an account id, or none) may see it: published notes
  // for everyone, drafts for their owner only; others get "not_found".
  Outcome<Note> readNote(std::int64_t id, std::optional<std::int64_t> viewer, bool countView);
  Outcome<std::vector<Revision>> revisions(std::int64_t id, std::optional<std::int64_t> viewer);
  Outcome<std::vector<Note>> search(const SearchQuery& query);
  Outcome<NoteList> list(const ListQuery& query);
  Outcome<Note> create(const Account& by, const NewNote& note);
  // Appends under `anchor` (or at the end); `baseRev`, when given, must be the
  // note's current revision.
  Outcome<Note> append(const Account& by, std::int64_t id, std::optional<std::int64_t> baseRev,
                       std::string_view text, std::string_view anchor, std::string_view agentName);
  Outcome<Note> replace(const Account& by, std::int64_t id, std::int64_t baseRev,
                        const Replacement& change);
  Outcome<TaskList> tasks(const Account& by, int limit);
  Outcome<Completion> complete(const Account& by, std::int64_t taskId,
                               const TranslationInput& input);

 private:
  explicit Store(std::unique_ptr<Database> db);
  std::mutex mu_;
  std::unique_ptr<Database> db_;
};

// The current time as the service writes it: "2006-01-02T15:04:05Z" (UTC).
std::string nowText();

bool validTrustLevel(std::string_view level);

}  // namespace lorwick::sandbox
