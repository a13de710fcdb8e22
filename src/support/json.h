// The program's JSON value, reader, writer and indenter (json_value.cpp,
// json_read.cpp, json_write.cpp and json_indent.cpp; the scanner they share
// is json_scan.h).
//
// Reading checks and builds well-formed text in one pass of its own; text it
// refuses goes through the program's strict scanner, which decides and words
// the error. Either way it follows these rules:
//  - strict JSON: exactly one value, optional white space around it;
//  - numbers keep their source text, so 7, 7.0 and 1e19 stay apart;
//  - when an object repeats a key, the later member wins; only the last
//    occurrence of each key is kept, at the place of that last occurrence;
//  - invalid UTF-8 and lone surrogate escapes ("\ud800") become U+FFFD instead
//    of failing the read;
//  - nesting deeper than the given limit fails.
//
// Writing is compact, members in the order they were built. Two escape modes:
// kHtmlSafe writes < > & as \u003c \u003e \u0026; kPlain writes them as they
// are. Both always escape U+2028 and U+2029 and write invalid UTF-8 inside
// strings as U+FFFD.
//
// indent() re-indents JSON text by two spaces per level and copies every token
// unchanged; it never re-escapes.
//
// Thread safety: Values are plain data (safe to share when not mutated); all
// free functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace lorwick::support::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON type name as a JSON Schema would say it: "null", "boolean",
// "number", "string", "array", "object". (Integral numbers are the caller's
// business: see Value::isIntegral.)
std::string_view typeName(Type t);

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A number as it was written in the source (or as the program built it).
struct Number {
  std::string text;  // the JSON token, e.g. "7", "-0.5", "1e19"
};

// JSON text that was encoded on its own (for example with kHtmlSafe escaping)
// and is copied verbatim into whatever encloses it. Only writers look at it;
// type() of a RawJson value is kNull; code that builds one never reads it
// back as a Value.
struct RawJson {
  std::string text;
};

namespace detail {
// An array or object read from text and kept as that text until it is first
// looked at (see parse()).
struct Deferred {
  std::shared_ptr<const std::string> source;
  std::size_t begin = 0;  // its opening bracket in `source`
  std::size_t size = 0;   // through its closing bracket
  int maxDepth = 0;       // the nesting it may have, itself included
};
// A deferred container together with what it holds once read. The copies of
// a value share it; the first look, on whichever thread, reads it once.
class Unread;
}  // namespace detail

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  // Written in the shortest form that reads back the same; NaN and the
  // infinities, which JSON cannot hold, make a null.
  Value(double v);
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(RawJson r) : v_(std::move(r)) {}
  // What the reader makes of a large container it keeps as text.
  explicit Value(detail::Deferred d);

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and objects apart one level at a time, so destroying
  // a deeply nested value uses no deep recursion.
  ~Value() {
    const std::size_t i = v_.index();
    if (i == static_cast<std::size_t>(Type::kArray) ||
        i == static_cast<std::size_t>(Type::kObject)) {
      takeApart();
    }
  }

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Type type() const {
    // The alternatives' order matches Type's, up to the ones only writers
    // and the reader see.
    const std::size_t i = v_.index();
    if (i <= 5) return static_cast<Type>(i);
    return i == kDeferredIndex ? deferredType() : Type::kNull;
  }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }
  bool isRaw() const { return std::holds_alternative<RawJson>(v_); }

  // Accessors; each requires the matching type. A container kept as text is
  // read at the first look; should its text not read, that look throws
  // std::runtime_error with the reader's error, since there is no container
  // to hand out.
  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(read()); }
  Array& asArray() { return std::get<Array>(own()); }
  const Object& asObject() const { return std::get<Object>(read()); }
  Object& asObject() { return std::get<Object>(own()); }
  const RawJson& asRaw() const { return std::get<RawJson>(v_); }
  RawJson& asRaw() { return std::get<RawJson>(v_); }

  // Number views. toDouble: the nearest double (inf when out of range).
  double toDouble() const;
  // True when the token is a plain integer: no fraction, no exponent.
  bool isPlainInteger() const;
  // The token as a signed 64-bit integer, only when it is a plain integer in
  // range.
  std::optional<std::int64_t> toInt64() const;
  // True when the number has no fractional part as a double (5.0, 1e19).
  bool isIntegral() const;

  // Object access: exact key match; with repeated keys already resolved by
  // the reader, the one member with that key. nullptr when absent or when this
  // is not an object.
  const Value* find(std::string_view key) const;
  // Appends a member, or replaces the value of an existing member with that key
  // in place. Requires an object.
  Value& set(std::string key, Value v);
  // Appends to an array. Requires an array.
  void push(Value v) { asArray().push_back(std::move(v)); }

  // Structural equality: numbers compare by token text, object members in
  // their stored order.
  friend bool operator==(const Value& a, const Value& b);
  friend std::optional<std::string> findNumber(const Value& v,
                                               const std::function<bool(std::string_view)>& pick);
  // Builds the values it reads in place.
  friend class Cursor;

 private:
  using Variant = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object, RawJson,
                               std::shared_ptr<const detail::Unread>>;
  static constexpr std::size_t kDeferredIndex = 7;
  static_assert(
      std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Type::kString), Variant>,
                     std::string> &&
          std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(Type::kArray), Variant>, Array> &&
          std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(Type::kObject), Variant>,
              Object> &&
          std::is_same_v<std::variant_alternative_t<kDeferredIndex, Variant>,
                         std::shared_ptr<const detail::Unread>>,
      "type() reads the alternative's index as the Type");
  // The variant to read: for a deferred container, what it holds, read once
  // and shared; the value itself is never changed by a look.
  const Variant& read() const {
    if (v_.index() == kDeferredIndex) return deferredContent();
    return v_;
  }
  // The variant to change: a deferred container becomes this value's own
  // array or object first.
  Variant& own() {
    if (v_.index() == kDeferredIndex) ownDeferred();
    return v_;
  }
  const Variant& deferredContent() const;
  const detail::Deferred& deferredText() const;
  void ownDeferred();
  Type deferredType() const;
  // The destructor's work for an array or object.
  void takeApart();
  static void detachNested(Value& v, std::vector<Value>& pending);

  Variant v_{nullptr};
};

