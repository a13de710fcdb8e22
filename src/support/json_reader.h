// The program's one JSON reader: a pull reader that walks JSON text forward
// a value at a time. Every reading of JSON goes through it: value trees
// (parse(), readValue()), protocol messages, service replies read straight
// into their records, the indenter and the grammar check.
//
// It decides and words every fault itself, the first one in text order:
//   "unexpected end of JSON input"
//   "invalid character 'x' looking for beginning of value"
//   "invalid character 'x' after array element" (and the other contexts)
//   "json: exceeded maximum nesting depth of N"
// Strings are decoded with invalid UTF-8 and lone surrogate escapes made
// U+FFFD; numbers are handed out as their tokens. Repeated keys are the
// caller's business (the tree keeps the last; record decoders see every
// member in order).
//
// Reading goes: peek() for the next value's kind, then the reader for that
// kind (or skip()); objects by beginObject() and nextKey() until it returns
// false, arrays by beginArray() and nextElement(); finish() after the top
// value. Once a fault is found every call returns false (or kNone) and
// error() holds the fault's text.
//
// Thread safety: a Reader belongs to one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorwick::support::json {

// How deep values may nest unless a caller says otherwise: deeper than any
// document a person or a service writes, and shallow enough that the open
// containers of one reading (a byte each) and a tree's nested vectors stay
// small. Replies, the indenter and the grammar check use it.
inline constexpr int kMaxDepth = 10000;

// The grammar of a JSON number token, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// in one place: the reader and whoever checks a number token use it.
struct NumberScan {
  enum class Fault : std::uint8_t {
    kNone,      // a whole token of `length` bytes; the byte after it is not its own
    kEnd,       // the text ends inside the token
    kSign,      // no digit after the minus sign (the byte at `length`)
    kFraction,  // no digit after the decimal point
    kExponent,  // no digit in the exponent
  };
  std::size_t length = 0;  // the token's bytes, or the bytes before the offending one
  Fault fault = Fault::kNone;
};
// Scans the number token that starts at `p` (a minus sign or a digit).
NumberScan scanNumber(const char* p, const char* end);
// True when `text` is exactly one number token.
bool isNumberToken(std::string_view text);

class Reader {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kNone };

  // Nesting deeper than `maxDepth` containers is a fault.
  explicit Reader(std::string_view text, int maxDepth = kMaxDepth);

  // The kind of the value that starts at the next byte after white space;
  // kNone, with the fault recorded, when no value can start there.
  Kind peek();
  // The readers of one value; each needs peek() to have told its kind.
  bool readNull();
  bool readBool(bool& out);
  // The number's token as written ("7", "-0.5", "1e3").
  bool readNumber(std::string_view& token);
  bool readString(std::string& out);
  // A string checked but not decoded: its text as written, quotes included.
  bool readRawString(std::string_view& raw);
  // Checks the next value, however deep, and steps over it.
  bool skip();

  bool beginObject();
  // The next member's key, the reader then at its value; false at the end of
  // the object (or at a fault). The key is decoded; it stays valid until the
  // next call of nextKey().
  bool nextKey(std::string_view& key);
  // The same, the key as written (checked, not decoded), quotes included.
  bool nextRawKey(std::string_view& raw);
  bool beginArray();
  // True when an element follows, the reader then at it; false at the end of
  // the array (or at a fault).
  bool nextElement();
  // After an element or member of the innermost open container: checks the
  // rest of it and steps past its closing bracket.
  bool skipRest();
  // After the top value: only white space may follow.
  bool finish();

  // Where the reader stands, as an offset into the text.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Open containers, and whether the innermost one is an object.
  int depth() const { return static_cast<int>(open_.size()); }
  bool inObject() const { return !open_.empty() && open_.back() == '{'; }
  int maxDepth() const { return maxDepth_; }
  std::string_view text() const {
    return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_));
  }

  // A place to come back to: taken before a value, it lets the value be read
  // again (rewind()) once the reader has stepped over it whole.
  struct Mark {
    const char* at;
    bool first;
  };
  Mark mark() const { return Mark{p_, first_}; }
  void rewind(Mark m) {
    p_ = m.at;
    first_ = m.first;
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // Records a fault and returns false.
  bool fault(std::string text);
  bool unexpectedEnd();
  bool invalid(char c, std::string_view context);
  bool push(char bracket);
  void close() {
    ++p_;
    open_.pop_back();
    first_ = false;
  }
  // The step to the next key: past the comma (or the opening bracket), and
  // nothing but white space before the key's opening quote. False at the end
  // of the object or at a fault.
  bool toKey();
  bool afterKey();
  // Strings that need more than the plain fast path: decoded by blocks when
  // well-formed, else by the careful way that repairs and words faults.
  bool stringBody(std::string& out);
  bool longBody(const char* begin, char*& o, const char*& closing) const;
  bool carefulString(std::string* out);
  bool literal(std::string_view word);
  bool skipFrom(std::size_t depth, bool atValue);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const int maxDepth_;
  bool first_ = false;  // the innermost container has no element yet
  bool failed_ = false;
  std::string open_;  // '{' or '[' per open container, outermost first
  std::string error_;
  std::string key_;  // the last key that needed decoding
};

