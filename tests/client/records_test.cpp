// Reply records: lenient names, strict types, null handling.
#include "client/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace lorwick::client {
namespace {

template <class R>
support::Status decodeText(const std::string& text, R& out) {
  return decodeReply(text, out);
}

TEST(Records, FullNoteEnvelope) {
  noteEnvelope env;
  // The reply also carries "extra", an object that no assertion below reads; it must not make the
  // decode fail.
  ASSERT_TRUE(decodeText(R"({"note":{"id":42,"title":"T","slug":"t","lang":"en","translation_of":7,
      "translations":[{"id":43,"lang":"de","title":"TT","stale":true}],"status":"published",
      "trust_level":"verified","rev":3,"tags":["a","b"],"sources":["s"],"markdown":"# M",
      "summary":"S","agent_name":"bot","updated_at":"2026-01-01T00:00:00Z","extra":{"x":1}}})",
                         env));
  const noteDTO& n = env.Note;
  EXPECT_EQ(n.ID, 42);
  EXPECT_EQ(n.Title, "T");
  EXPECT_EQ(n.Slug, "t");
  EXPECT_EQ(n.Lang, "en");
  EXPECT_EQ(n.TranslationOf, 7);
  // Fatal, since indexing element 0 of an empty vector below would be undefined behaviour.
  ASSERT_EQ(n.Translations.size(), 1u);
  EXPECT_EQ(n.Translations[0].ID, 43);
  EXPECT_EQ(n.Translations[0].Lang, "de");
  EXPECT_EQ(n.Translations[0].Title, "TT");
  EXPECT_TRUE(n.Translations[0].Stale);
  EXPECT_EQ(n.Status, "published");
  EXPECT_EQ(n.TrustLevel, "verified");
  EXPECT_EQ(n.Rev, 3);
  EXPECT_EQ(n.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.Sources, (std::vector<std::string>{"s"}));
  EXPECT_EQ(n.Markdown, "# M");
  EXPECT_EQ(n.Summary, "S");
  EXPECT_EQ(n.AgentName, "bot");
  EXPECT_EQ(n.UpdatedAt, "2026-01-01T00:00:00Z");
}

TEST(Records, NamesMatchExactlyElseIgnoringCase) {
  struct Case {
    std::string body;
    std::int64_t id;
  };
  // An exact spelling gets no precedence over one that differs in case; position alone decides.
  // With "id":1 before "ID":2 the result is 2, and with the two swapped it is 1. A repeated "note"
  // follows the same rule and ends at 9. The expected 0 in the last row is the untouched default.
  const std::vector<Case> cases = {
      {R"({"note":{"ID":5}})", 5},          {R"({"NOTE":{"Id":6}})", 6},
      {R"({"note":{"id":1,"ID":2}})", 2},  // the later member wins
      {R"({"note":{"ID":2,"id":1}})", 1},   {R"({"note":{"id":1},"note":{"id":9}})", 9},
      {R"({"note":{"i_d":3,"idx":4}})", 0},  // near misses are other keys
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    noteEnvelope env;
    ASSERT_TRUE(decodeText(c.body, env));
    EXPECT_EQ(env.Note.ID, c.id);
  }
}

