// The program's JSON value, its reading, writing and indenting
// (json_value.cpp, json_tree.cpp, json_write.cpp and json_indent.cpp; the one
// reader they all read through is json_reader.h).
//
// Reading follows these rules:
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
#include "support/json_reader.h"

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
class TreeBuilder;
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
  friend class detail::TreeBuilder;
  friend class detail::Unread;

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
  int maxDepth = kMaxDepth;
};

// Reads exactly one JSON value from `text`.
Result<Value> parse(std::string_view text, ReadOptions opts = {});

// Reads the value at the reader's place into `out`, building it as parse()
// does; false at a fault (the reader's error() says which).
bool readValue(Reader& r, Value& out);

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
// value (trailing white space allowed) or nests deeper than kMaxDepth levels.
// UTF-8 inside strings is not checked. Text whose indented form would be
// larger than kMaxIndentedBytes also gives nullopt: indentation grows with the
// square of the nesting depth, and callers then show the text as it is.
inline constexpr std::size_t kMaxIndentedBytes = 64 * 1024 * 1024;
std::optional<std::string> indent(std::string_view text);

// True when `text` is one well-formed JSON value with optional surrounding
// white space, nested at most kMaxDepth levels deep. UTF-8 inside strings is
// not checked.
bool valid(std::string_view text);

}  // namespace lorwick::support::json
