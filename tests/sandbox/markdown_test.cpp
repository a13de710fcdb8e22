/*
 * Pins down the exact strings the sandbox's Markdown helpers return when they append to a note or
 * derive its slug, summary and excerpt, and which language tags pass. Most tests walk a table of
 * inputs and wanted outputs, with SCOPED_TRACE naming the failing row. The append tests also cover
 * refusal, where the result carries an error whose message and hint are checked. No test shares
 * state with another.
 */
#include "sandbox/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorwick::sandbox {
namespace {

struct AppendCase {
  // Only labels the trace; body, text and anchor go to appendSection in that order. An empty
  // anchor means the end of the note.
  const char* name;
  std::string body;
  std::string text;
  std::string anchor;
  std::string want;
};

TEST(AppendSection, PlacesTextAtTheEndOrUnderTheAnchor) {
  // Ends in a single newline. Rows that append at the end cut it off with size() - 1 and add
  // "\n\n", so the wanted text has just one blank line before the addition.
  const std::string doc =
      "Intro.\n\n## Setup\n\nSetup text.\n\n### Detail\n\nDeep.\n\n## Pitfalls\n\nOld pitfall.\n";
  // With "## Setup", the section runs past "### Detail" because that heading is deeper, and stops
  // at "## Pitfalls", so the text lands after "Deep.". In the CRLF row untouched lines keep
  // "\r\n", while the breaks around the inserted text are plain "\n".
  const std::vector<AppendCase> cases = {
      {"end of the note", doc, "New.", "", doc.substr(0, doc.size() - 1) + "\n\nNew.\n"},
      {"end, trailing blank lines of the note and the text folded", "Body.\n\n\n", "\n\nNew.\n\n",
       "", "Body.\n\nNew.\n"},
      {"empty note", "", "First.", "", "First.\n"},
      {"under a heading: before the next heading of the same level, past deeper ones", doc,
       "Added.", "## Setup",
       "Intro.\n\n## Setup\n\nSetup text.\n\n### Detail\n\nDeep.\n\nAdded.\n\n## Pitfalls\n\nOld "
       "pitfall.\n"},
      {"under the last heading: at the end", doc, "Added.", "## Pitfalls",
       doc.substr(0, doc.size() - 1) + "\n\nAdded.\n"},
      {"a deeper heading ends at the next heading of a higher level", doc, "Added.", "### Detail",
       "Intro.\n\n## Setup\n\nSetup text.\n\n### Detail\n\nDeep.\n\nAdded.\n\n## Pitfalls\n\nOld "
       "pitfall.\n"},
      {"bare anchor matches any level, letter case ignored", doc, "Added.", "  pitfalls ",
       doc.substr(0, doc.size() - 1) + "\n\nAdded.\n"},
      {"closing #'s and CRLF line ends", "## A ##\r\nx\r\n## B\r\ny\r\n", "Added.", "## a",
       "## A ##\r\nx\n\nAdded.\n\n## B\r\ny\r\n"},
      {"a list item after a list item continues the list", "## P\n\n- one\n\n## Q\n", "- two",
       "## P", "## P\n\n- one\n- two\n\n## Q\n"},
      {"a numbered item at the end continues the list", "1. one\n", "2) two", "",
       "1. one\n2) two\n"},
      {"prose after a list item stays a paragraph of its own", "- one\n", "Prose.", "",
       "- one\n\nProse.\n"},
      {"headings inside fenced code are not headings",
       "## Code\n\n```\n## Not a heading\n```\n\n## Next\n", "Added.", "## Code",
       "## Code\n\n```\n## Not a heading\n```\n\nAdded.\n\n## Next\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = appendSection(c.body, c.text, c.anchor);
    // Must be an ASSERT, since the next line dereferences the result. A failure here ends the
    // whole test, so later rows are not tried.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AppendSection, UnknownAnchorIsRefusedWithTheHeadingsAsHint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Missing", "## Setup\n\n## Pitfalls\n"},
      // The level is part of a written anchor.
      {"### Setup", "## Setup\n\n## Pitfalls\n"},
      // A heading that only appears inside code does not count.
      {"## Hidden", "~~~\n## Hidden\n~~~\n## Setup\n\n## Pitfalls\n"},
  };
  for (const auto& [anchor, body] : cases) {
    SCOPED_TRACE(anchor);
    auto got = appendSection(body, "x", anchor);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find("\"" + anchor + "\""), std::string::npos)
        << got.error().message;
    // Every body holds the same two real headings in the same order, so one hint check serves all
    // rows.
    EXPECT_NE(got.error().hint.find("\"## Setup\", \"## Pitfalls\""), std::string::npos)
        << got.error().hint;
  }
  // With no heading to list, the hint has to suggest leaving the anchor out.
  auto none = appendSection("no headings", "x", "## A");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().hint.find("omit the anchor"), std::string::npos);
}

