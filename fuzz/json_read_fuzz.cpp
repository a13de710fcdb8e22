// The JSON reader and writer.
//
// Oracles:
//  - read, write, read again: the second reading equals the first and writes
//    the same text (in both escape modes);
//  - every text the reader hands out is valid UTF-8, and the reader accepts
//    exactly what the grammar check accepts;
//  - the input's bytes made into one string literal read back as those bytes
//    with every invalid UTF-8 byte replaced by U+FFFD and every lone surrogate
//    escape by U+FFFD, as a small reference decoder here works them out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/json.h"
#include "support/text.h"

namespace {

using namespace lorwick;
namespace json = support::json;

// Visits every string and key without recursion (values may nest 10000
// levels deep).
void checkTexts(const json::Value& root) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::Type::kString:
        FUZZ_CHECK(support::validUtf8(v->asString()), "invalid UTF-8 in a text read");
        break;
      case json::Type::kArray:
        for (const auto& item : v->asArray()) todo.push_back(&item);
        break;
      case json::Type::kObject:
        for (const auto& [key, item] : v->asObject()) {
          FUZZ_CHECK(support::validUtf8(key), "invalid UTF-8 in a key read");
          todo.push_back(&item);
        }
        break;
      default:
        break;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t r = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return std::nullopt;
    r = r * 16 + static_cast<char32_t>(d);
  }
  return r;
}

// The body of a string literal made from arbitrary bytes: quotes and control
// bytes are dropped, and a backslash that does not start a well-formed escape
// is doubled, so the literal is always well formed.
std::string literalBody(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) continue;
    if (c != '\\') {
      out += c;
      continue;
    }
    const char n = i + 1 < in.size() ? in[i + 1] : '\0';
    if (n == 'u' && hex4(in, i + 2)) {
      out.append(in.substr(i, 6));
      i += 5;
    } else if (n != '\0' && std::string_view("\"\\/bfnrt").find(n) != std::string_view::npos) {
      out += c;
      out += n;
      ++i;
    } else {
      out += "\\\\";
    }
  }
  return out;
}

// What reading that literal must give, worked out byte by byte.
std::string referenceDecode(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      // Raw bytes: each invalid UTF-8 byte becomes U+FFFD.
      std::size_t j = i;
      while (j < body.size() && body[j] != '\\') ++j;
      out += support::toValidUtf8(body.substr(i, j - i));
      i = j;
      continue;
    }
    const char n = body[i + 1];
    if (n != 'u') {
      // \b \f \n \r \t stand for controls; \" \\ \/ for the character itself.
      constexpr std::string_view kFrom = "bfnrt";
      constexpr std::string_view kTo = "\b\f\n\r\t";
      const std::size_t at = kFrom.find(n);
      out += at == std::string_view::npos ? n : kTo[at];
      i += 2;
      continue;
    }
    char32_t r = *hex4(body, i + 2);
    i += 6;
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u') {
      if (auto low = hex4(body, i + 2); low && *low >= 0xDC00 && *low < 0xE000) {
        support::appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
        continue;
      }
    }
    if (r >= 0xD800 && r < 0xE000) r = support::kReplacementChar;  // a lone surrogate
    support::appendRune(out, r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);

  auto first = json::parse(input);
  FUZZ_CHECK(first.has_value() == json::valid(input),
             std::string("reader and grammar check disagree; reader says: ") +
                 (first ? "ok" : first.error().message()));
  if (first) {
    checkTexts(*first);
    for (json::Escape mode : {json::Escape::kPlain, json::Escape::kHtmlSafe}) {
      const std::string written = json::write(*first, mode);
      auto second = json::parse(written);
      FUZZ_CHECK(second.has_value(), "written text does not read back: " +
                                         (second ? std::string() : second.error().message()) +
                                         "\n" + written);
      FUZZ_CHECK(*second == *first, "read-write-read changed the value: " + written);
      FUZZ_CHECK(json::write(*second, mode) == written, "writing again changed the text");
    }
  }

  const std::string body = literalBody(input);
  const std::string literal = "\"" + body + "\"";
  auto text = json::parse(literal);
  FUZZ_CHECK(text.has_value() && text->isString(),
             "a well-formed string literal was refused: " + literal);
  const std::string want = referenceDecode(body);
  FUZZ_CHECK(text->asString() == want, "literal " + literal + " read as " +
                                           support::quote(text->asString()) + ", want " +
                                           support::quote(want));
  return 0;
}