// Reading builds the containers it meets as it goes, except that an array or
// object nested inside the value whose contents pass a limit (many thousands
// of values) is only checked and kept as its text: it is read when it is
// first looked at (any accessor, writing, comparing). So a large part that is
// never looked at (a member no record reads) costs its text, not a tree many
// times its size. The first look may come from any thread, or from several
// at once: the part is read once and shared by every copy of the value.
struct ReadOptions {
  // Nesting deeper than this fails with
  // "json: exceeded maximum nesting depth of %d".
  int maxDepth = 10000;
};

// Reads exactly one JSON value from `text`.
Result<Value> parse(std::string_view text, ReadOptions opts = {});

// Reads well-formed JSON text forward, a value at a time, for decoders that
// fill a record straight from the text instead of from a Value tree. It is
// strict and gives up (failed()) at anything it is not sure of: a fault of the
// grammar, bytes that are not UTF-8, a key repeated in an object, an object of
// many keys, deep nesting. The caller then reads the text the full way
// (parse()), which decides and words every case; so on what it accepts it
// reads exactly what parse() would.
//
// Reading goes: peek() for the next value's kind, then one of the readers
// (or skip()); objects by beginObject() and nextKey() until it returns false,
// arrays by beginArray() and nextElement(); finish() after the top value.
class Cursor {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kBad };

  explicit Cursor(std::string_view text);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  Kind peek();
  bool readNull();
  bool readBool(bool& out);
  // The number's token as written ("7", "-0.5", "1e3").
  bool readNumber(std::string_view& token);
  bool readString(std::string& out);
  // Steps over the next value, checking it.
  bool skip();
  // The next value, read whole into `out` (containers too, as far as the
  // cursor goes: it gives up where it would for any other reading).
  bool readValue(Value& out);
  bool beginObject();
  // The next member's key, the cursor then at its value; false at the end of
  // the object (or when it gave up).
  bool nextKey(std::string_view& key);
  bool beginArray();
  // True when another element follows, the cursor then at it; false at the
  // end of the array (or when it gave up).
  bool nextElement();
  // Only white space follows the top value.
  bool finish();
  bool failed() const { return failed_; }

 private:
  // How deep the cursor goes, and how many keys its open objects may hold
  // together; past either it gives up (the full reading takes over).
  static constexpr std::size_t kMaxDepth = 64;
  static constexpr std::size_t kMaxOpenKeys = 256;
  // Objects the cursor reads may hold at most this many keys (more go the
  // full way, where repeated keys are found without comparing every pair).
  static constexpr std::size_t kMaxObjectKeys = 64;

  // Trivial types, so that the fixed stacks below cost nothing to set up.
  struct Frame {
    bool object;
    bool first;
    std::uint32_t keysFrom;  // this object's keys in `keys_`
  };
  struct Key {
    const char* data;
    std::size_t size;
  };
  bool fail();
  void skipSpace();
  // The body of a string that starts at `pos_` (its quote) when it is plain
  // ASCII without escapes or control characters; pos_ then after its closing
  // quote. Otherwise nothing changes and the full check must be made.
  std::optional<std::string_view> plainString();
  // The ways of nextKey() and readString() for what plainString() refuses.
  bool keyNeedingCheck(std::string_view& key);
  bool stringNeedingCheck(std::string& out);
  // The rest of nextKey() once the key is read: the repeat check and the
  // colon.
  bool afterKey(Frame& f, std::string_view key);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // Fixed stacks: a cursor reads a reply or a message of a few hundred bytes
  // at a time, and allocating for it would cost more than the reading.
  std::size_t depth_ = 0;
  std::uint32_t keyCount_ = 0;
  Frame frames_[kMaxDepth];
  Key keys_[kMaxOpenKeys];                           // keys of the open objects
  std::vector<std::unique_ptr<std::string>> owned_;  // keys that had escapes
};

// The cursor's steps that every member and string takes, inline.

