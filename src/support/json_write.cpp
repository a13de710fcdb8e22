// Writing JSON: compact text in two escape modes (see json.h).
#include <bit>
#include <cstdint>
#include <string>

#include "support/json.h"
#include "support/json_scan.h"

namespace lorwick::support::json {
namespace {

using detail::decodeUtf8;

constexpr char kHex[] = "0123456789abcdef";

static_assert(std::endian::native == std::endian::little, "specialBytes reads bytes in order");

// Eight bytes as loaded by detail::load8 (little-endian: the first byte is
// the lowest): a mask whose lowest set bit lies in the first byte that cannot
// go out as it is, or that starts a multi-byte character; 0 when all eight
// can. (Bits above the first such byte may be set for bytes that are fine.)
std::uint64_t specialBytes(std::uint64_t x, bool html) {
  using detail::hasByteBelow;
  using detail::hasZeroByte;
  using detail::repeatByte;
  std::uint64_t bad = hasByteBelow(x, 0x20) | (x & repeatByte(0x80)) |
                      hasZeroByte(x ^ repeatByte('"')) | hasZeroByte(x ^ repeatByte('\\'));
  if (html) {
    bad |= hasZeroByte(x ^ repeatByte('<')) | hasZeroByte(x ^ repeatByte('>')) |
           hasZeroByte(x ^ repeatByte('&'));
  }
  return bad;
}

// Appends the escape of an ASCII byte that cannot go out as it is.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      return;
  }
}

bool needsEscape(unsigned char c, bool html) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  return html && (c == '<' || c == '>' || c == '&');
}

void writeValue(std::string& out, const Value& v, Escape mode);

void writeArray(std::string& out, const Array& a, Escape mode) {
  out.push_back('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    writeValue(out, e, mode);
  }
  out.push_back(']');
}

void writeObject(std::string& out, const Object& o, Escape mode) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out.push_back(',');
    first = false;
    writeString(out, key, mode);
    out.push_back(':');
    writeValue(out, value, mode);
  }
  out.push_back('}');
}

void writeValue(std::string& out, const Value& v, Escape mode) {
  if (v.isRaw()) {
    // Only writers look inside: the text goes out exactly as it was built.
    out += v.asRaw().text;
    return;
  }
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return;
    case Type::kBool:
      out += v.asBool() ? "true" : "false";
      return;
    case Type::kNumber:
      // A number built from an empty token would make the output unreadable.
      out +=
          v.asNumber().text.empty() ? std::string_view("0") : std::string_view(v.asNumber().text);
      return;
    case Type::kString:
      writeString(out, v.asString(), mode);
      return;
    case Type::kArray:
      writeArray(out, v.asArray(), mode);
      return;
    case Type::kObject:
      writeObject(out, v.asObject(), mode);
      return;
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s, Escape mode) {
  const bool html = mode == Escape::kHtmlSafe;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t start = 0;
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  while (i < n) {
    // Eight plain bytes at a time; a mixed group jumps straight to its first
    // byte that needs a look.
    while (i + 8 <= n) {
      const std::uint64_t bad = specialBytes(detail::load8(p + i), html);
      if (bad != 0) {
        i += static_cast<std::size_t>(std::countr_zero(bad)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (needsEscape(c, html)) {
        out.append(p + start, i - start);
        appendAsciiEscape(out, c);
        start = i + 1;
      }
      ++i;
      continue;
    }
    const detail::Rune r = decodeUtf8(reinterpret_cast<const unsigned char*>(p + i), n - i);
    const char* escape = nullptr;
    if (r.rune == 0xFFFD && r.size == 1) {
      escape = "\\ufffd";
    } else if (r.rune == 0x2028) {
      escape = "\\u2028";
    } else if (r.rune == 0x2029) {
      escape = "\\u2029";
    }
    if (escape != nullptr) {
      out.append(p + start, i - start);
      out += escape;
      start = i + static_cast<std::size_t>(r.size);
    }
    i += static_cast<std::size_t>(r.size);
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

void writeTo(std::string& out, const Value& v, Escape mode) {
  writeValue(out, v, mode);
}

std::string write(const Value& v, Escape mode) {
  std::string out;
  writeValue(out, v, mode);
  return out;
}

}  // namespace lorwick::support::json
