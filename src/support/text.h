// Text helpers shared by every module: UTF-8 decoding, Unicode white space,
// printability and lower case (tables generated from the Unicode database by
// scripts/gen_unicode_tables.py), Go-style %q quoting, and byte cuts that end
// in an ellipsis.
//
// Thread safety: pure functions over read-only tables.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorwick::support {

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // U+FFFD for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid sequence, 0 at the end
};
// Decodes the first UTF-8 sequence of `s`. Overlong forms, surrogates and
// values above U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);
bool validUtf8(std::string_view s);
// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view s);
// Number of code points; an invalid byte counts as one.
std::size_t runeCount(std::string_view s);
// The first n code points (an invalid byte counts as one).
std::string_view prefixRunes(std::string_view s, std::size_t n);

// Unicode White_Space (as Go's unicode.IsSpace: ASCII \t \n \v \f \r and
// space, U+0085, U+00A0, and the Zs category and U+2028/U+2029).
bool isSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);
char32_t toLowerRune(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);
// The entries of a `sep`-separated list, each trimmed as trimSpace does;
// empty ones are dropped.
std::vector<std::string> splitList(std::string_view s, char sep = ',');
// Unicode simple lower case of every rune (one code point to one, so "İ"
// becomes "i" and no final-sigma rule applies); each byte that is not valid
// UTF-8 becomes U+FFFD.
std::string toLower(std::string_view s);

// Go's %q: double quotes; \a \b \f \n \r \t \v \\ \"; \xNN for bytes that are
// not valid UTF-8 and for other ASCII controls; \uNNNN / \UNNNNNNNN for runes
// that are not printable; printable runes unchanged.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// `s` when it is at most `maxBytes` long, else its first `maxBytes` bytes and
// "…". The cut may split a multi-byte character.
std::string cutBytes(std::string_view s, std::size_t maxBytes);

// Appends `n` in decimal, as "%d" prints it.
inline void appendInt(std::string& out, std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace lorwick::support