inline void Cursor::skipSpace() {
  const char* p = text_.data() + pos_;
  const char* e = text_.data() + text_.size();
  while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  pos_ = static_cast<std::size_t>(p - text_.data());
}

inline Cursor::Kind Cursor::peek() {
  if (failed_) return Kind::kBad;
  skipSpace();
  if (pos_ >= text_.size()) return Kind::kBad;
  switch (text_[pos_]) {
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
      return Kind::kBad;
  }
}

inline std::optional<std::string_view> Cursor::plainString() {
  // Short names and values are the common case; a byte at a time beats
  // setting up the vector scans for them.
  const char* begin = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  for (const char* p = begin; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p - text_.data()) + 1;
      return std::string_view(begin, static_cast<std::size_t>(p - begin));
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return std::nullopt;
}

inline bool Cursor::readString(std::string& out) {
  if (peek() != Kind::kString) return fail();
  if (auto plain = plainString()) {
    out.assign(plain->data(), plain->size());
    return true;
  }
  return stringNeedingCheck(out);
}

inline bool Cursor::nextKey(std::string_view& key) {
  if (failed_ || depth_ == 0 || !frames_[depth_ - 1].object) return fail();
  Frame& f = frames_[depth_ - 1];
  skipSpace();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == '}') {
    ++pos_;
    keyCount_ = f.keysFrom;
    --depth_;
    return false;
  }
  if (!f.first) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
    skipSpace();
  }
  f.first = false;
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  // A key without escapes is a view of the text; one with escapes is read.
  if (auto plain = plainString()) {
    key = *plain;
  } else if (!keyNeedingCheck(key)) {
    return false;
  }
  return afterKey(f, key);
}

inline bool Cursor::afterKey(Frame& f, std::string_view key) {
  // A key that comes again in the object: the full reading keeps only the
  // last, which the cursor cannot know in time.
  if (keyCount_ - f.keysFrom >= kMaxObjectKeys || keyCount_ >= kMaxOpenKeys) return fail();
  for (std::uint32_t i = f.keysFrom; i < keyCount_; ++i) {
    const Key& k = keys_[i];
    if (k.size == key.size() &&
        (k.size == 0 || (k.data[0] == key[0] && std::string_view(k.data, k.size) == key))) {
      return fail();
    }
  }
  keys_[keyCount_++] = Key{key.data(), key.size()};
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  return true;
}

inline bool Cursor::beginObject() {
  if (peek() != Kind::kObject || depth_ >= kMaxDepth) return fail();
  ++pos_;
  frames_[depth_++] = Frame{true, true, keyCount_};
  return true;
}

inline bool Cursor::beginArray() {
  if (peek() != Kind::kArray || depth_ >= kMaxDepth) return fail();
  ++pos_;
  frames_[depth_++] = Frame{false, true, keyCount_};
  return true;
}

inline bool Cursor::nextElement() {
  if (failed_ || depth_ == 0 || frames_[depth_ - 1].object) return fail();
  Frame& f = frames_[depth_ - 1];
  skipSpace();
  if (pos_ >= text_.size()) return fail();
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!f.first) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
  }
  f.first = false;
  return true;
}

// The first number token inside `v` (v itself included, depth first, in
// order) for which `pick` holds, or nullopt. Containers still kept as text are
// searched in their text, without being read.
std::optional<std::string> findNumber(const Value& v,
                                      const std::function<bool(std::string_view)>& pick);

// Reads a JSON array one element at a time: `fn` gets each element as a value
// of its own, in order, and stops the reading by returning an error, which is
// then returned. The whole text is checked first, so a fault anywhere in it
// (or nesting deeper than the limit) is reported as parse() would, before any
// element is read. An array of many elements so never stands whole in memory.
Status forEachElement(std::string_view text, ReadOptions opts,
                      const std::function<Status(Value)>& fn);

enum class Escape { kPlain, kHtmlSafe };

// Compact JSON text of `v`.
std::string write(const Value& v, Escape mode = Escape::kPlain);
void writeTo(std::string& out, const Value& v, Escape mode = Escape::kPlain);
// A JSON string literal (with the quotes) for `s`.
void writeString(std::string& out, std::string_view s, Escape mode = Escape::kPlain);

// Re-indents well-formed JSON by two spaces per nesting level, one space after
// each colon, empty objects and arrays kept as {} and []. Leading white space
// is dropped, white space after the value is kept. Tokens are copied
// unchanged. Returns nullopt when `text` is not exactly one well-formed JSON
// value (trailing white space allowed) or nests deeper than 10000 levels.
// UTF-8 inside strings is not checked. Text whose indented form would be
// larger than kMaxIndentedBytes also gives nullopt: indentation grows with the
// square of the nesting depth, and callers then show the text as it is.
inline constexpr std::size_t kMaxIndentedBytes = 64 * 1024 * 1024;
std::optional<std::string> indent(std::string_view text);

// True when `text` is one well-formed JSON value with optional surrounding
// white space, nested at most 10000 levels deep. UTF-8 inside strings is not
// checked.
bool valid(std::string_view text);

}  // namespace lorwick::support::json
