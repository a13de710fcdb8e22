/*
 * Checks the UTF-8 and Unicode helpers: decoding and encoding, repair, character classes,
 * lower-casing, trimming, splitting, quoting and cutting. Most tests walk a table of inputs and
 * wanted results, with non-ASCII text mainly written as byte escapes. Two tests sweep all code
 * points instead, one through appendRune and decodeRune, the other against the C library. Many
 * traces label their case with quote, which keeps invalid bytes readable; quote itself is checked
 * in the TextQuote test, so look there first when labels seem odd.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <string>
#include <vector>

namespace lorwick::support {
namespace {

// size is the number of bytes consumed, 0 for empty input. It is also what tells an error from a
// real U+FFFD, since both give the same rune: an error has size 1, the real character size 3.
struct DecodeCase {
  std::string in;
  char32_t rune;
  int size;
};

TEST(TextDecode, RunesAndInvalidSequences) {
  // An invalid sequence consumes one byte however long it looks, so after E2 82 the 82 is left to
  // be decoded as an error of its own. For a valid one, E2 82 AC gives the bits 2, 02 and 2C, and
  // 0x2000 + 0x80 + 0x2C is 0x20AC.
  const std::vector<DecodeCase> cases = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9D\x84\x9E", 0x1D11E, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is three bytes, not an error
      {"\x80", kReplacementChar, 1},
      {"\xC0\xAF", kReplacementChar, 1},          // overlong "/"
      {"\xE0\x80\x80", kReplacementChar, 1},      // overlong NUL
      {"\xF0\x80\x80\x80", kReplacementChar, 1},  // overlong NUL
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},  // cut short
      {"\xE2\x82z", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    const DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(TextDecode, EveryScalarValueRoundTrips) {
  std::string buf;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates have no UTF-8 form; appendRune writes U+FFFD for them, so they cannot come back
    // unchanged.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    buf.clear();
    appendRune(buf, r);
    const DecodedRune d = decodeRune(buf);
    // A fatal check, so that a broken codec stops at the first value instead of reporting up to a
    // million.
    ASSERT_EQ(d.rune, r) << std::hex << static_cast<unsigned>(r);
    ASSERT_EQ(static_cast<std::size_t>(d.size), buf.size());
  }
}

TEST(TextDecode, AppendRuneReplacesInvalidValues) {
  for (char32_t r :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    appendRune(out, r);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned>(r);
  }
}

// runes counts each invalid byte as one, so it is also the rune count of the repaired text.
struct Utf8Case {
  std::string in;
  bool valid;
  std::string repaired;
  std::size_t runes;
};

TEST(TextUtf8, ValidityRepairAndCount) {
  const std::vector<Utf8Case> cases = {
      {"", true, "", 0},
      {"plain", true, "plain", 5},
      {"h\xC3\xA9llo \xE6\x97\xA5", true, "h\xC3\xA9llo \xE6\x97\xA5", 7},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b",
       3},
      // Each stray byte is replaced and counted on its own.
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"ok\xC3", false, "ok\xEF\xBF\xBD", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(validUtf8(c.in), c.valid);
    EXPECT_EQ(toValidUtf8(c.in), c.repaired);
    EXPECT_EQ(runeCount(c.in), c.runes);
  }
}

TEST(TextUtf8, PrefixRunes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // n counts runes, not bytes: two runes of "héllo" are three bytes. An invalid byte counts as one
  // rune and is returned as it stands, not repaired, and an n beyond the end gives the whole text.
  const std::vector<Case> cases = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xFF"
       "ab",
       1, "\xFF"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in) + " n=" + std::to_string(c.n));
    EXPECT_EQ(prefixRunes(c.in, c.n), c.want);
  }
}

TEST(TextClasses, IsSpace) {
  const std::vector<char32_t> spaces = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',
                                        0x85,   0xA0,   0x1680, 0x2000, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  // Near misses: 0x200B comes right after the run of spaces ending at 0x200A, and 0x1C and 0x1F
  // are control separators. 0x110000 is past the last code point and must still get an answer.
  const std::vector<char32_t> others = {'a',    0x00,   0x1C,   0x1F,   0x7F,    0x180E,
                                        0x200B, 0x2060, 0xFEFF, 0xFFFD, 0x110000};
  for (char32_t r : spaces) EXPECT_TRUE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
  for (char32_t r : others) EXPECT_FALSE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(TextClasses, IsPrint) {
  const std::vector<char32_t> printable = {' ',    'a',    '~',     0xA1,    0x301,  0x4E00,
                                           0xFFFD, 0x20AC, 0x1F600, 0x1D11E, 0x20000};
  // Of the space characters in these two lists only U+0020 counts as printable; U+00A0 and U+3000
  // do not. Also refused are unassigned (0x378), private-use (0xE000), surrogate and format
  // characters such as the soft hyphen 0xAD.
  const std::vector<char32_t> others = {'\t',   0x00,    0x7F,     0x85,    0xA0,
                                        0xAD,   0x378,   0x2028,   0x3000,  0xD800,
                                        0xE000, 0xE0001, 0x10FFFF, 0x110000};
  for (char32_t r : printable) EXPECT_TRUE(isPrint(r)) << std::hex << static_cast<unsigned>(r);
  for (char32_t r : others) EXPECT_FALSE(isPrint(r)) << std::hex << static_cast<unsigned>(r);
}

TEST(TextCase, ToLowerRune) {
  struct Case {
    char32_t in, want;
  };
  // Each rune maps to exactly one rune, so 0x130 becomes a plain i with no combining dot after it.
  // Values without a lower-case form, even ones that are no code point, come back unchanged. 0xD7
  // lies inside a range whose letters move up by 0x20 and has to be left out of it.
  const std::vector<Case> cases = {
      {'A', 'a'},     {'z', 'z'},         {'@', '@'},
      {0xC0, 0xE0},   {0xD7, 0xD7},       {0xDE, 0xFE},     // × sits between two letters
      {0x100, 0x101}, {0x101, 0x101},     {0x12E, 0x12F},   // alternating pairs
      {0x130, 'i'},   {0x131, 0x131},     {0x1C5, 0x1C6},   // dotted I; title-case DŽ
      {0x3A3, 0x3C3}, {0x212A, 'k'},      {0x2126, 0x3C9},  // Sigma; Kelvin; Ohm
      {0x1E9E, 0xDF}, {0x10400, 0x10428}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerRune(c.in), c.want) << std::hex << static_cast<unsigned>(c.in);
  }
}

// The C library's towlower is an independent implementation of the same
// simple mapping (and, on this platform, of the same Unicode version): the
// two must agree on every code point.
TEST(TextCase, ToLowerRuneAgreesWithCLibrary) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  // The name is copied because a later setlocale call may overwrite the storage this pointer
  // refers to.
  const std::string saved = old != nullptr ? old : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  int mismatches = 0;
  int mapped = 0;
  // Stops after ten mismatches, which keeps the output short if whole ranges are wrong.
  for (char32_t r = 0; r <= 0x10FFFF && mismatches < 10; ++r) {
    const auto lib = static_cast<char32_t>(std::towlower(static_cast<wint_t>(r)));
    if (lib != r) ++mapped;
    if (toLowerRune(r) != lib) {
      ++mismatches;
      ADD_FAILURE() << std::hex << static_cast<unsigned>(r) << " -> ours "
                    << static_cast<unsigned>(toLowerRune(r)) << ", C library "
                    << static_cast<unsigned>(lib);
    }
  }
  // The locale belongs to the whole process, so it is put back for later tests. ADD_FAILURE does
  // not leave the function, so mismatches do not skip this.
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_GT(mapped, 1000);  // the locale really knows Unicode case
}

TEST(TextCase, ToLower) {
  struct Case {
    std::string in, want;
  };
  // The mapping goes rune by rune without looking at neighbours, and the byte length may change:
  // C4 B0 shrinks to a single i, while each invalid byte grows into the three bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"\xC4\xB0stanbul", "istanbul"},                           // one rune each way
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // no final sigma
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(toLower(c.in), c.want);
  }
}

TEST(TextTrim, TrimSpaceAndIsBlank) {
  struct Case {
    std::string in, want;
  };
  // Trimming the end means finding a rune from its last byte, which is why multi-byte spaces,
  // cut-short sequences and stray continuation bytes stand there. Invalid bytes are kept
  // unchanged.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},      // U+3000 ... U+00A0
      {"\xC2\x85x\xE2\x80\xA9", "x"},      // U+0085 ... U+2029
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space stays
      {"x\x1C", "x\x1C"},                  // separators are not white space
      {" \xFF ", "\xFF"},                  // invalid bytes stop the trim
      {" x\xE3\x80", "x\xE3\x80"},         // a cut-short U+3000 is not space
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"key\xE2\x80\x80\xE2\x80\x8A", "key"},  // U+2000, U+200A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
    // The two functions must agree: a text is blank exactly when trimming leaves nothing, and that
    // includes the empty text.
    EXPECT_EQ(isBlank(c.in), c.want.empty());
  }
}

TEST(TextSplit, ListsAsSettingsGiveThem) {
  struct Case {
    std::string in;
    char sep;
    std::vector<std::string> want;
  };
  // Entries are trimmed and those left empty are dropped, so a text of separators and spaces gives
  // an empty list. White space inside an entry stays.
  const std::vector<Case> cases = {
      {"", ',', {}},
      {" , ,, ", ',', {}},
      {"a", ',', {"a"}},
      {" a.example , b.example:8443,, ", ',', {"a.example", "b.example:8443"}},
      {"x\u3000,\u3000y", ',', {"x", "y"}},  // Unicode white space is trimmed too
      {"a b;c", ';', {"a b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitList(c.in, c.sep), c.want);
  }
}

TEST(TextQuote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xFF", R"("\xff")"},
      {"\xC3", R"("\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"tab\there \"x\"", R"("tab\there \"x\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
    // Starting from a text that is not empty shows that appendQuoted adds at the end and keeps
    // what was there.
    std::string appended = "<";
    appendQuoted(appended, c.in);
    EXPECT_EQ(appended, "<" + c.want);
  }
}

TEST(TextCut, CutBytes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // max limits the bytes kept, and the three-byte ellipsis comes on top: "abcd" cut to 3 is six
  // bytes long. A text of exactly max bytes is returned without a mark.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\xE2\x80\xA6"},
      {"a", 0, "\xE2\x80\xA6"},
      {"h\xC3\xA9llo", 2, "h\xC3\xE2\x80\xA6"},  // the cut may split a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in) + " max=" + std::to_string(c.max));
    EXPECT_EQ(cutBytes(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace lorwick::support
