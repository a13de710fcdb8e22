// Reading JSON text into a Value: one pass over well-formed text, and the
// scanner's checked road for anything else (see json.h for the rules).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json.h"
#include "support/json_scan.h"
#include "support/text.h"

namespace lorwick::support::json {
namespace {

using detail::decodeUtf8;
using detail::isJsonSpace;

// The member with a repeated key that comes last wins, at its own position;
// earlier members with that key are dropped.
void dropRepeatedKeys(Object& o) {
  const std::size_t n = o.size();
  if (n < 2) return;
  std::vector<bool> keep;
  if (n <= 16) {
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (o[i].first == o[j].first) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
    keep.assign(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (o[i].first == o[j].first) {
          keep[i] = false;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(n);
    for (std::size_t i = 0; i < n; ++i) last[o[i].first] = i;
    if (last.size() == n) return;
    keep.assign(n, true);
    for (std::size_t i = 0; i < n; ++i) keep[i] = last[o[i].first] == i;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (w != i) o[w] = std::move(o[i]);
    ++w;
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(w), o.end());
}

// Elements and members of the open containers wait on two shared stacks and
// move into a vector of the exact size when their container closes: one
// allocation per container instead of one per growth step. The stacks live as
// long as the thread, so small messages reuse them.
struct BuildStacks {
  // Stacks grown past these sizes are let go after use.
  static constexpr std::size_t kKeepEntries = 4096;

  struct Frame {
    std::size_t start;  // first pending element or member of this container
    std::string key;    // the key whose value is being read (objects)
    bool object;
    std::size_t open;   // its opening bracket in the text
    std::size_t nodes;  // values read before it was opened
  };
  std::vector<Frame> frames;
  std::vector<Value> elements;
  std::vector<Member> members;

  void reset() {
    frames.clear();
    elements.clear();
    members.clear();
    if (frames.capacity() > kKeepEntries) frames = {};
    if (elements.capacity() > kKeepEntries) elements = {};
    if (members.capacity() > kKeepEntries) members = {};
  }
};

// How a Builder treats its text.
enum class BuildMode {
  // Unchecked text, read in one pass: the Builder checks the grammar, the
  // UTF-8 inside strings and the nesting as it goes, and gives up at the first
  // thing it does not like (a fault, invalid UTF-8, nesting too deep). The
  // caller then takes the checked road (see parse()), which decides what the
  // text is and words any error. On text it accepts, this mode builds exactly
  // what the other one would.
  kStrict,
  // Text already checked to be one well-formed value; bytes that are not
  // valid UTF-8 inside strings become U+FFFD.
  kRepair,
};

// A nested array or object that holds more values than this is not built
// but kept as its text (see json.h): building it would cost tens of bytes per
// value, many times the text of a small one. The fuzzing build sets a small
// limit, so that small inputs take that road too.
#ifndef LORWICK_JSON_DEFER_AFTER
#define LORWICK_JSON_DEFER_AFTER 16384
#endif
constexpr std::size_t kDeferAfterValues = LORWICK_JSON_DEFER_AFTER;

// Where the text of a container kept as text lives: a deferred container that
// is being read shares its source with the containers it keeps in turn; text
// the caller owns gets copied.
struct DeferSource {
  std::shared_ptr<const std::string> text;
  std::size_t base = 0;  // where the Builder's text starts in it
};

// Builds a Value from JSON text. Escapes are always decoded with lone
// surrogates as U+FFFD.
class Builder {
 public:
  Builder(std::string_view text, int maxDepth, BuildMode mode, BuildStacks& stacks,
          const DeferSource* source)
      : s_(text.data()),
        n_(text.size()),
        maxDepth_(maxDepth),
        strict_(mode == BuildMode::kStrict),
        stacks_(stacks),
        source_(source) {}
  ~Builder() { stacks_.reset(); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<Value> run() {
    using Frame = BuildStacks::Frame;
    stacks_.reset();
    auto& stack = stacks_.frames;
    auto& elements = stacks_.elements;
    auto& members = stacks_.members;
    Value current;
    skipSpace();
    for (;;) {
      if (i_ >= n_) return broken();
      const char c = s_[i_];
      bool complete = true;
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<std::size_t>(maxDepth_ < 0 ? 0 : maxDepth_)) {
          if (strict_) return broken();
          return fail(fmt::format("json: exceeded maximum nesting depth of {}", maxDepth_));
        }
        const bool object = c == '{';
        const std::size_t open = i_;
        ++i_;
        skipSpace();
        if (i_ < n_ && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          current = object ? Value::object() : Value::array();
        } else {
          stack.push_back(
              Frame{object ? members.size() : elements.size(), {}, object, open, nodes_});
          complete = false;
          if (object && !key(stack.back().key)) return broken();
        }
      } else if (!scalar(current)) {
        return broken();
      }
      while (complete) {
        if (stack.empty()) {
          skipSpace();
          if (i_ != n_) return broken();
          return current;
        }
        Frame& f = stack.back();
        if (f.object) {
          members.emplace_back(std::move(f.key), std::move(current));
        } else {
          elements.push_back(std::move(current));
        }
        ++nodes_;
        if (nodes_ - f.nodes > kDeferAfterValues && stack.size() > 1) {
          if (!defer(current)) return broken();
          continue;
        }
        skipSpace();
        if (i_ >= n_) return broken();
        const char d = s_[i_++];
        if (d == ',') {
          if (f.object && !key(f.key)) return broken();
          complete = false;
        } else if (d == (f.object ? '}' : ']')) {
          const auto start = static_cast<std::ptrdiff_t>(f.start);
          if (f.object) {
            Object o(std::make_move_iterator(members.begin() + start),
                     std::make_move_iterator(members.end()));
            members.erase(members.begin() + start, members.end());
            dropRepeatedKeys(o);
            current = Value(std::move(o));
          } else {
            Array a(std::make_move_iterator(elements.begin() + start),
                    std::make_move_iterator(elements.end()));
            elements.erase(elements.begin() + start, elements.end());
            current = Value(std::move(a));
          }
          stack.pop_back();
        } else {
          return broken();
        }
      }
      skipSpace();
    }
  }

 private:
  // The container on top of the stack, partly read, is kept as its text
  // instead: what was built of it goes, the rest of it is checked, and
  // `current` becomes the deferred container, complete. False when the rest
  // is malformed.
  bool defer(Value& current) {
    auto& stack = stacks_.frames;
    const BuildStacks::Frame& f = stack.back();
    // Its nesting, itself counted, may go as deep as the text's still allows.
    const int depthLeft = maxDepth_ - static_cast<int>(stack.size()) + 1;
    const std::optional<std::size_t> end =
        detail::skipRest(std::string_view(s_, n_), i_, f.object, depthLeft);
    if (!end) return false;
    detail::Deferred d;
    d.size = *end - f.open;
    d.maxDepth = depthLeft;
    if (source_ != nullptr) {
      d.source = source_->text;
      d.begin = source_->base + f.open;
    } else {
      d.source = std::make_shared<const std::string>(s_ + f.open, d.size);
    }
    const auto start = static_cast<std::ptrdiff_t>(f.start);
    if (f.object) {
      stacks_.members.erase(stacks_.members.begin() + start, stacks_.members.end());
    } else {
      stacks_.elements.erase(stacks_.elements.begin() + start, stacks_.elements.end());
    }
    nodes_ = f.nodes;
    stack.pop_back();
    current = Value(std::move(d));
    i_ = *end;
    return true;
  }

  // In the repair mode the text was checked before, so this means the
  // checker and the builder disagree; report it rather than read on. In the
  // strict mode it only means that the checked road must decide.
  static std::unexpected<Error> broken() { return fail("json: malformed input"); }

  void skipSpace() {
    while (i_ < n_ && isJsonSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  bool key(std::string& out) {
    skipSpace();
    if (i_ >= n_ || s_[i_] != '"' || !string(out)) return false;
    skipSpace();
    if (i_ >= n_ || s_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  bool scalar(Value& out) {
    const char c = s_[i_];
    switch (c) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return word("true", Value(true), out);
      case 'f':
        return word("false", Value(false), out);
      case 'n':
        return word("null", Value(), out);
      default: {
        if (strict_) {
          const std::size_t len = numberLength(s_ + i_, s_ + n_);
          if (len == 0) return false;
          out = Value(Number{std::string(s_ + i_, len)});
          i_ += len;
          return true;
        }
        const std::size_t start = i_;
        while (i_ < n_) {
          const char d = s_[i_];
          if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
            ++i_;
          } else {
            break;
          }
        }
        if (i_ == start) return false;
        out = Value(Number{std::string(s_ + start, i_ - start)});
        return true;
      }
    }
  }

  bool word(std::string_view w, Value v, Value& out) {
    if (std::string_view(s_ + i_, std::min(w.size(), n_ - i_)) != w) return false;
    i_ += w.size();
    out = std::move(v);
    return true;
  }

  void appendRaw(std::string& out, const char* from, const char* to) {
    const auto len = static_cast<std::size_t>(to - from);
    if (detail::validUtf8(from, len)) {
      out.append(from, len);
      return;
    }
    // Valid stretches are found a block at a time and copied whole; only a
    // block with a bad byte is decoded rune by rune.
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
      if (detail::validUtf8(from + k, e - k)) {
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

 public:
  // The text helpers below serve the Cursor too.
  static int hex4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = p[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // The rune of the \u escape whose four hex digits start at `p`, taking the
  // low half of a surrogate pair right after it; a lone surrogate reads as
  // U+FFFD. nullopt when the digits are malformed. `p` moves past what was
  // read.
  static std::optional<char32_t> unicodeEscape(const char*& p, const char* end) {
    if (end - p < 4) return std::nullopt;
    const int u = hex4(p);
    if (u < 0) return std::nullopt;
    p += 4;
    char32_t r = static_cast<char32_t>(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it.
      int lo = -1;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') lo = hex4(p + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
            (static_cast<char32_t>(lo) - 0xDC00);
        p += 6;
      } else {
        r = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      r = 0xFFFD;
    }
    return r;
  }

  // The length of the number token at p as the grammar has it
  // (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), 0 when none starts there.
  // What follows the token is the caller's business.
  static std::size_t numberLength(const char* p, const char* end) {
    auto digit = [end](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (!digit(q)) return 0;
    if (*q == '0') {
      ++q;
    } else {
      while (digit(q)) ++q;
    }
    if (q < end && *q == '.') {
      ++q;
      if (!digit(q)) return 0;
      while (digit(q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      if (!digit(q)) return 0;
      while (digit(q)) ++q;
    }
    return static_cast<std::size_t>(q - p);
  }

  // Decodes the escape at `q` (a backslash; the bytes up to `bound` may be
  // read) to `o`; advances both. False for an escape the grammar does not
  // have. The decoded form is never longer than the escape.
  static bool escape(const char*& q, const char* bound, char*& o) {
    const char e = q[1];
    q += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *o++ = e;
        return true;
      case 'b':
        *o++ = '\b';
        return true;
      case 'f':
        *o++ = '\f';
        return true;
      case 'n':
        *o++ = '\n';
        return true;
      case 'r':
        *o++ = '\r';
        return true;
      case 't':
        *o++ = '\t';
        return true;
      case 'u': {
        const std::optional<char32_t> r = unicodeEscape(q, bound);
        if (!r) return false;
        o = encodeRune(o, *r);
        return true;
      }
      default:
        return false;
    }
  }

  // UTF-8 of a code point (at most U+10FFFF, no surrogate) at `o`.
  static char* encodeRune(char* o, char32_t r) {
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

  // The strict mode's string: at an opening quote; checks and decodes the
  // string into `out` in one pass over its bytes, after finding its end, so
  // that `out` is allocated once, at the size of the raw text (which no
  // decoded form exceeds). False for a control byte, a bad escape, invalid
  // UTF-8 or a string that does not end.
  bool strictString(std::string& out) {
    const char* const begin = s_ + i_ + 1;
    const char* const end = s_ + n_;
    // Most strings are short and plain: keys, names, small values.
    const char* k = begin;
    const char* const limit = end - begin > 24 ? begin + 24 : end;
    for (; k < limit; ++k) {
      const auto c = static_cast<unsigned char>(*k);
      if (c == '"') {
        out.assign(begin, k);
        i_ = static_cast<std::size_t>(k - s_) + 1;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    // Longer strings are read a window at a time: find the end within the
    // window, check its UTF-8 and decode it while it is still in the cache.
    constexpr std::size_t kWindow = 16 * 1024;
    bool escaped = false;
    const char* const first = static_cast<std::size_t>(end - k) > kWindow ? k + kWindow : end;
    const char* close = detail::findStringEnd(k, first, escaped);
    if (close == end) return false;
    bool ok = false;
    out.clear();
    if (close < first) {
      // The end is near: room for exactly the raw body, which no decoded form
      // exceeds.
      if (!validUtf8(begin, close)) return false;
      out.resize_and_overwrite(static_cast<std::size_t>(close - begin),
                               [&](char* o0, std::size_t) -> std::size_t {
                                 char* o = o0;
                                 const char* q = begin;
                                 ok = decodeBody(q, close, close, o);
                                 return ok ? static_cast<std::size_t>(o - o0) : 0;
                               });
    } else {
      // A long string, most likely most of what is left of the text (one
      // big text in a message): room for all of the rest, so that it is
      // read once and never copied; room left over is given back below.
      out.resize_and_overwrite(static_cast<std::size_t>(end - begin),
                               [&](char* o0, std::size_t) -> std::size_t {
                                 char* o = o0;
                                 ok = longBody(begin, k, end, o, close);
                                 return ok ? static_cast<std::size_t>(o - o0) : 0;
                               });
      if (ok && out.capacity() - out.size() > out.size() / 8 + kWindow) out.shrink_to_fit();
    }
    if (!ok) return false;
    i_ = static_cast<std::size_t>(close - s_) + 1;
    return true;
  }

  // A long string body from `begin` (plain up to `k`) to its closing quote,
  // decoded to `o` (room for as many bytes as [begin, end) has), which is
  // advanced. On success `closing` is the closing quote.
  static bool longBody(const char* begin, const char* k, const char* end, char*& o,
                       const char*& closing) {
    constexpr std::size_t kWindow = 16 * 1024;
    const char* q = begin;        // the next byte to decode
    const char* checked = begin;  // UTF-8 is checked up to here
    const char* from = k;         // the end is looked for from here
    bool escaped = false;
    for (;;) {
      const char* const stop =
          static_cast<std::size_t>(end - from) > kWindow ? from + kWindow : end;
      const char* const close = detail::findStringEnd(from, stop, escaped);
      if (close == end) return false;
      const bool last = close < stop;
      // A window is checked up to the start of its last sequence, so that no
      // sequence is checked in two halves.
      const char* cut = close;
      while (!last && cut > checked && close - cut < 3 &&
             (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) {
        --cut;
      }
      if (!validUtf8(checked, cut)) return false;
      checked = cut;
      // An escape that starts in this window may end in the next one; `q`
      // then starts there past it.
      if (!decodeBody(q, close, end, o)) return false;
      if (last) {
        closing = close;
        return true;
      }
      from = stop;
    }
  }

  // True when [from, to) is valid UTF-8. The raw body of a string is valid
  // exactly when every stretch between its escapes is, since escapes are
  // ASCII; so raw text is checked, escapes and all.
  static bool validUtf8(const char* from, const char* to) {
    return detail::validUtf8(from, static_cast<std::size_t>(to - from));
  }

  // Decodes string body bytes from `q` up to `limit` to `o`, advancing both;
  // an escape that starts before `limit` is decoded whole (reading at most
  // up to `bound`), so `q` may end a little past `limit`. `o` has room up to
  // as many bytes as the body has: the output never runs ahead of the input.
  // UTF-8 is the caller's to check.
  static bool decodeBody(const char*& q, const char* limit, const char* bound, char*& o) {
#if defined(__SSE2__)
    // Sixteen bytes are copied at a time and the copy is kept up to the
    // first backslash or control byte. The output never runs ahead of the
    // input, so a store never passes the room there is.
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

 private:
  // At an opening quote; decodes the string into `out`. Runs without escapes
  // are found with memchr and copied whole.
  bool string(std::string& out) {
    if (strict_) return strictString(out);
    out.clear();
    const char* end = s_ + n_;
    const char* p = s_ + i_ + 1;
    // Most strings are short and plain: a direct look at their first bytes
    // beats two library scans.
    const char* limit = end - p > 32 ? p + 32 : end;
    const char* k = p;
    while (k < limit && *k != '"' && *k != '\\') ++k;
    if (k < limit && *k == '"') {
      appendRaw(out, p, k);
      i_ = static_cast<std::size_t>(k - s_) + 1;
      return true;
    }
    auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    for (;;) {
      if (q == nullptr) return false;
      auto* b = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(q - p)));
      if (b == nullptr) {
        appendRaw(out, p, q);
        i_ = static_cast<std::size_t>(q - s_) + 1;
        return true;
      }
      appendRaw(out, p, b);
      if (end - b < 2) return false;
      p = b + 2;
      switch (b[1]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const std::optional<char32_t> r = unicodeEscape(p, end);
          if (!r) return false;
          appendRune(out, *r);
          break;
        }
        default:
          return false;
      }
      if (q < p) {  // that quote was escaped; find the real end
        q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      }
    }
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int maxDepth_;
  bool strict_;  // false: the repair mode
  BuildStacks& stacks_;
  const DeferSource* source_;  // null: the caller owns the text
  std::size_t nodes_ = 0;      // values read (a deferred container counts one)
};

// The calling thread's stacks. In the Windows build a thread_local object
// with a destructor is not safe: with mingw-w64's emulated thread-local
// storage its destructor may run after the thread's storage is freed. There
// the stacks are reached through a plain pointer and left to the system when
// the thread ends (the program's threads live as long as it does).
BuildStacks& threadStacks() {
#if defined(_WIN32)
  thread_local BuildStacks* stacks = nullptr;
  if (stacks == nullptr) stacks = new BuildStacks();
  return *stacks;
#else
  thread_local BuildStacks stacks;
  return stacks;
#endif
}

Result<Value> readText(std::string_view text, int maxDepth, const DeferSource* source) {
  BuildStacks& stacks = threadStacks();
  // Well-formed text is read in one pass. Anything else (a fault, invalid
  // UTF-8, nesting too deep) takes the checked road: the scanner decides, and
  // on a fault gives a readable message; text it accepts is read again with
  // bytes that are not valid UTF-8 inside strings made U+FFFD.
  if (auto v = Builder(text, maxDepth, BuildMode::kStrict, stacks, source).run()) return v;
  std::string error;
  if (!detail::scan(text, detail::ScanOptions{maxDepth, true}, &error, nullptr)) {
    return fail(std::move(error));
  }
  return Builder(text, maxDepth, BuildMode::kRepair, stacks, source).run();
}

}  // namespace

Result<Value> parse(std::string_view text, ReadOptions opts) {
  return readText(text, opts.maxDepth, nullptr);
}

// ---- the cursor (its steps that every member takes are inline in json.h)

Cursor::Cursor(std::string_view text) : text_(text) {}
Cursor::~Cursor() = default;

bool Cursor::fail() {
  failed_ = true;
  return false;
}

bool Cursor::readNull() {
  if (peek() != Kind::kNull || text_.substr(pos_, 4) != "null") return fail();
  pos_ += 4;
  return true;
}

bool Cursor::readBool(bool& out) {
  if (peek() != Kind::kBool) return fail();
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    pos_ += 4;
  } else if (text_.substr(pos_, 5) == "false") {
    out = false;
    pos_ += 5;
  } else {
    return fail();
  }
  return true;
}

bool Cursor::readNumber(std::string_view& token) {
  if (peek() != Kind::kNumber) return fail();
  const char* p = text_.data() + pos_;
  const std::size_t len = Builder::numberLength(p, text_.data() + text_.size());
  if (len == 0) return fail();
  token = text_.substr(pos_, len);
  pos_ += len;
  return true;
}

bool Cursor::stringNeedingCheck(std::string& out) {
  const char* begin = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  bool escaped = false;
  const char* close = detail::findStringEnd(begin, end, escaped);
  if (close == end || !detail::validUtf8(begin, static_cast<std::size_t>(close - begin))) {
    return fail();
  }
  bool ok = false;
  out.resize_and_overwrite(static_cast<std::size_t>(close - begin),
                           [&](char* o0, std::size_t) -> std::size_t {
                             char* o = o0;
                             const char* q = begin;
                             ok = Builder::decodeBody(q, close, close, o);
                             return ok ? static_cast<std::size_t>(o - o0) : 0;
                           });
  if (!ok) return fail();
  pos_ = static_cast<std::size_t>(close - text_.data()) + 1;
  return true;
}

bool Cursor::keyNeedingCheck(std::string_view& key) {
  const char* begin = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  bool escaped = false;
  const char* close = detail::findStringEnd(begin, end, escaped);
  if (close == end) return fail();
  std::string_view raw(begin, static_cast<std::size_t>(close - begin));
  if (raw.find('\\') == std::string_view::npos) {
    if (!detail::validUtf8(raw.data(), raw.size())) return fail();
    for (char c : raw) {
      if (static_cast<unsigned char>(c) < 0x20) return fail();
    }
    key = raw;
    pos_ = static_cast<std::size_t>(close - text_.data()) + 1;
    return true;
  }
  auto decoded = std::make_unique<std::string>();
  if (!stringNeedingCheck(*decoded)) return false;
  key = *decoded;
  owned_.push_back(std::move(decoded));
  return true;
}

bool Cursor::skip() {
  if (peek() == Kind::kBad) return fail();
  const int depthLeft = static_cast<int>(kMaxDepth - depth_);
  const std::optional<std::size_t> end = detail::skipValue(text_, pos_, depthLeft);
  if (!end) return fail();
  // What it holds is never looked at, so bytes that are not UTF-8 in it do
  // not matter (the full reading would repair them into text nobody reads).
  pos_ = *end;
  return true;
}

bool Cursor::readValue(Value& out) {
  // Each value is made in place in `out`: nothing is moved on the way up.
  switch (peek()) {
    case Kind::kNull:
      out.v_.emplace<std::nullptr_t>();
      return readNull();
    case Kind::kBool: {
      bool b = false;
      if (!readBool(b)) return false;
      out.v_.emplace<bool>(b);
      return true;
    }
    case Kind::kNumber: {
      std::string_view token;
      if (!readNumber(token)) return false;
      out.v_.emplace<Number>(Number{std::string(token)});
      return true;
    }
    case Kind::kString:
      return readString(out.v_.emplace<std::string>());
    case Kind::kArray: {
      if (!beginArray()) return false;
      Array& items = out.v_.emplace<Array>();
      items.reserve(2);
      while (nextElement()) {
        if (!readValue(items.emplace_back())) return false;
      }
      return !failed_;
    }
    case Kind::kObject: {
      if (!beginObject()) return false;
      Object& members = out.v_.emplace<Object>();
      members.reserve(2);
      std::string_view key;
      while (nextKey(key)) {
        Member& m = members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                         std::forward_as_tuple());
        if (!readValue(m.second)) return false;
      }
      return !failed_;
    }
    case Kind::kBad:
      break;
  }
  return fail();
}

bool Cursor::finish() {
  if (failed_ || depth_ != 0) return fail();
  skipSpace();
  return pos_ == text_.size() || fail();
}

Status forEachElement(std::string_view text, ReadOptions opts,
                      const std::function<Status(Value)>& fn) {
  std::string error;
  if (!detail::scan(text, detail::ScanOptions{opts.maxDepth, true}, &error, nullptr)) {
    return fail(std::move(error));
  }
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isJsonSpace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skipSpace();
  if (i == text.size() || text[i] != '[') {
    return fail("json: cannot read elements of a value that is not an array");
  }
  ++i;
  skipSpace();
  if (text[i] == ']') return {};
  for (;;) {
    // The text was checked as a whole, so each element ends where it should.
    const std::optional<std::size_t> end = detail::skipValue(text, i, opts.maxDepth - 1);
    if (!end) return fail("json: malformed input");
    auto element = readText(text.substr(i, *end - i), opts.maxDepth - 1, nullptr);
    if (!element) return fail(element.error());
    if (auto st = fn(std::move(*element)); !st) return st;
    i = *end;
    skipSpace();
    if (text[i] == ']') return {};
    ++i;  // the comma
    skipSpace();
  }
}

namespace detail {

class Unread {
 public:
  explicit Unread(Deferred text) : text_(std::move(text)) {}

  const Deferred& text() const { return text_; }

  // What the text holds, read at the first call. The text was checked when it
  // was kept; should it not read all the same, the call throws, as no array
  // or object can stand for it (an empty one would make data that is there
  // read as absent). A failed read is tried again at the next look.
  const Value& content() const {
    if (!read_.load(std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> lock(reading_);
      if (!read_.load(std::memory_order_relaxed)) {
        const DeferSource source{text_.source, text_.begin};
        Result<Value> r = readText(std::string_view(text_.source->data() + text_.begin, text_.size),
                                   text_.maxDepth, &source);
        if (!r) {
          throw std::runtime_error("json: a part of the value kept unread does not read: " +
                                   r.error().message());
        }
        value_ = std::move(*r);
        read_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }

 private:
  Deferred text_;
  mutable std::mutex reading_;
  mutable std::atomic<bool> read_{false};
  mutable Value value_;  // set once, under `reading_`, before `read_`
};

}  // namespace detail

Value::Value(detail::Deferred d) : v_(std::make_shared<const detail::Unread>(std::move(d))) {}

const Value::Variant& Value::deferredContent() const {
  return std::get<std::shared_ptr<const detail::Unread>>(v_)->content().v_;
}

void Value::ownDeferred() {
  // Copied, not moved: other copies of this value may share the content.
  Variant content = deferredContent();
  v_ = std::move(content);
}

const detail::Deferred& Value::deferredText() const {
  return std::get<std::shared_ptr<const detail::Unread>>(v_)->text();
}

Type Value::deferredType() const {
  const detail::Deferred& d = deferredText();
  return (*d.source)[d.begin] == '{' ? Type::kObject : Type::kArray;
}

}  // namespace lorwick::support::json
