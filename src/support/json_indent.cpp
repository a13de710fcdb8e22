// Checking JSON text (the grammar check, and the end of one value in a text)
// and re-indenting it, through the reader (json_reader.h): no Value is built,
// and tokens are copied as written.
#include <string>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/json_scan.h"

namespace lorwick::support::json {

bool valid(std::string_view text) {
  Reader r(text, kMaxDepth);
  return r.skip() && r.finish();
}

namespace detail {

std::optional<std::size_t> skipValue(std::string_view text, std::size_t pos, int maxDepth) {
  if (pos > text.size()) return std::nullopt;
  Reader r(text.substr(pos), maxDepth);
  if (!r.skip()) return std::nullopt;
  return pos + r.offset();
}

}  // namespace detail

std::optional<std::string> indent(std::string_view text) {
  // Indentation grows with the square of the nesting depth, so a few
  // kilobytes of deeply nested input could ask for gigabytes: the text and
  // the line breaks and indentation added to it may come to at most
  // kMaxIndentedBytes, and text that would take more is left as it is.
  Reader r(text, kMaxDepth);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t added = 0;
  auto newline = [&] {
    const auto depth = static_cast<std::size_t>(r.depth());
    added += 1 + 2 * depth;
    out.push_back('\n');
    out.append(2 * depth, ' ');
    return text.size() + added <= kMaxIndentedBytes;
  };
  std::string_view token;
  bool atValue = true;
  for (;;) {
    if (atValue) {
      const Reader::Kind kind = r.peek();
      switch (kind) {
        case Reader::Kind::kNone:
          return std::nullopt;
        case Reader::Kind::kNull:
        case Reader::Kind::kBool: {
          const std::size_t from = r.offset();
          bool b = false;
          if (!(kind == Reader::Kind::kNull ? r.readNull() : r.readBool(b))) return std::nullopt;
          out.append(text.substr(from, r.offset() - from));
          break;
        }
        case Reader::Kind::kNumber:
          if (!r.readNumber(token)) return std::nullopt;
          out.append(token);
          break;
        case Reader::Kind::kString:
          if (!r.readRawString(token)) return std::nullopt;
          out.append(token);
          break;
        case Reader::Kind::kArray:
          if (!r.beginArray()) return std::nullopt;
          out.push_back('[');
          if (r.nextElement()) {
            if (!newline()) return std::nullopt;
            continue;
          }
          if (r.failed()) return std::nullopt;
          out.push_back(']');  // empty containers stay compact
          break;
        case Reader::Kind::kObject:
          if (!r.beginObject()) return std::nullopt;
          out.push_back('{');
          if (r.nextRawKey(token)) {
            if (!newline()) return std::nullopt;
            out.append(token);
            out.append(": ");
            continue;
          }
          if (r.failed()) return std::nullopt;
          out.push_back('}');
          break;
      }
    }
    // A value is complete: a comma and the next one, or the containers it
    // closes.
    atValue = false;
    while (r.depth() > 0) {
      const bool object = r.inObject();
      atValue = object ? r.nextRawKey(token) : r.nextElement();
      if (atValue) {
        out.push_back(',');
        if (!newline()) return std::nullopt;
        if (object) {
          out.append(token);
          out.append(": ");
        }
        break;
      }
      if (r.failed() || !newline()) return std::nullopt;
      out.push_back(object ? '}' : ']');
    }
    if (!atValue) break;
  }
  // White space after the value is kept as it is.
  const std::size_t end = r.offset();
  if (!r.finish()) return std::nullopt;
  out.append(text.substr(end));
  return out;
}

}  // namespace lorwick::support::json
