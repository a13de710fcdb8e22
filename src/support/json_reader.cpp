// The reader's grammar: literals, numbers, strings (decoded by blocks, or the
// careful way that repairs bad UTF-8 and words faults), skipping, and the
// fault texts.
#include "support/json_reader.h"

#include <fmt/format.h>

#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_scan.h"

namespace lorwick::support::json {
namespace {

using detail::decodeUtf8;
using detail::findStringEnd;
using detail::validUtf8;

// A byte as the fault texts show it: 'x' for printable ASCII, a C escape for
// the usual control characters, '\xNN' for anything else.
std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at p, or -1.
int hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hexDigit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The rune of the \u escape whose four (well-formed) hex digits start at `p`,
// taking the low half of a surrogate pair right after it; a lone surrogate
// reads as U+FFFD. `p` moves past what was read.
char32_t unicodeEscape(const char*& p, const char* end) {
  const int u = hex4(p);
  p += 4;
  if (u >= 0xD800 && u <= 0xDBFF) {
    // A high surrogate counts only with a low one right after it.
    int lo = -1;
    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') lo = hex4(p + 2);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      p += 6;
      return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
             (static_cast<char32_t>(lo) - 0xDC00);
    }
    return 0xFFFD;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return 0xFFFD;
  return static_cast<char32_t>(u);
}

// UTF-8 of a code point (at most U+10FFFF, no surrogate) at `o`.
char* encodeRune(char* o, char32_t r) {
  if (r < 0x80) {
    *o++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *o++ = static_cast<char>(0xC0 | (r >> 6));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (r >> 12));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (r >> 18));
    *o++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

// Decodes the well-formed escape at `q` (a backslash, with at least the
// bytes it needs before `bound`) to `o`; advances both. False for an escape
// the grammar does not have or whose hex digits are malformed. The decoded
// form is never longer than the escape.
bool escape(const char*& q, const char* bound, char*& o) {
  const char e = q[1];
  switch (e) {
    case '"':
    case '\\':
    case '/':
      *o++ = e;
      break;
    case 'b':
      *o++ = '\b';
      break;
    case 'f':
      *o++ = '\f';
      break;
    case 'n':
      *o++ = '\n';
      break;
    case 'r':
      *o++ = '\r';
      break;
    case 't':
      *o++ = '\t';
      break;
    case 'u': {
      if (bound - q < 6 || hex4(q + 2) < 0) return false;
      q += 2;
      o = encodeRune(o, unicodeEscape(q, bound));
      return true;
    }
    default:
      return false;
  }
  q += 2;
  return true;
}

// Decodes string body bytes from `q` up to `limit` to `o`, advancing both; an
// escape that starts before `limit` is decoded whole (reading at most up to
// `bound`), so `q` may end a little past `limit`. `o` has room for as many
// bytes as the body has: the output never runs ahead of the input. False at a
// control byte or a malformed escape. UTF-8 is the caller's to check.
bool decodeBody(const char*& q, const char* limit, const char* bound, char*& o) {
#if defined(__SSE2__)
  // Sixteen bytes are copied at a time and the copy is kept up to the first
  // backslash or control byte.
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (limit - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (m == 0) {
      q += 16;
      o += 16;
      continue;
    }
    const int at = __builtin_ctz(m);
    q += at;
    o += at;
    if (*q != '\\' || !escape(q, bound, o)) return false;
  }
#endif
  while (q < limit) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '\\') {
      if (!escape(q, bound, o)) return false;
      continue;
    }
    if (c < 0x20) return false;
    *o++ = static_cast<char>(c);
    ++q;
  }
  return true;
}

// True when the body [q, close) of a string holds no control byte and only
// well-formed escapes.
bool checkBody(const char* q, const char* close) {
  char scratch[8];
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (close - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (m == 0) {
      q += 16;
      continue;
    }
    q += __builtin_ctz(m);
    char* o = scratch;
    if (*q != '\\' || !escape(q, close, o)) return false;
  }
#endif
  while (q < close) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '\\') {
      char* o = scratch;
      if (!escape(q, close, o)) return false;
      continue;
    }
    if (c < 0x20) return false;
    ++q;
  }
  return true;
}

// Appends [from, to) with every byte that is not part of valid UTF-8 made
// U+FFFD. Valid stretches are found a block at a time and copied whole; only
// a block with a bad byte is decoded rune by rune.
void appendRepaired(std::string& out, const char* from, const char* to) {
  const auto len = static_cast<std::size_t>(to - from);
  if (validUtf8(from, len)) {
    out.append(from, len);
    return;
  }
  constexpr std::size_t kBlock = 4096;
  const auto* p = reinterpret_cast<const unsigned char*>(from);
  std::size_t k = 0;
  while (k < len) {
    std::size_t e = std::min(len, k + kBlock);
    if (e < len) {
      // Do not cut a sequence in two: back up to the start of the last one.
      std::size_t back = e;
      while (back > k && e - back < 3 && (p[back] & 0xC0) == 0x80) --back;
      if (back > k) e = back;
    }
    if (validUtf8(from + k, e - k)) {
      out.append(from + k, e - k);
      k = e;
      continue;
    }
    while (k < e) {
      const detail::Rune r = decodeUtf8(p + k, len - k);
      if (r.rune == 0xFFFD && r.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(from + k, static_cast<std::size_t>(r.size));
      }
      k += static_cast<std::size_t>(r.size);
    }
  }
}

