#include "sandbox/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"

namespace lorwick::sandbox {
namespace {

std::vector<DigestHit> hits(int count, std::size_t excerptRunes) {
  std::vector<DigestHit> out;
  for (int i = 1; i <= count; ++i) {
    DigestHit h;
    h.id = i;
    h.rev = 2;
    h.title = "Note " + std::to_string(i);
    h.lang = i % 2 == 0 ? "zh-Hans" : "en";
    h.status = "published";
    h.trustLevel = "verified";
    h.tags = {"STA", "timing"};
    h.url = "http://127.0.0.1/n/" + std::to_string(i) + "-note";
    // Multi-byte text, so that counting bytes instead of characters shows.
    for (std::size_t n = 0; n < excerptRunes; ++n) h.excerpt += n % 50 == 49 ? "\n" : "时";
    out.push_back(std::move(h));
  }
  return out;
}

TEST(Digest, ShowsEveryHitWhenTheBudgetAllows) {
  auto page = renderDigest("timing", hits(2, 100), 6000);
  EXPECT_TRUE(page.starts_with("# 2 note(s) match \"timing\"\n")) << page;
  EXPECT_NE(page.find("\n## Note 1\n- id 1 · rev 2 · published · trust: verified · language: en · "
                      "tags: STA, timing\n- http://127.0.0.1/n/1-note\n\n> 时"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("## Note 2"), std::string::npos);
  EXPECT_EQ(page.find("left out"), std::string::npos);
}

TEST(Digest, NeverExceedsTheBudget) {
  const auto many = hits(12, 600);
  for (std::size_t budget : {1u, 10u, 50u, 120u, 200u, 333u, 700u, 1000u, 2500u, 6000u}) {
    SCOPED_TRACE(budget);
    auto page = renderDigest("timing", many, budget);
    EXPECT_LE(support::runeCount(page), budget);
    EXPECT_TRUE(support::validUtf8(page));
  }
}

TEST(Digest, CountsTheHitsLeftOut) {
  // About three whole hits fit into 2500 characters; the closing line counts
  // the rest, and shown plus left out is every hit.
  const auto many = hits(12, 600);
  auto page = renderDigest("timing", many, 2500);
  int shown = 0;
  for (int i = 1; i <= 12; ++i) {
    if (page.find("\n## Note " + std::to_string(i) + "\n") != std::string::npos) ++shown;
  }
  ASSERT_GT(shown, 0);
  ASSERT_LT(shown, 12);
  EXPECT_NE(page.find("_" + std::to_string(12 - shown) +
                      " more hit(s) left out to stay within 2500 "
                      "characters"),
            std::string::npos)
      << page;
}

TEST(Digest, ShortensTheExcerptOfTheLastHitThatFits) {
  // The one hit does not fit whole, but its heading and part of its excerpt
  // do: it is shown cut, with an ellipsis, and nothing is left out.
  auto page = renderDigest("q", hits(1, 600), 400);
  EXPECT_NE(page.find("## Note 1"), std::string::npos);
  EXPECT_NE(page.find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(page.find("left out"), std::string::npos);
  EXPECT_LE(support::runeCount(page), 400u);
}

TEST(Digest, SaysSoWhenNothingMatches) {
  EXPECT_EQ(renderDigest("a \"b\"", {}, 6000), "No notes match \"a \\\"b\\\"\".\n");
}

}  // namespace
}  // namespace lorwick::sandbox
