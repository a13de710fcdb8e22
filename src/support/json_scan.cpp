#include "support/json_scan.h"

#include <fmt/format.h>

#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lorwick::support::json::detail {
namespace {

// A byte as the error texts show it: 'x' for printable ASCII, a C escape for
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

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Scanner {
 public:
  Scanner(std::string_view text, const ScanOptions& opts, std::string* error, std::string* out)
      : s_(text.data()), n_(text.size()), opts_(opts), error_(error), out_(out) {}

  std::size_t indentedSize() const { return n_ + added_; }

  bool run() {
    skipSpace();  // leading white space is dropped
    if (out_ != nullptr) out_->reserve(out_->size() + n_ + n_ / 2);
    for (;;) {
      if (!beginValue()) return false;
      // A value is complete; close containers and find the next one.
      for (;;) {
        if (stack_.empty()) return endTop();
        skipSpace();
        if (i_ == n_) return unexpectedEnd();
        const unsigned char c = byte();
        const bool inObject = stack_.back() == '{';
        if (c == ',') {
          emit(',');
          newline(stack_.size());
          ++i_;
          if (inObject && !objectKey()) return false;
          break;
        }
        if (c == (inObject ? '}' : ']')) {
          stack_.pop_back();
          newline(stack_.size());
          emit(static_cast<char>(c));
          ++i_;
          continue;
        }
        return fail(c, inObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  unsigned char byte() const { return static_cast<unsigned char>(s_[i_]); }

  void emit(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  void emit(std::size_t from, std::size_t to) {
    if (out_ != nullptr) out_->append(s_ + from, to - from);
  }
  void newline(std::size_t depth) {
    added_ += 1 + 2 * depth;
    if (out_ == nullptr) return;
    out_->push_back('\n');
    out_->append(2 * depth, ' ');
  }

  void skipSpace() {
    while (i_ < n_ && isJsonSpace(byte())) ++i_;
  }

  bool fail(unsigned char c, std::string_view context) {
    if (error_ != nullptr) *error_ = fmt::format("invalid character {} {}", quoteByte(c), context);
    return false;
  }
  bool unexpectedEnd() {
    if (error_ != nullptr) *error_ = "unexpected end of JSON input";
    return false;
  }

  bool push(char open) {
    stack_.push_back(open);
    if (stack_.size() <= static_cast<std::size_t>(opts_.maxDepth < 0 ? 0 : opts_.maxDepth)) {
      return true;
    }
    if (error_ != nullptr) {
      *error_ = opts_.depthWithLimit
                    ? fmt::format("json: exceeded maximum nesting depth of {}", opts_.maxDepth)
                    : std::string("exceeded max depth");
    }
    return false;
  }

  // At the start of a value (after white space). Scalars are consumed whole;
  // a container is opened and, when empty, closed again. On return true, the
  // caller either has a complete value or is inside a container waiting for
  // its first element (then it loops back here).
  bool beginValue() {
    for (;;) {
      skipSpace();
      if (i_ == n_) return unexpectedEnd();
      const unsigned char c = byte();
      switch (c) {
        case '{':
        case '[': {
          if (!push(static_cast<char>(c))) return false;
          emit(static_cast<char>(c));
          ++i_;
          skipSpace();
          if (i_ == n_) return unexpectedEnd();
          const char close = c == '{' ? '}' : ']';
          if (s_[i_] == close) {  // empty containers stay compact
            emit(close);
            ++i_;
            stack_.pop_back();
            return true;
          }
          newline(stack_.size());
          if (c == '{' && !objectKeyHere()) return false;
          continue;  // the first element
        }
        case '"':
          return string();
        case 't':
          return literal("true");
        case 'f':
          return literal("false");
        case 'n':
          return literal("null");
        default:
          if (c == '-' || isDigit(c)) return number();
          return fail(c, "looking for beginning of value");
      }
    }
  }

  // After a comma inside an object: white space, a key, a colon.
  bool objectKey() {
    skipSpace();
    if (i_ == n_) return unexpectedEnd();
    return objectKeyHere();
  }
  // At the first byte of a key (white space already skipped).
  bool objectKeyHere() {
    if (byte() != '"') return fail(byte(), "looking for beginning of object key string");
    if (!string()) return false;
    skipSpace();
    if (i_ == n_) return unexpectedEnd();
    if (byte() != ':') return fail(byte(), "after object key");
    ++i_;
    if (out_ != nullptr) out_->append(": ");
    return true;
  }

  bool string() {
    const std::size_t start = i_;
    ++i_;  // opening quote
    for (;;) {
      // Long runs of ordinary bytes go eight at a time.
      while (i_ + 8 <= n_) {
        const std::uint64_t x = load8(s_ + i_);
        if (hasByteBelow(x, 0x20) | hasZeroByte(x ^ repeatByte('"')) |
            hasZeroByte(x ^ repeatByte('\\'))) {
          break;
        }
        i_ += 8;
      }
      if (i_ == n_) return unexpectedEnd();
      const unsigned char c = byte();
      if (c == '"') {
        ++i_;
        emit(start, i_);
        return true;
      }
      if (c < 0x20) return fail(c, "in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ == n_) return unexpectedEnd();
      const unsigned char e = byte();
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ == n_) return unexpectedEnd();
            if (!isHex(byte())) return fail(byte(), "in \\u hexadecimal character escape");
          }
          break;
        default:
          return fail(e, "in string escape code");
      }
    }
  }

  bool number() {
    const std::size_t start = i_;
    if (byte() == '-') {
      ++i_;
      if (i_ == n_) return unexpectedEnd();
      if (!isDigit(byte())) return fail(byte(), "in numeric literal");
    }
    if (byte() == '0') {
      ++i_;
    } else {
      while (i_ < n_ && isDigit(byte())) ++i_;
    }
    if (i_ < n_ && byte() == '.') {
      ++i_;
      if (i_ == n_) return unexpectedEnd();
      if (!isDigit(byte())) return fail(byte(), "after decimal point in numeric literal");
      while (i_ < n_ && isDigit(byte())) ++i_;
    }
    if (i_ < n_ && (byte() == 'e' || byte() == 'E')) {
      ++i_;
      if (i_ == n_) return unexpectedEnd();
      if (byte() == '+' || byte() == '-') {
        ++i_;
        if (i_ == n_) return unexpectedEnd();
      }
      if (!isDigit(byte())) return fail(byte(), "in exponent of numeric literal");
      while (i_ < n_ && isDigit(byte())) ++i_;
    }
    emit(start, i_);
    return true;
  }

  bool literal(std::string_view word) {
    const std::size_t start = i_;
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ == n_) return unexpectedEnd();
      if (s_[i_] != word[k]) {
        return fail(byte(), fmt::format("in literal {} (expecting {})", word,
                                        quoteByte(static_cast<unsigned char>(word[k]))));
      }
    }
    emit(start, i_);
    return true;
  }

  // The top-level value is complete: only white space may follow, and it is
  // kept as it is.
  bool endTop() {
    for (std::size_t k = i_; k < n_; ++k) {
      if (!isJsonSpace(static_cast<unsigned char>(s_[k]))) {
        return fail(static_cast<unsigned char>(s_[k]), "after top-level value");
      }
    }
    emit(i_, n_);
    i_ = n_;
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  ScanOptions opts_;
  std::string* error_;
  std::string* out_;
  std::vector<char> stack_;  // '{' or '[' per open container
  std::size_t added_ = 0;    // line breaks and indentation an indent adds
};

#if defined(__SSE2__)
// One bit per byte of the 64 bytes at p: set where the byte equals `b`.
struct Block {
  __m128i v[4];
  explicit Block(const char* p) {
    for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
  }
  std::uint64_t eq(char b) const {
    const __m128i n = _mm_set1_epi8(b);
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      m |= static_cast<std::uint64_t>(
               static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], n))))
           << (16 * k);
    }
    return m;
  }
};
#endif

}  // namespace