// Long strings are found, checked and decoded this many bytes at a time:
// small enough that the bytes are still in the cache for the second look,
// large enough that the steps between windows cost nothing.
constexpr std::size_t kWindow = 16 * 1024;

// The first quote, backslash or control byte in [p, end), or end.
const char* findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (m != 0) return p + __builtin_ctz(m);
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

}  // namespace

NumberScan scanNumber(const char* p, const char* end) {
  const char* const start = p;
  auto at = [&](NumberScan::Fault f) {
    return NumberScan{static_cast<std::size_t>(p - start), p == end ? NumberScan::Fault::kEnd : f};
  };
  if (p < end && *p == '-') ++p;
  if (p == end || !isDigit(*p)) return at(NumberScan::Fault::kSign);
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return at(NumberScan::Fault::kFraction);
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return at(NumberScan::Fault::kExponent);
    while (p < end && isDigit(*p)) ++p;
  }
  return NumberScan{static_cast<std::size_t>(p - start), NumberScan::Fault::kNone};
}

bool isNumberToken(std::string_view text) {
  const NumberScan s = scanNumber(text.data(), text.data() + text.size());
  return s.fault == NumberScan::Fault::kNone && s.length == text.size();
}

Reader::Reader(std::string_view text, int maxDepth)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

bool Reader::fault(std::string text) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(text);
  }
  return false;
}

bool Reader::unexpectedEnd() {
  return fault("unexpected end of JSON input");
}

bool Reader::invalid(char c, std::string_view context) {
  return fault(
      fmt::format("invalid character {} {}", quoteByte(static_cast<unsigned char>(c)), context));
}

bool Reader::literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (p_ + k == end_) return unexpectedEnd();
    if (p_[k] != word[k]) {
      p_ += k;
      return invalid(*p_, fmt::format("in literal {} (expecting {})", word,
                                      quoteByte(static_cast<unsigned char>(word[k]))));
    }
  }
  p_ += word.size();
  return true;
}

bool Reader::readNull() {
  if (failed_) return false;
  return literal("null");
}

