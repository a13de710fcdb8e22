// The logger's value quoting.
//
// Oracles:
//  - a text the logger quotes reads back, through an unquoting that follows
//    the escapes of Go's strconv.Unquote, to exactly the same bytes;
//  - a text is quoted exactly when it needs to be: when it is empty or holds
//    a space, "=", a double quote, an ASCII control or DEL, invalid UTF-8, or
//    a non-ASCII rune that is white space or does not print; otherwise it is
//    written bare, as it is (a bare text never starts with a double quote, so
//    a reader can tell the two apart);
//  - a whole record carries the message, key and value in those same forms.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/log.h"
#include "support/text.h"

namespace {

using namespace lorwick;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a double-quoted literal; nullopt when malformed.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  const std::size_t end = q.size() - 1;
  auto hex = [&](std::size_t at, int n) -> std::optional<char32_t> {
    if (at + static_cast<std::size_t>(n) > end) return std::nullopt;
    char32_t r = 0;
    for (int k = 0; k < n; ++k) {
      int d = hexValue(q[at + static_cast<std::size_t>(k)]);
      if (d < 0) return std::nullopt;
      r = r * 16 + static_cast<char32_t>(d);
    }
    return r;
  };
  while (i < end) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= end) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        auto b = hex(i, 2);
        if (!b) return std::nullopt;
        out += static_cast<char>(*b);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const int n = e == 'u' ? 4 : 8;
        auto r = hex(i, n);
        if (!r || *r > 0x10FFFF || (*r >= 0xD800 && *r < 0xE000)) return std::nullopt;
        support::appendRune(out, *r);
        i += static_cast<std::size_t>(n);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // \ooo: three octal digits, one byte.
          int v = e - '0';
          for (int k = 0; k < 2; ++k) {
            if (i >= end || q[i] < '0' || q[i] > '7') return std::nullopt;
            v = v * 8 + (q[i] - '0');
            ++i;
          }
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

bool mustQuote(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const support::DecodedRune d = support::decodeRune(s.substr(i));
    if (d.size <= 1 || support::isSpace(d.rune) || !support::isPrint(d.rune)) return true;
    i += static_cast<std::size_t>(d.size);
  }
  return false;
}

void checkForm(std::string_view s, const std::string& form) {
  const bool quoted = !form.empty() && form.front() == '"';
  FUZZ_CHECK(quoted == mustQuote(s), "quoted or bare against the rule: " + form);
  if (quoted) {
    auto back = unquote(form);
    FUZZ_CHECK(back.has_value(), "a quoted form that does not unquote: " + form);
    FUZZ_CHECK(*back == s, "quoted form " + form + " reads back as other bytes");
    FUZZ_CHECK(form.find('\n') == std::string::npos, "a line break inside a record");
    return;
  }
  FUZZ_CHECK(form == s, "a bare form that is not the text itself: " + form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = fuzz::asText(data, size);
  const std::string form = support::formatLogText(s);
  checkForm(s, form);

  std::string line;
  support::Logger logger(support::Level::kDebug, [&](std::string_view l) { line = l; });
  logger.warn(s, {{s, s}});
  const std::string tail = " msg=" + form + " " + form + "=" + form + "\n";
  FUZZ_CHECK(
      line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
      "a record that does not end in the message and attribute: " + line);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, "a record with more than one line break");
  return 0;
}