const char* findStringEnd(const char* p, const char* e, bool& escaped) {
#if defined(__SSE2__)
  // Most strings are short: when the first quote or backslash among the next
  // sixteen bytes is a quote, that is the end, with no block work at all.
  if (!escaped && e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    if (m != 0 && p[__builtin_ctz(m)] == '"') return p + __builtin_ctz(m);
  }
  while (e - p >= 64) {
    const Block block(p);
    std::uint64_t quotes = block.eq('"');
    const std::uint64_t in = escaped ? 1 : 0;
    // Backslashes come in runs. Inside a run every second one is escaped;
    // the byte after a run is escaped when the run is odd in length, that is
    // when the run's start and the byte after it lie at positions of unlike
    // parity. Adding a run's first bit to the backslash bits carries over the
    // whole run to the byte after it, so one addition finds the ends of all
    // runs that start at even positions, and one those that start at odd ones.
    // A byte escaped from the previous block is no backslash that escapes.
    const std::uint64_t slashes = block.eq('\\') & ~in;
    const std::uint64_t starts = slashes & ~(slashes << 1);
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    std::uint64_t evenEnds = 0;
    std::uint64_t oddEnds = 0;
    __builtin_add_overflow(slashes, starts & kEven, &evenEnds);
    const bool carry = __builtin_add_overflow(slashes, starts & ~kEven, &oddEnds);
    const std::uint64_t taken =
        in | (evenEnds & ~slashes & ~kEven) | (oddEnds & ~slashes & kEven);
    quotes &= ~taken;
    if (quotes != 0) {
      escaped = false;
      return p + __builtin_ctzll(quotes);
    }
    // An odd run that reaches the block's end escapes the next block's first
    // byte; an even one does not.
    escaped = carry;
    p += 64;
  }
#endif
  for (; p < e; ++p) {
    if (escaped) {
      escaped = false;
    } else if (*p == '"') {
      return p;
    } else if (*p == '\\') {
      escaped = true;
    }
  }
  return e;
}

bool scan(std::string_view text, const ScanOptions& opts, std::string* error,
          std::string* indented) {
  Scanner scanner(text, opts, error, indented);
  const bool ok = scanner.run();
  if (ok && opts.indentedBytes != nullptr) *opts.indentedBytes = scanner.indentedSize();
  return ok;
}

}  // namespace lorwick::support::json::detail