bool Reader::readBool(bool& out) {
  if (failed_) return false;
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool Reader::readNumber(std::string_view& token) {
  if (failed_) return false;
  const NumberScan s = scanNumber(p_, end_);
  const char* const stop = p_ + s.length;
  switch (s.fault) {
    case NumberScan::Fault::kNone:
      token = std::string_view(p_, s.length);
      p_ = stop;
      return true;
    case NumberScan::Fault::kEnd:
      p_ = stop;
      return unexpectedEnd();
    case NumberScan::Fault::kSign:
      p_ = stop;
      return invalid(*stop, "in numeric literal");
    case NumberScan::Fault::kFraction:
      p_ = stop;
      return invalid(*stop, "after decimal point in numeric literal");
    case NumberScan::Fault::kExponent:
      p_ = stop;
      return invalid(*stop, "in exponent of numeric literal");
  }
  return false;
}

bool Reader::stringBody(std::string& out) {
  if (failed_) return false;
  const char* const begin = p_ + 1;
  // Read a window at a time: find the end within the window, check its UTF-8
  // and decode it while it is still in the cache. A fault, or a byte that is
  // not UTF-8, anywhere sends the string the careful way.
  bool escaped = false;
  const char* const first =
      static_cast<std::size_t>(end_ - begin) > kWindow ? begin + kWindow : end_;
  const char* close = findStringEnd(begin, first, escaped);
  bool ok = false;
  if (close == end_) {
    // No end: the careful way says what is wrong.
  } else if (close < first) {
    // The end is near: room for exactly the raw body, which no decoded form
    // exceeds.
    if (validUtf8(begin, static_cast<std::size_t>(close - begin))) {
      out.resize_and_overwrite(static_cast<std::size_t>(close - begin),
                               [&](char* o0, std::size_t) -> std::size_t {
                                 char* o = o0;
                                 const char* q = begin;
                                 ok = decodeBody(q, close, close, o);
                                 return ok ? static_cast<std::size_t>(o - o0) : 0;
                               });
    }
  } else {
    // A long string, most likely most of what is left of the text (one big
    // text in a message): room for all of the rest, so that it is read once
    // and never copied; room left over is given back below.
    out.resize_and_overwrite(static_cast<std::size_t>(end_ - begin),
                             [&](char* o0, std::size_t) -> std::size_t {
                               char* o = o0;
                               ok = longBody(begin, o, close);
                               return ok ? static_cast<std::size_t>(o - o0) : 0;
                             });
    if (ok && out.capacity() - out.size() > out.size() / 8 + kWindow) out.shrink_to_fit();
  }
  if (!ok) {
    out.clear();
    return carefulString(&out);
  }
  p_ = close + 1;
  return true;
}

bool Reader::longBody(const char* begin, char*& o, const char*& closing) const {
  const char* q = begin;        // the next byte to decode
  const char* checked = begin;  // UTF-8 is checked up to here
  const char* from = begin;     // the end is looked for from here
  bool escaped = false;
  for (;;) {
    const char* const stop =
        static_cast<std::size_t>(end_ - from) > kWindow ? from + kWindow : end_;
    const char* const close = findStringEnd(from, stop, escaped);
    if (close == end_) return false;
    const bool last = close < stop;
    // A window is checked up to the start of its last sequence, so that no
    // sequence is checked in two halves.
    const char* cut = close;
    while (!last && cut > checked && close - cut < 3 &&
           (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) {
      --cut;
    }
    if (!validUtf8(checked, static_cast<std::size_t>(cut - checked))) return false;
    checked = cut;
    // An escape that starts in this window may end in the next one; `q` then
    // starts there past it.
    if (!decodeBody(q, close, end_, o)) return false;
    if (last) {
      closing = close;
      return true;
    }
    from = stop;
  }
}

bool Reader::carefulString(std::string* out) {
  // Byte by byte in text order, so that the first fault is the one worded;
  // runs without anything special are copied whole (repaired where they are
  // not UTF-8).
  const char* q = p_ + 1;
  for (;;) {
    const char* const s = findSpecial(q, end_);
    if (out != nullptr) appendRepaired(*out, q, s);
    if (s == end_) return unexpectedEnd();
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      p_ = s + 1;
      return true;
    }
    if (c < 0x20) {
      p_ = s;
      return invalid(*s, "in string literal");
    }
    // An escape.
    if (s + 1 == end_) return unexpectedEnd();
    const char e = s[1];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        const char* const d = s + 2 + k;
        if (d == end_) return unexpectedEnd();
        if (hexDigit(*d) < 0) {
          p_ = d;
          return invalid(*d, "in \\u hexadecimal character escape");
        }
      }
    }
    char decoded[8];
    char* o = decoded;
    q = s;
    if (!escape(q, end_, o)) {
      p_ = s + 1;
      return invalid(e, "in string escape code");
    }
    if (out != nullptr) out->append(decoded, static_cast<std::size_t>(o - decoded));
  }
}

bool Reader::readRawString(std::string_view& raw) {
  if (failed_) return false;
  const char* const start = p_;
  bool escaped = false;
  const char* const close = findStringEnd(p_ + 1, end_, escaped);
  if (close == end_ || !checkBody(p_ + 1, close)) {
    // The careful way words the fault.
    if (!carefulString(nullptr)) return false;
  } else {
    p_ = close + 1;
  }
  raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::nextRawKey(std::string_view& raw) {
  return toKey() && readRawString(raw) && afterKey();
}

bool Reader::skip() {
  return skipFrom(open_.size(), true);
}

bool Reader::skipRest() {
  if (open_.empty()) return fault("json: no open container to skip the rest of");
  return skipFrom(open_.size() - 1, false);
}

// Steps over values without building anything until the reader is back at
// `depth` open containers: from a value's start (`atValue`) or from just
// after one. No recursion, however deep the values nest.
bool Reader::skipFrom(std::size_t depth, bool atValue) {
  std::string_view ignored;
  for (;;) {
    if (atValue) {
      switch (peek()) {
        case Kind::kNone:
          return false;
        case Kind::kNull:
          if (!readNull()) return false;
          break;
        case Kind::kBool: {
          bool b = false;
          if (!readBool(b)) return false;
          break;
        }
        case Kind::kNumber:
          if (!readNumber(ignored)) return false;
          break;
        case Kind::kString:
          if (!readRawString(ignored)) return false;
          break;
        case Kind::kArray:
          if (!beginArray()) return false;
          if (nextElement()) continue;
          if (failed_) return false;
          break;
        case Kind::kObject:
          if (!beginObject()) return false;
          if (nextRawKey(ignored)) continue;
          if (failed_) return false;
          break;
      }
    }
    // A value is complete: on to the next one in its container, or out.
    atValue = false;
    while (open_.size() > depth) {
      const bool more = open_.back() == '[' ? nextElement() : nextRawKey(ignored);
      if (more) {
        atValue = true;
        break;
      }
      if (failed_) return false;
    }
    if (!atValue) return true;
  }
}

bool Reader::finish() {
  if (failed_) return false;
  if (!open_.empty()) return fault("json: the value is not complete");
  skipSpace();
  if (p_ != end_) return invalid(*p_, "after top-level value");
  return true;
}

}  // namespace lorwick::support::json