// Unicode's simple case folding takes two non-ASCII letters to ASCII ones:
// the long s to "s" and the Kelvin sign to "k"; no other character matches a
// key's letter.
TEST(Records, NamesFoldTheLongSAndTheKelvinSign) {
  struct Case {
    std::string body;
    std::string slug, markdown;
  };
  // The first row is a raw string, so the JSON parser sees the escapes; the second holds the UTF-8
  // bytes themselves. Its literal is split before "DOWN" because a \x escape swallows every hex
  // digit that follows, and D is one. In the third row the long s also stands where "u" belongs
  // and the Kelvin sign where "m" belongs, so neither name matches and both fields stay empty.
  const std::vector<Case> cases = {
      {R"({"note":{"\u017flug":"a","mar\u212adown":"b"}})", "a", "b"},  // as escapes
      {"{\"note\":{\"\xc5\xbfLUG\":\"a\",\"MAR\xe2\x84\xaa"
       "DOWN\":\"b\"}}",
       "a", "b"},
      // Each only where its letter stands, and nothing else non-ASCII.
      {"{\"note\":{\"\u017fl\u017fg\":\"a\",\"\u212aarkdown\":\"b\"}}", "", ""},
      {"{\"note\":{\"sl\u00fcg\":\"a\",\"markdown\u212a\":\"b\"}}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    noteEnvelope env;
    ASSERT_TRUE(decodeText(c.body, env));
    EXPECT_EQ(env.Note.Slug, c.slug);
    EXPECT_EQ(env.Note.Markdown, c.markdown);
  }
}

// What a reply decodes to, read straight from its text: names by case,
// escapes and repaired text, nulls, repeated members (the last one counts,
// at its own place), and which fault is reported when there are several.
TEST(Records, RepliesAsTheyComeOut) {
  auto note = [](auto fill) {
    noteEnvelope e;
    fill(e.Note);
    return e;
  };
  struct Case {
    std::string body;
    noteEnvelope want;
    std::string fault;  // empty: the decode succeeds
  };
  const std::vector<Case> cases = {
      {R"({"note":{"id":42,"title":"t","rev":3,"markdown":"body","tags":["a","b"]}})",
       note([](noteDTO& n) {
         n.ID = 42;
         n.Title = "t";
         n.Rev = 3;
         n.Markdown = "body";
         n.Tags = {"a", "b"};
       }),
       ""},
      {R"(  {"NOTE":{"Id":7,"x":{"deep":[1,{"y":null}]},"translations":[{"id":1,"stale":true}]}} )",
       note([](noteDTO& n) {
         n.ID = 7;
         n.Translations = {translationEntry{1, "", "", true}};
       }),
       ""},
      {R"({"note":{"title":"\u00e9\ud83d\ude00 \"q\" \\ \n","tags":null,"translation_of":null}})",
       note([](noteDTO& n) { n.Title = "\xC3\xA9\xF0\x9F\x98\x80 \"q\" \\ \n"; }), ""},
      {R"({"note":{"\u0069d":5}})", note([](noteDTO& n) { n.ID = 5; }), ""},
      {R"({"note":{"title":"\ud800"}})", note([](noteDTO& n) { n.Title = "\xEF\xBF\xBD"; }), ""},
      {"{\"note\":{\"title\":\"a\xff\"}}", note([](noteDTO& n) { n.Title = "a\xEF\xBF\xBD"; }), ""},
      {"null", noteEnvelope{}, ""},
      {R"({"note":null})", noteEnvelope{}, ""},
      // Repeated members: the last of each key counts, at its own place.
      {R"({"note":{"id":1,"id":2}})", note([](noteDTO& n) { n.ID = 2; }), ""},
      {R"({"note":{"id":3,"ID":1,"id":null}})", note([](noteDTO& n) { n.ID = 1; }), ""},
      {R"({"note":{"id":5,"id":null}})", noteEnvelope{}, ""},
      {R"({"note":{"id":1,"title":"x"},"note":{"id":2}})", note([](noteDTO& n) { n.ID = 2; }), ""},
      // Names that differ in case are other members: both are read.
      {R"({"note":{"id":1,"title":"x"},"NOTE":{"id":2}})", note([](noteDTO& n) {
         n.ID = 2;
         n.Title = "x";
       }),
       ""},
      // A member that does not count is not read, so its type does not matter.
      {R"({"note":{"id":"x"},"note":{"id":3}})", note([](noteDTO& n) { n.ID = 3; }), ""},
      // Faults: of the member first in the reading, or of the text wherever it is.
      {R"({"note":{"id":"42"}})", noteEnvelope{},
       "json: cannot unmarshal string into field note.id of type integer"},
      {R"({"note":{"id":4.0}})", noteEnvelope{},
       "json: cannot unmarshal number 4.0 into field note.id of type integer"},
      {R"({"note":{"id":99999999999999999999}})", noteEnvelope{},
       "json: cannot unmarshal number 99999999999999999999 into field note.id of type integer"},
      {R"({"note":{"tags":[1]}})", noteEnvelope{},
       "json: cannot unmarshal number 1 into field note.tags[0] of type string"},
      {R"({"note":{"title":5,"id":"x"}})", noteEnvelope{},
       "json: cannot unmarshal number 5 into field note.title of type string"},
      {R"({"note":{"id":"a","rev":"b","id":1}})", noteEnvelope{},
       "json: cannot unmarshal string into field note.rev of type integer"},
      {R"({"note":{"id":"x"}} ])", noteEnvelope{}, "invalid character ']' after top-level value"},
      {R"({"note":{"id":1}} x)", noteEnvelope{}, "invalid character 'x' after top-level value"},
      {R"({"note":{"id":1})", noteEnvelope{}, "unexpected end of JSON input"},
      {"", noteEnvelope{}, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    noteEnvelope got;
    support::Status st = decodeReply(c.body, got);
    if (c.fault.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(got == c.want);
      EXPECT_EQ(got.Note.ID, c.want.Note.ID);
      EXPECT_EQ(got.Note.Title, c.want.Note.Title);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.fault);
    }
  }
}

