/*
 * Treats a note's Markdown as a flat list of lines rather than a parsed tree. splitLines records
 * where each line starts, parseHeading and parseFence classify a single line, and forEachHeading
 * carries the open fence from line to line for headingLines and appendSection. makeSummary runs
 * its own walk, since it also has to see paragraph text. Edits and excerpts cut the original bytes
 * at the recorded offsets, while comparisons without letter case work on lowered copies. No state
 * outlives a call.
 */
#include "sandbox/markdown.h"

#include <optional>

#include "support/text.h"

namespace lorwick::sandbox {

namespace {

using support::decodeRune;

struct Line {
  std::size_t begin;      // first byte of the line
  std::string_view text;  // without the line feed and a trailing carriage return
};

// Both members refer to `s` itself, so the lines are valid only while its bytes are. A final line
// feed does not open another line: "a\n" gives one line, "a\n\n" gives two, and empty input gives
// none.
std::vector<Line> splitLines(std::string_view s) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view text = s.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    lines.push_back({pos, text});
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  return lines;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Removes trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimTrailingBlankLines(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts a bullet or a number of at most nine digits, after up to three spaces, and requires a
// blank behind the marker. "12. x" passes with digits = 2; "12.x", "-x" and a lone "-" do not.
bool isListItem(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  line.remove_prefix(i);
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') &&
      (line[1] == ' ' || line[1] == '\t')) {
    return true;
  }
  std::size_t digits = 0;
  while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && line.size() > digits + 1 && (line[digits] == '.' || line[digits] == ')') &&
         (line[digits + 1] == ' ' || line[digits + 1] == '\t');
}

// The blank line that separates appended text from what comes before it;
// a list item added after a list item continues the list instead.
std::string_view joint(std::string_view before, std::string_view payload) {
  // Only the two lines that will touch matter: the last of `before` and the first of `payload`.
  // Callers strip trailing line feeds from `before`; with one left, its last line would be empty
  // and a list would never continue.
  std::size_t lastBreak = before.rfind('\n');
  std::string_view last =
      lastBreak == std::string_view::npos ? before : before.substr(lastBreak + 1);
  std::string_view first = payload.substr(0, payload.find('\n'));
  return isListItem(last) && isListItem(first) ? "\n" : "\n\n";
}

struct Heading {
  int level;
  std::string_view text;
};

// An ATX heading: up to three spaces, one to six #'s, then white space or the
// end of the line. An optional closing run of #'s is not part of the text.
std::optional<Heading> parseHeading(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  std::size_t j = i;
  while (j < line.size() && line[j] == '#') ++j;
  std::size_t level = j - i;
  if (level < 1 || level > 6) return std::nullopt;
  if (j < line.size() && line[j] != ' ' && line[j] != '\t') return std::nullopt;
  std::string_view text = trimBlanks(line.substr(j));
  // k ends up just behind the last character that is not a '#'. "Title ##" has size 8 and k = 6,
  // and the blank at index 5 lets the run be cut, leaving "Title". In "C#" the run touches the
  // 'C', so the text stays whole.
  std::size_t k = text.size();
  while (k > 0 && text[k - 1] == '#') --k;
  if (k == 0) {
    text = {};
  } else if (k < text.size() && (text[k - 1] == ' ' || text[k - 1] == '\t')) {
    text = trimBlanks(text.substr(0, k));
  }
  return Heading{static_cast<int>(level), text};
}

struct Fence {
  char marker;
  std::size_t length;
};

// Recognises a run of at least three equal markers and ignores what follows it, such as a language
// name. Whether the line opens or closes a block depends on state that the caller keeps.
std::optional<Fence> parseFence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  char marker = line[i];
  std::size_t j = i;
  while (j < line.size() && line[j] == marker) ++j;
  if (j - i < 3) return std::nullopt;
  return Fence{marker, j - i};
}

// Walks the lines and reports, for each one, whether it is a heading outside
// fenced code.
template <class F>
void forEachHeading(const std::vector<Line>& lines, F&& f) {
  std::optional<Fence> open;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const Line& line = lines[n];
    if (auto fence = parseFence(line.text)) {
      if (!open) {
        open = fence;
      } else if (fence->marker == open->marker && fence->length >= open->length) {
        // A closing fence holds nothing but its markers. With a block open, "```cpp" leaves it
        // open, and so does a run shorter than the opening one, which never gets this far.
        std::string_view rest = trimBlanks(line.text);
        if (rest.find_first_not_of(open->marker) == std::string_view::npos) open.reset();
      }
      continue;
    }
    if (open) continue;
    if (auto h = parseHeading(line.text)) {
      // The callback returns false to end the walk early.
      if (!f(n, *h)) return;
    }
  }
}

