// Accounts and their API keys: the human actions that create and change them,
// and the look-ups behind every request's key.
#include "sandbox/store.h"

#include <algorithm>
#include <utility>

#include "sandbox/keys.h"
#include "sandbox/store_internal.h"
#include "support/text.h"

namespace lorwick::sandbox {

using namespace store_detail;

namespace {

// Account and key operations check their plain arguments first, then take the store's lock, and
// the ones that write open a transaction inside it. They find the account by name through
// requireAccount, make their change and commit last; an early return destroys the uncommitted
// transaction, which rolls back. Since the transaction is declared after the lock, it is also
// destroyed first, so the rollback still happens under the lock. A key is stored as a hash, and
// authenticate hashes the presented key the same way to find its row.
bool validUname(std::string_view uname) {
  if (uname.empty() || uname.size() > 32) return false;
  for (char c : uname) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  // The length check above guarantees a first character. With this rule a-1 passes, while 1a and
  // -a are refused.
  return uname.front() >= 'a' && uname.front() <= 'z';
}

// Keeps three results apart: a fault when storage fails, an empty optional when no such account
// exists, and the account itself. createAccount needs the middle case as its normal path.
Outcome<std::optional<Account>> loadAccount(Database& db, std::string_view uname) {
  SANDBOX_TRY(stmt, db.prepare(std::string(kAccountSelect) + "WHERE uname = ?1"));
  stmt.bind(1, uname);
  SANDBOX_TRY(row, stmt.step());
  if (!row) return std::optional<Account>{};
  return std::optional<Account>(accountFromRow(stmt));
}

Outcome<Account> requireAccount(Database& db, std::string_view uname) {
  auto found = loadAccount(db, uname);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    return std::unexpected(fault(404, "not_found", "no account named " + support::quote(uname)));
  }
  // The first dereference unwraps the Outcome, the second the optional inside it; both were
  // checked above.
  return **found;
}

}  // namespace

Outcome<Account> Store::createAccount(std::string_view uname, std::string_view uiLang) {
  if (!validUname(uname)) {
    return std::unexpected(
        badRequest("account name " + support::quote(uname) + " is not valid",
                   "use 1 to 32 lower-case letters, digits, '-' or '_', starting with a letter"));
  }
  if (auto f = checkLang(uiLang)) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  // The transaction already holds the write lock, so no other process can insert the same name
  // between this look-up and the INSERT. The look-up turns a duplicate into a 409; relying on the
  // UNIQUE constraint alone would surface it as a 500.
  auto existing = loadAccount(*db_, uname);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    return std::unexpected(
        fault(409, "exists", "account " + support::quote(uname) + " already exists"));
  }
  SANDBOX_TRY(stmt, db_->prepare("INSERT INTO accounts (uname, ui_lang, translation_langs, "
                                 "created_at) VALUES (?1, ?2, '[]', ?3)"));
  stmt.bind(1, uname).bind(2, uiLang).bind(3, nowText());
  SANDBOX_CHECK(stmt.run());
  // Reads the row back within the same transaction to pick up the id that SQLite assigned.
  auto created = requireAccount(*db_, uname);
  if (!created) return created;
  SANDBOX_CHECK(tx.commit());
  return created;
}

Outcome<std::string> Store::addKey(std::string_view uname, std::string_view keyName) {
  if (support::isBlank(keyName) || keyName.size() > 64) {
    return std::unexpected(badRequest("a key name must be 1 to 64 bytes and not blank"));
  }
  // Made before the lock is taken, so other threads do not wait for it.
  SANDBOX_TRY(key, generateKey());
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto acct = requireAccount(*db_, uname);
  if (!acct) return std::unexpected(acct.error());
  // The name needs to be free only within this account, and revoked keys still count, so a revoked
  // key's name cannot be used again.
  SANDBOX_TRY(dup, db_->prepare("SELECT 1 FROM api_keys WHERE account_id = ?1 AND name = ?2"));
  dup.bind(1, acct->id).bind(2, keyName);
  SANDBOX_TRY(taken, dup.step());
  if (taken) {
    return std::unexpected(fault(409, "exists",
                                 "account " + support::quote(uname) + " already has a key named " +
                                     support::quote(keyName)));
  }
  SANDBOX_TRY(stmt, db_->prepare("INSERT INTO api_keys (account_id, name, key_hash, revoked, "
                                 "created_at) VALUES (?1, ?2, ?3, 0, ?4)"));
  stmt.bind(1, acct->id).bind(2, keyName).bind(3, hashKey(key)).bind(4, nowText());
  SANDBOX_CHECK(stmt.run());
  // The plain key is returned only after the commit succeeds, so a caller is never handed a key
  // whose row was rolled back.
  SANDBOX_CHECK(tx.commit());
  return key;
}