TEST(Slug, FoldsTitlesIntoAddressSafeText) {
  // A run of other characters becomes one hyphen and hyphens at the ends are dropped: "  --a__b--
  // " gives "a-b". Full-width brackets count as separators too. If nothing is left, the slug is
  // "note".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Static Timing Analysis: Basics!", "static-timing-analysis-basics"},
      {"  --a__b--  ", "a-b"},
      {"静态时序分析（STA）基础", "静态时序分析-sta-基础"},
      {"!!!", "note"},
      {"", "note"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [title, want] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(makeSlug(title), want);
  }
  // The 80-byte cut never splits a character: 26 three-byte characters fit,
  // the 27th would end at byte 81.
  std::string han;
  for (int i = 0; i < 30; ++i) han += "字";
  // substr counts bytes, so 26 * 3 keeps 78 of them, the last whole character within 80.
  EXPECT_EQ(makeSlug(han), han.substr(0, 26 * 3));
}

TEST(Summary, IsTheFirstParagraphOfProse) {
  // Headings and fenced code are skipped, and lines of a paragraph are joined by a space. The long
  // row keeps 239 letters plus the ellipsis: 240 characters, though 242 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# Title\n\nFirst line\nsecond line.\n\nLater.", "First line second line."},
      {"```\ncode first\n```\n\nProse.", "Prose."},
      {"## Only headings\n", ""},
      {std::string(300, 'a'), std::string(239, 'a') + "\xE2\x80\xA6"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_EQ(makeSummary(body), want);
  }
}

TEST(LangTag, AcceptsTheShapeOfBcp47) {
  for (const char* good : {"en", "zh-Hans", "fr", "pt-BR", "sr-Latn-RS", "x-private"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(validLangTag(good));
  }
  // Covers empty subtags, a leading digit, an underscore, a non-ASCII letter and a subtag longer
  // than eight characters.
  for (const char* bad :
       {"", "e n", "en-", "-en", "en--GB", "1en", "toolongsubtag", "zh_Hans", "de-\xC3\xA4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validLangTag(bad));
  }
}

TEST(Excerpt, StartsAtTheFirstMatchingLine) {
  const std::string body = "Intro line.\n\n## Part\n\nThe METASTABLE case.\nMore.\n";
  // The excerpt backs up to the start of the matching line, so "The" is kept. Without a match it
  // starts at the top of the body.
  EXPECT_EQ(excerpt(body, "metastable", 100), "The METASTABLE case.\nMore.");
  EXPECT_EQ(excerpt("Only line.\n\n", "absent", 10), "Only line.");
  EXPECT_EQ(excerpt(body, "absent", 6), "Intro\xE2\x80\xA6");
  EXPECT_TRUE(containsFold("Straße ÉTÉ", "été"));
  EXPECT_FALSE(containsFold("abc", "abd"));
}

}  // namespace
}  // namespace lorwick::sandbox
