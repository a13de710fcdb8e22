/*
 * Reads UTF-8 from byte strings that may hold invalid bytes, and counts, trims, splits, repairs,
 * lower-cases or quotes the text. The work rests on decodeRune: a loop decodes the sequence at
 * offset i and advances by the size reported, which is at least 1 while bytes remain, so the scan
 * always moves on. Several loops handle ASCII bytes themselves and decode just the rest. Beyond
 * ASCII, the character tests and lower-casing search sorted range tables. Views returned by
 * prefixRunes and trimSpace point into the caller's bytes, so those bytes must outlive them.
 */
#include "support/text.h"

#include <algorithm>
#include <cstdint>

#include "support/unicode_tables.h"

namespace lorwick::support {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

// The range holding r, or nullptr. The tables are sorted by `lo` and their
// ranges do not overlap, so only the last range starting at or below r can.
template <class Range>
const Range* findRange(const Range* table, std::size_t size, char32_t r) {
  const Range* end = table + size;
  // Finds the first range starting above r; the candidate is the one before it. With ranges 10-20
  // and 30-40, r = 25 stops at the second, steps back to the first, and fails because 25 > 20.
  const Range* it =
      std::upper_bound(table, end, r, [](char32_t v, const Range& rg) { return v < rg.lo; });
  // Here r lies below the first range (or the table is empty), and stepping back would leave the
  // array.
  if (it == table) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

bool inTable(const unicode::RuneRange* table, std::size_t size, char32_t r) {
  return findRange(table, size, r) != nullptr;
}

inline bool isAsciiPrint(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  // Size 0 would stall a loop that advances by it, so the scanning loops call this only while i <
  // s.size().
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // A failure consumes the lead byte alone, so decoding resumes at the very next byte: E2 82 41
  // gives two invalid results, then 'A'.
  const DecodedRune bad{kReplacementChar, 1};
  // Yields the six payload bits of a continuation byte, or -1 if the byte is something else or
  // past the end. A truncated sequence thus fails without reading outside s.
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // The second byte's allowed range depends on the first byte, which is how
  // overlong forms, surrogates and values above U+10FFFF are excluded.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    // C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return bad;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // After E0, a second byte below A0 would encode a value under U+0800, which fits in two bytes;
    // after ED, one above 9F would give a surrogate (U+D800 to U+DFFF).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return bad;
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 2) return bad;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // After F0, a second byte below 90 would give a value under U+10000; after F4, one above 8F
    // would pass the maximum, as F4 90 80 80 would be U+110000.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return bad;
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    const int c3 = cont(3);
    if (c3 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | (c2 << 6) | c3), 4};
  }
  // Reached by lead bytes that cannot start a sequence: stray continuation bytes 80-BF, C0, C1 and
  // F5-FF.
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  // Replacing these values before choosing a length ensures that the bytes appended are valid
  // UTF-8.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go in the lead byte, then six bits in each
    // following byte.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    // Both conditions are needed: a genuine U+FFFD in the text is the valid sequence EF BF BD and
    // decodes with size 3.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kReplacementChar && d.size == 1) {
      // One invalid byte grows to three here, so the output can exceed the reserved size.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    }
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80
             ? 1
             : static_cast<std::size_t>(decodeRune(s.substr(i)).size);
    ++n;
  }
  return n;
}

// The cut falls between decoded sequences, so a valid character is not split. If n exceeds the
// number of code points, the whole of s comes back.
std::string_view prefixRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<unsigned char>(s[i]) < 0x80
             ? 1
             : static_cast<std::size_t>(decodeRune(s.substr(i)).size);
  }
  return s.substr(0, i);
}

bool isSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return inTable(unicode::kSpaceRanges, unicode::kSpaceRangesSize, r);
}

bool isPrint(char32_t r) {
  if (r < 0x80) return isAsciiPrint(static_cast<unsigned char>(r));
  return inTable(unicode::kPrintRanges, unicode::kPrintRangesSize, r);
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const unicode::CaseRange* rg = findRange(unicode::kLowerRanges, unicode::kLowerRangesSize, r);
  if (rg == nullptr) return r;
  // With stride 2, only even offsets from lo change. In a range starting at U+0100 with delta 1,
  // U+0100 maps to U+0101, while U+0101 has offset 1 and stays as it is.
  if (rg->stride == 2 && ((r - rg->lo) & 1) != 0) return r;
  // The delta is signed, so the sum is formed in signed 64-bit arithmetic before it is narrowed.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + rg->delta);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = decodeRune(s.substr(start));
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!isSpace(d.rune)) break;
    start += static_cast<std::size_t>(d.size);
  }
  std::size_t end = s.size();
  // Stopping at start keeps the two scans from crossing; text that is all white space ends as an
  // empty view.
  while (end > start) {
    // Step back to the start of the last sequence: at most three
    // continuation bytes precede it.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const DecodedRune d = decodeRune(s.substr(begin, end - begin));
    // For a tail of E3 80 80, begin moves back two bytes to E3 and the decoded size 3 equals the
    // distance, so U+3000 can be trimmed whole.
    if (static_cast<std::size_t>(d.size) != end - begin) {
      // The tail is not one whole valid sequence: its last byte is invalid
      // on its own and so not white space.
      break;
    }
    if (!isSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const std::size_t at = s.find(sep);
    const std::string_view item = trimSpace(s.substr(0, at));
    if (!item.empty()) out.emplace_back(item);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD and is written as such.
    appendRune(out, toLowerRune(d.rune));
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t r = b;
    std::size_t width = 1;
    if (b >= 0x80) {
      const DecodedRune d = decodeRune(s.substr(i));
      r = d.rune;
      width = static_cast<std::size_t>(d.size);
      // Within this branch width 1 can only mean a decoding failure, since a valid non-ASCII
      // sequence has at least two bytes. A genuine U+FFFD has width 3 and carries on below.
      if (width == 1) {
        // A byte that does not start a valid sequence.
        out.append("\\x");
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 0xF]);
        ++i;
        continue;
      }
    }
    // Tested before isPrint, because both characters are printable and would otherwise be copied
    // without their backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out.append("\\x");
            out.push_back(kLowerHex[r >> 4]);
            out.push_back(kLowerHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            // Writes four hex digits, highest first: U+200B gives 2, 0, 0, b.
            for (int shift = 12; shift >= 0; shift -= 4)
              out.push_back(kLowerHex[(r >> shift) & 0xF]);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4)
              out.push_back(kLowerHex[(r >> shift) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string cutBytes(std::string_view s, std::size_t maxBytes) {
  // The limit covers only the bytes kept from s: a cut result is three bytes longer than maxBytes
  // because of the ellipsis.
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(s.substr(0, maxBytes));
  out.append(kEllipsis);
  return out;
}

}  // namespace lorwick::support