TEST(Records, NullLeavesFieldsEmpty) {
  noteEnvelope env;
  ASSERT_TRUE(decodeText(R"({"note":{"id":4,"translation_of":null,"tags":null,"title":null,
      "translations":null,"note":null}})",
                         env));
  EXPECT_EQ(env.Note.ID, 4);
  // A null number reads as 0, the same as a member that is absent.
  EXPECT_EQ(env.Note.TranslationOf, 0);
  EXPECT_TRUE(env.Note.Tags.empty());
  EXPECT_TRUE(env.Note.Title.empty());

  noteEnvelope whole;
  whole.Note.ID = 99;  // a null body changes nothing
  ASSERT_TRUE(decodeText("null", whole));
  EXPECT_EQ(whole.Note.ID, 99);

  noteEnvelope nullNote;
  // Null is accepted in place of a whole record, while a list or a string there fails the decode.
  ASSERT_TRUE(decodeText(R"({"note":null})", nullNote));
  EXPECT_EQ(nullNote.Note.ID, 0);
}

TEST(Records, WrongTypesFailTheWholeDecode) {
  // All of these are well-formed JSON, so each failure comes from decodeRecord. Spelling counts,
  // not value: 3.0 and 1e3 are whole numbers and still fail. The two long integers lie one step
  // outside the signed 64-bit range.
  const std::vector<std::string> bodies = {
      R"({"note":{"id":"42"}})",                 // string for a number
      R"({"note":{"id":3.0}})",                  // fraction
      R"({"note":{"id":1e3}})",                  // exponent
      R"({"note":{"id":9223372036854775808}})",  // out of range
      R"({"note":{"rev":-9223372036854775809}})",
      R"({"note":{"tags":{"a":1}}})",  // object where a list belongs
      R"({"note":{"tags":["a",1]}})",  // non-string element
      R"({"note":{"title":5}})",
      R"({"note":{"translations":[{"stale":"yes"}]}})",
      R"({"note":[]})",
      R"({"note":"x"})",
      R"([])",
      R"("note")",
      R"(7)",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    noteEnvelope env;
    auto st = decodeText(body, env);
    ASSERT_FALSE(st.has_value());
    // The prefix also tells a decode fault from decodeText's own "unparsable test input".
    EXPECT_TRUE(st.error().message().starts_with("json: cannot unmarshal "))
        << st.error().message();
  }
}

TEST(Records, FaultNamesThePlace) {
  noteEnvelope env;
  // The first translation is good and the second has a string id, so the path must say [1],
  // counting from zero.
  auto st = decodeText(R"({"note":{"translations":[{"id":1},{"id":"2"}]}})", env);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into field note.translations[1].id of type integer");
}

TEST(Records, ExtremeIntegersAndNullListElements) {
  noteEnvelope env;
  // Both limits of the 64-bit range are accepted. A null inside a list keeps its place as an empty
  // string, so the list has two elements, not one.
  ASSERT_TRUE(decodeText(
      R"({"note":{"id":9223372036854775807,"rev":-9223372036854775808,"tags":["a",null]}})", env));
  EXPECT_EQ(env.Note.ID, INT64_MAX);
  EXPECT_EQ(env.Note.Rev, INT64_MIN);
  EXPECT_EQ(env.Note.Tags, (std::vector<std::string>{"a", ""}));
}

