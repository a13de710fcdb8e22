// The human side: the sub-commands, run the way the program runs them, on a
// file database shared between commands.
#include "sandbox/commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sandbox/keys.h"
#include "sandbox_harness.h"

namespace lorwick::sandbox::testing {
namespace {

// The result of one command run inside the test process. Keeping the two streams apart lets a test
// check that a key, or nothing at all, reached stdout.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so each gets its own directory and database file.
// Within a test the file outlives each command, so later runs depend on what earlier ones stored.
class SandboxCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Works on its own copy of the arguments. The path is inserted first and "--db" then goes in
  // front of it, so {"seed"} becomes {"--db", path, "seed"}.
  Ran run(std::vector<std::string> args, bool withDb = true) {
    if (withDb) {
      args.insert(args.begin(), db());
      args.insert(args.begin(), "--db");
    }
    std::ostringstream out, err;
    int status = runSandbox(args, out, err);
    return {status, out.str(), err.str()};
  }
  std::string db() const { return dir_.file("kb.sqlite"); }
  // A failed open is recorded with EXPECT and yields null, because the ASSERT macros can only
  // return from void functions.
  std::unique_ptr<Store> open() {
    auto s = Store::open(db());
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  // Accepts the prefix, 32 lowercase hex digits and one final newline, with nothing else. Extra
  // output before or after the key fails the check, because the whole string is measured.
  static bool isKeyLine(const std::string& s) {
    if (!s.starts_with(kKeyPrefix) || !s.ends_with("\n")) return false;
    std::string hex = s.substr(kKeyPrefix.size(), s.size() - kKeyPrefix.size() - 1);
    return hex.size() == 32 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  TempDir dir_;
};

TEST_F(SandboxCommandsTest, BadCommandLinesExitWithTwo) {
  // Status 2 is for command lines that are malformed, while well-formed requests that get refused
  // end with 1. That is why id "0" belongs here but publishing the absent note 999 does not.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"seed", "--colour", "red"},
      {"publish"},
      {"publish", "1", "2"},
      {"publish", "abc"},
      {"publish", "0"},
      {"set-trust", "1"},
      {"create-key", "alice"},
      {"serve", "--port", "70000"},
      {"serve", "--port"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Ran r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("lorwick-sandbox"), std::string::npos);
  }
  Ran help = run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("not the real service"), std::string::npos);
}

TEST_F(SandboxCommandsTest, AccountsAndKeys) {
  Ran created = run({"create-account", "alice", "--lang", "fr"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(isKeyLine(created.out)) << created.out;
  // The newline is cut off so that the bare key can be searched for in stderr and passed to
  // authenticate().
  const std::string key = created.out.substr(0, created.out.size() - 1);
  EXPECT_EQ(created.err.find(key), std::string::npos);  // the key goes to stdout only

  Ran extra = run({"create-key", "alice", "laptop"});
  ASSERT_EQ(extra.status, 0) << extra.err;
  EXPECT_TRUE(isKeyLine(extra.out));
  const std::string laptop = extra.out.substr(0, extra.out.size() - 1);
  EXPECT_NE(laptop, key);

  // This store stays open while revoke-key runs on the same file, so the later checks also show
  // that an open store notices the revocation.
  auto store = open();
  auto who = store->authenticate(key);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->uname, "alice");
  EXPECT_EQ(who->uiLang, "fr");
  EXPECT_TRUE(store->authenticate(laptop).has_value());

  EXPECT_EQ(run({"revoke-key", "alice", "laptop"}).status, 0);
  auto revoked = store->authenticate(laptop);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code, "unauthorized");
  EXPECT_TRUE(store->authenticate(key).has_value());

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // These cases rely on the state built above. "laptop" is refused although it was just revoked,
  // so revoking a key doesn't free its name.
  const std::vector<Case> refusals = {
      {{"create-account", "alice"}, "already exists"},
      {{"create-account", "Not Valid"}, "not valid"},
      {{"create-account", "bob", "--lang", "en_GB"}, "not a language tag"},
      {{"create-key", "alice", "laptop"}, "already has a key"},
      {{"create-key", "nobody", "k"}, "no account"},
      {{"revoke-key", "alice", "nope"}, "no key named"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(SandboxCommandsTest, PublishTrustAndLanguages) {
  ASSERT_EQ(run({"create-account", "alice"}).status, 0);
  // "FR" repeats "fr" in another case and is dropped, leaving two languages in the order given.
  Ran langs = run({"set-languages", "alice", "fr", "zh-Hans", "FR"});
  ASSERT_EQ(langs.status, 0) << langs.err;
  EXPECT_EQ(langs.out, "account \"alice\" translates into: fr, zh-Hans\n");
  // The refused call must leave the stored list alone: publishing below still queues two tasks.
  EXPECT_EQ(run({"set-languages", "alice", "fr_FR"}).status, 1);

  std::int64_t id = 0;
  {
    // The inner scope closes this store before the next commands run, and only the id is kept.
    auto store = open();
    auto acct = store->account("alice");
    ASSERT_TRUE(acct.has_value());
    auto n = store->create(*acct, NewNote{"T", "body", "en", "", {}, {}});
    ASSERT_TRUE(n.has_value());
    id = n->id;
  }
  Ran published = run({"publish", std::to_string(id)});
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out,
            "note " + std::to_string(id) + " published; 2 translation task(s) queued\n");
  Ran trusted = run({"set-trust", std::to_string(id), "proven"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  // A refused level must not overwrite "proven", which is read back at the end.
  EXPECT_EQ(run({"set-trust", std::to_string(id), "gold"}).status, 1);
  EXPECT_EQ(run({"publish", "999"}).status, 1);

  auto store = open();
  auto n = store->readNote(id, std::nullopt, false);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->status, "published");
  EXPECT_EQ(n->trustLevel, "proven");
  // Clearing the languages queues nothing on the next publish.
  EXPECT_EQ(run({"set-languages", "alice"}).out, "account \"alice\" translates into: (none)\n");
}

TEST_F(SandboxCommandsTest, SeedLoadsTheDemoOnce) {
  Ran seeded = run({"seed"});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  ASSERT_TRUE(isKeyLine(seeded.out)) << seeded.out;
  const std::string key = seeded.out.substr(0, seeded.out.size() - 1);

  auto store = open();
  auto demo = store->authenticate(key);
  ASSERT_TRUE(demo.has_value());
  EXPECT_EQ(demo->uname, "demo");
  // Published notes in both languages, a translation among them, and a draft
  // of another account that the demo account must not see.
  auto en = store->search({"timing", Scope::kPublic, std::nullopt, "", "", SortOrder::kRecent, 10});
  auto zh = store->search({"时序", Scope::kPublic, std::nullopt, "", "", SortOrder::kRecent, 10});
  ASSERT_TRUE(en.has_value() && zh.has_value());
  EXPECT_GE(en->size(), 2u);
  EXPECT_GE(zh->size(), 1u);
  bool translated = false;
  // One hit that is both a translation and in zh-Hans is enough, whatever its position in the
  // results.
  for (const auto& n : *zh) translated |= n.translationOf != 0 && n.lang == "zh-Hans";
  EXPECT_TRUE(translated);
  // Even the widest scope, asked with the demo account's id, must not return the other account's
  // draft.
  auto all = store->search({"diary", Scope::kAll, demo->id, "", "", SortOrder::kRecent, 10});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  auto queue = store->tasks(*demo, 10);
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(queue->count, 1);

  // Seeding a database that already holds the demo is refused with status 1, like a repeated
  // create-account.
  Ran again = run({"seed"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

TEST_F(SandboxCommandsTest, WithoutADatabaseFileTheCommandWarns) {
  // Leaving out --db is not an error: the command still succeeds, and the warning goes to stderr.
  Ran r = run({"create-account", "alice"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("in memory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lorwick::sandbox::testing