// In ASCII only letters and digits are kept. The gaps between the full-width ranges matter: U+FF10
// to U+FF19 are digits, U+FF21 to U+FF3A and U+FF41 to U+FF5A are letters, and they stay in the
// slug.
bool isSeparatorRune(char32_t r) {
  if (r < 0x80) {
    return !((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'));
  }
  if (support::isSpace(r) || !support::isPrint(r)) return true;
  // Punctuation blocks: general punctuation, CJK symbols and punctuation, and
  // the punctuation of the full-width forms.
  return (r >= 0x2000 && r <= 0x206F) || (r >= 0x3000 && r <= 0x303F) ||
         (r >= 0xFF00 && r <= 0xFF0F) || (r >= 0xFF1A && r <= 0xFF20) ||
         (r >= 0xFF3B && r <= 0xFF40) || (r >= 0xFF5B && r <= 0xFF65);
}

}  // namespace

std::string makeSlug(std::string_view title) {
  constexpr std::size_t kMaxBytes = 80;
  std::string out;
  bool pendingHyphen = false;
  while (!title.empty()) {
    auto [r, size] = decodeRune(title);
    std::string_view raw = title.substr(0, static_cast<std::size_t>(size));
    title.remove_prefix(static_cast<std::size_t>(size));
    // The hyphen is only noted here and written before the next kept character. Runs therefore
    // collapse and none appears at either end: " A -- B! " becomes "a-b".
    if (r == support::kReplacementChar || isSeparatorRune(r)) {
      pendingHyphen = true;
      continue;
    }
    std::string piece;
    if (r < 0x80) {
      piece.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r));
    } else {
      piece = raw;
    }
    // The hyphen and the character are measured together, so the limit can neither split a UTF-8
    // sequence nor leave a hyphen at the end. At 79 bytes, a pending hyphen plus one letter needs
    // 2 and the loop stops.
    std::size_t need = piece.size() + (pendingHyphen && !out.empty() ? 1 : 0);
    if (out.size() + need > kMaxBytes) break;
    if (pendingHyphen && !out.empty()) out.push_back('-');
    pendingHyphen = false;
    out += piece;
  }
  return out.empty() ? "note" : out;
}

std::string makeSummary(std::string_view markdown) {
  auto lines = splitLines(markdown);
  std::string paragraph;
  std::optional<Fence> open;
  for (const Line& line : lines) {
    if (auto fence = parseFence(line.text)) {
      // A fence ends a paragraph that has begun; before that, code is skipped and the search goes
      // on.
      if (!paragraph.empty()) break;
      if (!open) {
        open = fence;
      } else if (fence->marker == open->marker && fence->length >= open->length) {
        open.reset();
      }
      continue;
    }
    if (open) continue;
    std::string_view text = trimBlanks(line.text);
    if (text.empty() || parseHeading(line.text)) {
      if (!paragraph.empty()) break;
      continue;
    }
    if (!paragraph.empty()) paragraph.push_back(' ');
    paragraph += text;
    // Bounds the work on a huge paragraph without changing the result: a UTF-8 character takes at
    // most 4 bytes, so over 4096 bytes hold more than 1000 characters, far beyond the 240 kept.
    if (paragraph.size() > 4096) break;
  }
  return cutRunes(paragraph, 240);
}

bool validLangTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 35) return false;
  bool first = true;
  std::size_t pos = 0;
  // pos may equal the size, so that a trailing hyphen is caught: "en-" reaches pos = 3, yields an
  // empty subtag and is rejected.
  while (pos <= tag.size()) {
    std::size_t dash = tag.find('-', pos);
    std::size_t end = dash == std::string_view::npos ? tag.size() : dash;
    std::string_view sub = tag.substr(pos, end - pos);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      // Digits are allowed from the second subtag on: "es-419" is valid, "419" is not.
      if (!letter && !(digit && !first)) return false;
    }
    first = false;
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  return true;
}