TEST(Records, OtherReplies) {
  listReply list;
  ASSERT_TRUE(decodeText(R"({"notes":[{"id":1},{"id":2}],"total":10})", list));
  ASSERT_EQ(list.Notes.size(), 2u);
  EXPECT_EQ(list.Notes[1].ID, 2);
  // Total is the number in the reply, not the length of the list: 10 against two notes.
  EXPECT_EQ(list.Total, 10);

  revisionsReply revs;
  ASSERT_TRUE(decodeText(
      R"({"revisions":[{"rev":2,"editor_kind":"agent","agent_name":"a","note":"fix","created_at":"c"}]})",
      revs));
  ASSERT_EQ(revs.Revisions.size(), 1u);
  EXPECT_EQ(revs.Revisions[0].Rev, 2);
  // The member is called editor_kind while the field is Editor, so the pairing of names is not
  // mechanical.
  EXPECT_EQ(revs.Revisions[0].Editor, "agent");
  EXPECT_EQ(revs.Revisions[0].AgentName, "a");
  EXPECT_EQ(revs.Revisions[0].Note, "fix");
  EXPECT_EQ(revs.Revisions[0].CreatedAt, "c");

  taskListReply tasks;
  ASSERT_TRUE(
      decodeText(R"({"tasks":[{"id":1,"note_id":2,"title":"t","note_rev":3,"source_lang":"en",
      "target_lang":"de","url":"u"}],"count":5})",
                 tasks));
  ASSERT_EQ(tasks.Tasks.size(), 1u);
  const taskEntry& t = tasks.Tasks[0];
  EXPECT_EQ(t.ID, 1);
  EXPECT_EQ(t.NoteID, 2);
  EXPECT_EQ(t.Title, "t");
  EXPECT_EQ(t.NoteRev, 3);
  EXPECT_EQ(t.SourceLang, "en");
  EXPECT_EQ(t.TargetLang, "de");
  EXPECT_EQ(t.URL, "u");
  EXPECT_EQ(tasks.Count, 5);

  completionReply done;
  ASSERT_TRUE(decodeText(R"({"message":"ok","note":{"id":8}})", done));
  EXPECT_EQ(done.Message, "ok");
  EXPECT_EQ(done.Note.ID, 8);

  pingReply ping;
  ASSERT_TRUE(decodeText(R"({"ok":true,"version":"1.2","env":"prod"})", ping));
  EXPECT_TRUE(ping.OK);
  EXPECT_EQ(ping.Version, "1.2");
  EXPECT_EQ(ping.Env, "prod");

  searchProbeReply probe;
  ASSERT_TRUE(decodeText(R"({"hits":[{"id":1,"title":"a"},{"id":2,"title":"b"}]})", probe));
  ASSERT_EQ(probe.Hits.size(), 2u);
  EXPECT_EQ(probe.Hits[1].Title, "b");

  accountReply me;
  ASSERT_TRUE(decodeText(
      R"({"user":{"uname":"ann"},"keys":[{"name":"k1","revoked":true},{"name":"k2"}]})", me));
  EXPECT_EQ(me.User.Uname, "ann");
  ASSERT_EQ(me.Keys.size(), 2u);
  EXPECT_EQ(me.Keys[0].Name, "k1");
  EXPECT_TRUE(me.Keys[0].Revoked);
  // The second key has no "revoked" member, and a missing flag reads as false.
  EXPECT_FALSE(me.Keys[1].Revoked);

  // Strict types hold for these replies as well: the string "true" is no boolean, and a list is no
  // user.
  pingReply badPing;
  EXPECT_FALSE(decodeText(R"({"ok":"true"})", badPing).has_value());
  accountReply badMe;
  EXPECT_FALSE(decodeText(R"({"user":[]})", badMe).has_value());
}

}  // namespace
}  // namespace lorwick::client
