// Text rules of the sandbox's notes: slugs, summaries, language tags, the
// "append under a heading" edit and search excerpts. Headings are ATX headings
// ("## Title"); lines inside fenced code blocks never count as headings.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lorwick::sandbox {

// The slug of a note's public address: ASCII letters and digits in lower case,
// other letters (Chinese, accented, ...) kept as they are, everything else
// folded into single hyphens; at most 80 bytes; "note" when nothing is left.
std::string makeSlug(std::string_view title);

// The first paragraph of prose (not a heading, not code) on one line, at most
// 240 characters; empty when the body has none.
std::string makeSummary(std::string_view markdown);

// A language tag in the shape of BCP 47: subtags of letters and digits joined
// by "-", the first of 1 to 8 letters, each at most 8 long, 35 bytes in all.
bool validLangTag(std::string_view tag);

// `s` when it has at most `maxRunes` characters, else its first maxRunes - 1
// characters and "…". Never splits a UTF-8 sequence.
std::string cutRunes(std::string_view s, std::size_t maxRunes);

// The note's headings as written ("## Pitfalls"), in order, outside code.
std::vector<std::string> headingLines(std::string_view markdown);

struct AppendFault {
  std::string message;
  std::string hint;
};

// Adds `text` to `markdown` without touching what is there: at the end when
// `anchor` is blank, otherwise at the end of the section under the heading
// named by `anchor` (just before the next heading of the same or a higher
// level). An anchor written with #'s ("## Pitfalls") must match the level; a
// bare anchor ("Pitfalls") matches a heading of any level. Heading texts are
// compared without regard to letter case. The first matching heading wins.
// The new text is separated from its neighbours by one blank line, except
// that a list item added right after a list item continues that list.
std::expected<std::string, AppendFault> appendSection(std::string_view markdown,
                                                      std::string_view text,
                                                      std::string_view anchor);

// Up to `maxRunes` characters of the body, starting at the first line that
// contains `query` (letter case ignored), or at the start when no line does.
std::string excerpt(std::string_view markdown, std::string_view query, std::size_t maxRunes);

// True when `haystack` contains `needle`, letter case ignored (Unicode simple
// lower case). An empty needle is contained in everything.
bool containsFold(std::string_view haystack, std::string_view needle);

}  // namespace lorwick::sandbox