std::string cutRunes(std::string_view s, std::size_t maxRunes) {
  if (support::runeCount(s) <= maxRunes) return std::string(s);
  if (maxRunes == 0) return {};
  // The ellipsis takes one of the maxRunes places, so the result never exceeds the limit.
  std::string out(support::prefixRunes(s, maxRunes - 1));
  out += support::kEllipsis;
  return out;
}

std::vector<std::string> headingLines(std::string_view markdown) {
  std::vector<std::string> out;
  auto lines = splitLines(markdown);
  forEachHeading(lines, [&](std::size_t n, const Heading&) {
    out.emplace_back(trimBlanks(lines[n].text));
    return true;
  });
  return out;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return support::toLower(haystack).find(support::toLower(needle)) != std::string::npos;
}

std::expected<std::string, AppendFault> appendSection(std::string_view markdown,
                                                      std::string_view text,
                                                      std::string_view anchor) {
  std::string_view payload = trimNewlines(text);
  std::string_view wanted = support::trimSpace(anchor);
  if (wanted.empty()) {
    std::string_view base = trimTrailingBlankLines(markdown);
    std::string out(base);
    if (!out.empty()) out += joint(base, payload);
    out += payload;
    out += "\n";
    return out;
  }

  int wantLevel = 0;  // any level
  std::string_view wantText = wanted;
  // "## Pitfalls" parses to level 2 and the text "Pitfalls". A bare "Pitfalls" does not parse, so
  // it stays as written and the level remains 0.
  if (auto h = parseHeading(wanted)) {
    wantLevel = h->level;
    wantText = h->text;
  }
  const std::string wantFolded = support::toLower(wantText);

  auto lines = splitLines(markdown);
  std::optional<std::size_t> anchorLine;
  int anchorLevel = 0;
  // Stays at the end of the text when no later heading closes the section.
  std::size_t sectionEnd = markdown.size();
  forEachHeading(lines, [&](std::size_t n, const Heading& h) {
    if (!anchorLine) {
      if ((wantLevel == 0 || h.level == wantLevel) && support::toLower(h.text) == wantFolded) {
        anchorLine = n;
        anchorLevel = h.level;
      }
      return true;
    }
    // Deeper headings belong to the section. Under a level 2 anchor, "### Details" is passed over
    // and the next "##" or "#" line marks the end.
    if (h.level <= anchorLevel) {
      sectionEnd = lines[n].begin;
      return false;
    }
    return true;
  });

  if (!anchorLine) {
    AppendFault fault;
    fault.message = "the note has no heading " + support::quote(wanted);
    auto known = headingLines(markdown);
    if (known.empty()) {
      fault.hint = "the note has no headings yet; omit the anchor to append at the end";
    } else {
      fault.hint = "its headings are:";
      for (std::size_t i = 0; i < known.size() && i < 20; ++i) {
        fault.hint += (i == 0 ? " " : ", ");
        fault.hint += support::quote(known[i]);
      }
      if (known.size() > 20) fault.hint += ", ...";
    }
    return std::unexpected(std::move(fault));
  }

  // Only the white space at the end of the section is trimmed; `after` is put back byte for byte,
  // starting at its heading line.
  std::string_view before = trimTrailingBlankLines(markdown.substr(0, sectionEnd));
  std::string_view after = markdown.substr(sectionEnd);
  std::string out(before);
  out += joint(before, payload);
  out += payload;
  out += "\n";
  if (!after.empty()) {
    out += "\n";
    out += after;
  }
  return out;
}

std::string excerpt(std::string_view markdown, std::string_view query, std::size_t maxRunes) {
  std::size_t start = 0;
  if (!query.empty()) {
    const std::string folded = support::toLower(query);
    for (const Line& line : splitLines(markdown)) {
      // Lowering can change byte lengths, so a position found in the lowered copy would not fit
      // the original. The match therefore only selects a line, and the cut uses that line's own
      // offset. A query that spans a line feed matches nothing.
      if (support::toLower(line.text).find(folded) != std::string::npos) {
        start = line.begin;
        break;
      }
    }
  }
  return cutRunes(trimTrailingBlankLines(markdown.substr(start)), maxRunes);
}

}  // namespace lorwick::sandbox