Outcome<void> Store::revokeKey(std::string_view uname, std::string_view keyName) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto acct = requireAccount(*db_, uname);
  if (!acct) return std::unexpected(acct.error());
  SANDBOX_TRY(stmt,
              db_->prepare("UPDATE api_keys SET revoked = 1 WHERE account_id = ?1 AND name = ?2"));
  stmt.bind(1, acct->id).bind(2, keyName);
  SANDBOX_CHECK(stmt.run());
  // SQLite counts the rows an UPDATE matches, even if the value stays the same. Revoking a key
  // twice therefore succeeds, and zero means that no key has this name.
  if (db_->changes() == 0) {
    return std::unexpected(
        fault(404, "not_found",
              "account " + support::quote(uname) + " has no key named " + support::quote(keyName)));
  }
  SANDBOX_CHECK(tx.commit());
  return {};
}

Outcome<Account> Store::setTranslationLangs(std::string_view uname,
                                            const std::vector<std::string>& langs) {
  std::vector<std::string> clean;
  for (const auto& lang : langs) {
    if (auto f = checkLang(lang)) return std::unexpected(*f);
    // Tags are compared without regard to ASCII case, and the first spelling is kept: en, EN, fr
    // becomes en, fr.
    bool seen = std::any_of(clean.begin(), clean.end(), [&](const std::string& l) {
      return asciiLower(l) == asciiLower(lang);
    });
    if (!seen) clean.push_back(lang);
  }
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto acct = requireAccount(*db_, uname);
  if (!acct) return acct;
  SANDBOX_TRY(stmt, db_->prepare("UPDATE accounts SET translation_langs = ?1 WHERE id = ?2"));
  stmt.bind(1, encodeList(clean)).bind(2, acct->id);
  SANDBOX_CHECK(stmt.run());
  SANDBOX_CHECK(tx.commit());
  // The account was loaded before the UPDATE, so its copy of the list is brought in line by hand.
  acct->translationLangs = std::move(clean);
  return acct;
}

// A single SELECT changes nothing, so it runs without a transaction.
Outcome<Account> Store::account(std::string_view uname) {
  std::lock_guard lock(mu_);
  return requireAccount(*db_, uname);
}

Outcome<Account> Store::authenticate(std::string_view key) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(stmt, db_->prepare("SELECT a.id, a.uname, a.ui_lang, a.translation_langs, "
                                 "a.created_at, k.revoked FROM api_keys k "
                                 "JOIN accounts a ON a.id = k.account_id WHERE k.key_hash = ?1"));
  stmt.bind(1, hashKey(key));
  SANDBOX_TRY(row, stmt.step());
  if (!row) {
    return std::unexpected(fault(401, "unauthorized", "the API key is not recognised",
                                 "check LORWICK_KEY; a human creates keys with "
                                 "lorwick-sandbox create-key"));
  }
  // Column 5 is k.revoked, placed after the five columns that accountFromRow reads. The query does
  // not filter on it, so that a revoked key gets its own message instead of passing for an unknown
  // one.
  if (stmt.columnInt(5) != 0) {
    return std::unexpected(fault(401, "unauthorized", "the API key has been revoked",
                                 "ask the account's owner for a new key"));
  }
  return accountFromRow(stmt);
}

// Lists revoked keys too, with their flag set. An account id without keys, or one that does not
// exist, gives an empty list rather than a fault.
Outcome<std::vector<KeyInfo>> Store::keys(std::int64_t accountId) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(stmt, db_->prepare("SELECT name, revoked, created_at FROM api_keys "
                                 "WHERE account_id = ?1 ORDER BY id"));
  stmt.bind(1, accountId);
  std::vector<KeyInfo> out;
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    out.push_back({stmt.columnText(0), stmt.columnInt(1) != 0, stmt.columnText(2)});
  }
  return out;
}

}  // namespace lorwick::sandbox