// The steps that every member and string takes, inline.

inline Reader::Kind Reader::peek() {
  if (failed_) return Kind::kNone;
  skipSpace();
  if (p_ == end_) {
    unexpectedEnd();
    return Kind::kNone;
  }
  switch (*p_) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      invalid(*p_, "looking for beginning of value");
      return Kind::kNone;
  }
}

inline bool Reader::readString(std::string& out) {
  // Most strings are short and plain: names, keys, small values. A look at
  // their first bytes beats setting up the block scans.
  const char* const b = p_ + 1;
  const char* const limit = end_ - b > 32 ? b + 32 : end_;
  for (const char* k = b; k < limit; ++k) {
    const auto c = static_cast<unsigned char>(*k);
    if (c == '"') {
      out.assign(b, k);
      p_ = k + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return stringBody(out);
}

inline bool Reader::beginObject() {
  return push('{');
}

inline bool Reader::beginArray() {
  return push('[');
}

inline bool Reader::push(char bracket) {
  if (failed_) return false;
  if (open_.size() >= static_cast<std::size_t>(maxDepth_ < 0 ? 0 : maxDepth_)) {
    return fault("json: exceeded maximum nesting depth of " + std::to_string(maxDepth_));
  }
  open_.push_back(bracket);
  first_ = true;
  ++p_;
  return true;
}

inline bool Reader::nextElement() {
  if (failed_) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  const char c = *p_;
  if (c == ']') {
    close();
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c == ',') {
    ++p_;
    return true;
  }
  return invalid(c, "after array element");
}

inline bool Reader::toKey() {
  if (failed_) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  char c = *p_;
  if (c == '}') {
    close();
    return false;
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++p_;
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    c = *p_;
  } else {
    return invalid(c, "after object key:value pair");
  }
  if (c != '"') return invalid(c, "looking for beginning of object key string");
  return true;
}

inline bool Reader::afterKey() {
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != ':') return invalid(*p_, "after object key");
  ++p_;
  return true;
}

inline bool Reader::nextKey(std::string_view& key) {
  if (!toKey()) return false;
  // A plain key is a view of the text; one with escapes or other than ASCII
  // is decoded.
  const char* const b = p_ + 1;
  const char* k = b;
  while (k < end_) {
    const auto c = static_cast<unsigned char>(*k);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++k;
  }
  if (k < end_ && *k == '"') {
    key = std::string_view(b, static_cast<std::size_t>(k - b));
    p_ = k + 1;
  } else {
    if (!stringBody(key_)) return false;
    key = key_;
  }
  return afterKey();
}

}  // namespace lorwick::support::json
