// Writing JSON: compact text in two escape modes (see json.h).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Writes the escape of an ASCII byte that cannot go out as it is at `o`
// (two bytes, or six for "\u00XX"); returns the end.
char* putAsciiEscape(char* o, unsigned char c) {
  char letter = 0;
  switch (c) {
    case '"':
      letter = '"';
      break;
    case '\\':
      letter = '\\';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    default:
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return o + 6;
  }
  o[0] = '\\';
  o[1] = letter;
  return o + 2;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  char buf[6];
  out.append(buf, static_cast<std::size_t>(putAsciiEscape(buf, c) - buf));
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

namespace {

// The longest text written through a buffer on the stack (each byte becomes at
// most six).
constexpr std::size_t kStackText = 2048;

// The six-byte escape a decoded character goes out as, or null when it goes
// out as it is: a byte that is not valid UTF-8, U+2028 and U+2029.
const char* runeEscape(const detail::Rune& r) {
  if (r.rune == 0xFFFD && r.size == 1) return "\\ufffd";
  if (r.rune == 0x2028) return "\\u2028";
  if (r.rune == 0x2029) return "\\u2029";
  return nullptr;
}

// A byte that starts a two-byte character followed by its one continuation
// byte: always valid, and never U+2028 or U+2029.
bool twoByteChar(const char* p, std::size_t left) {
  const auto c = static_cast<unsigned char>(p[0]);
  return c >= 0xC2 && c <= 0xDF && left >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80;
}

// writeString() for a short text: written into `buf` (room for six bytes a
// byte and the quotes) with no check of room on the way. Returns the end.
char* writeShort(char* o, const char* p, std::size_t n, bool html) {
  *o++ = '"';
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a signed "less than 0x20" finds the control
    // bytes and every byte from 0x80 up at once.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      if (html) {
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
      }
      // All sixteen go out; only those before the first special one count.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
      if (mask != 0) {
        const auto skip = static_cast<std::size_t>(std::countr_zero(mask));
        o += skip;
        i += skip;
        break;
      }
      o += 16;
      i += 16;
    }
    // Past the vector loop: a special byte at `i`, or fewer than sixteen
    // bytes left, which go a byte at a time.
    if (i + 16 > n) {
#endif
      while (i + 8 <= n) {
        const std::uint64_t bad = specialBytes(detail::load8(p + i), html);
        if (bad != 0) {
          const std::size_t skip = static_cast<std::size_t>(std::countr_zero(bad)) / 8;
          std::memcpy(o, p + i, skip);
          o += skip;
          i += skip;
          break;
        }
        std::memcpy(o, p + i, 8);
        o += 8;
        i += 8;
      }
#if defined(__SSE2__)
    }
#endif
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (!needsEscape(c, html)) {
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      o = putAsciiEscape(o, c);
      ++i;
      continue;
    }
    if (twoByteChar(p + i, n - i)) {
      o[0] = p[i];
      o[1] = p[i + 1];
      o += 2;
      i += 2;
      continue;
    }
    const detail::Rune r = decodeUtf8(reinterpret_cast<const unsigned char*>(p + i), n - i);
    const char* escape = runeEscape(r);
    if (escape != nullptr) {
      std::memcpy(o, escape, 6);
      o += 6;
    } else {
      std::memcpy(o, p + i, static_cast<std::size_t>(r.size));
      o += r.size;
    }
    i += static_cast<std::size_t>(r.size);
  }
  *o++ = '"';
  return o;
}

}  // namespace

void writeString(std::string& out, std::string_view s, Escape mode) {
  const bool html = mode == Escape::kHtmlSafe;
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n <= kStackText) {
    char buf[kStackText * 6 + 2];
    const char* end = writeShort(buf, p, n, html);
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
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
    const char* escape = runeEscape(r);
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
