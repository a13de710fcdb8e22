// The one description of a JSON record: which members an object may have,
// the JSON type of each, and (for a C++ record) where each value goes. The
// same description serves the three uses, with the rules in which they
// differ as its parameters:
//  - service replies, read straight from their text into a record
//    (decodeText): keys matched exactly, else ignoring case; unknown members
//    ignored; integers are plain integer tokens in range; null leaves a
//    member as it is and empties a list; the later of repeated members wins;
//  - tool arguments, checked in their value tree (checkTree) and decoded by
//    the tools: keys exact; undeclared keys a fault; integers judged by their
//    double value; null fits only lists; required keys;
//  - method params, checked in their value tree: keys exact; unknown members
//    ignored; null fits anywhere.
// Faults of the tree check come back as a Fault for the caller to word in
// its own texts; the reply reading words its own ("json: cannot unmarshal").
//
// A record type is described by field<&R::member>("key") entries; a nested
// record or list of records finds its own fields through Record<T>::fields.
//
// Thread safety: descriptions are constants; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace lorwick::support::json {

// What a member holds, as JSON.
enum class Kind : std::uint8_t {
  kAny,                 // any value
  kString,              // a text
  kInteger,             // a whole number within the signed 64-bit range
  kNumber,              // any number
  kBool,                // true or false
  kObject,              // an object; a nested record when `members` are given
  kArray,               // an array of anything
  kStringList,          // an array of texts
  kOptionalStringList,  // the same, where "not given" differs from empty
  kObjectList,          // an array of nested records
  kOptionalObject,      // a nested record that may be absent (null makes it so)
  kStringMap,           // an object whose member values are texts
};

struct Field;
using Shape = std::span<const Field>;

// How a C++ record reaches one member, for the kinds that store a value.
struct Access {
  void* (*member)(void* record);
  // Lists of records: empties the list, and adds an element (its address).
  // Records that may be absent: makes the record absent, and gives it (made
  // when absent).
  void (*clear)(void* member) = nullptr;
  void* (*append)(void* member) = nullptr;
};

struct Field {
  std::string_view key;
  Kind kind = Kind::kAny;
  Shape members = {};              // kObject, kObjectList: the nested record's fields
  const Access* access = nullptr;  // null: a shape only, nothing is stored
  bool required = false;           // tool arguments: the key may not be left out
  std::string_view description = {};
};

// The parameters in which the uses differ (see above).
struct Rules {
  // A member matches a field by its exact key, else by the key with case
  // folded.
  bool foldKeys = false;
  // Members that no field names are a fault.
  bool closed = false;
  // An integer is a number whose double has no fraction (20.0 is 20), rather
  // than a plain integer token.
  bool integersAsDoubles = false;
  // Null fits a text, number, boolean or object member (leaving it as it
  // is); otherwise it fits only lists.
  bool nullFits = true;
};
inline constexpr Rules kReplyRules{true, false, false, true};
inline constexpr Rules kArgumentRules{false, true, true, false};
inline constexpr Rules kParamsRules{false, false, false, true};

// The record types that describe themselves: a specialisation with a static
// constexpr `fields` array.
template <class T>
struct Record;

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Element = T;
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Owner = R;
  using Type = T;
};

template <class T>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kString;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Kind::kInteger;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return Kind::kStringList;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return Kind::kOptionalStringList;
  } else if constexpr (IsVector<T>::value) {
    return Kind::kObjectList;
  } else if constexpr (IsOptional<T>::value) {
    return Kind::kOptionalObject;
  } else {
    return Kind::kObject;
  }
}

template <auto M>
inline constexpr Access kAccessOf = [] {
  using R = typename MemberOf<decltype(M)>::Owner;
  using T = typename MemberOf<decltype(M)>::Type;
  Access a{[](void* r) -> void* { return &(static_cast<R*>(r)->*M); }};
  if constexpr (kindOf<T>() == Kind::kObjectList) {
    a.clear = [](void* l) { static_cast<T*>(l)->clear(); };
    a.append = [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
  } else if constexpr (kindOf<T>() == Kind::kOptionalObject) {
    a.clear = [](void* o) { static_cast<T*>(o)->reset(); };
    a.append = [](void* o) -> void* {
      T& opt = *static_cast<T*>(o);
      if (!opt) opt.emplace();
      return &*opt;
    };
  }
  return a;
}();

template <class T>
constexpr Shape nestedFields() {
  if constexpr (kindOf<T>() == Kind::kObjectList) {
    return Record<typename IsVector<T>::Element>::fields;
  } else if constexpr (kindOf<T>() == Kind::kOptionalObject) {
    return Record<typename IsOptional<T>::Element>::fields;
  } else if constexpr (kindOf<T>() == Kind::kObject) {
    return Record<T>::fields;
  } else {
    return {};
  }
}

}  // namespace detail

// One entry of a record's description: field<&noteDTO::ID>("id").
template <auto M>
constexpr Field field(std::string_view key, bool required = false,
                      std::string_view description = {}) {
  using T = typename detail::MemberOf<decltype(M)>::Type;
  return Field{key,      detail::kindOf<T>(), detail::nestedFields<T>(), &detail::kAccessOf<M>,
               required, description};
}

// True when a member name stands for the key with case folded (ASCII case,
// and the two other characters whose simple case folding is an ASCII letter:
// the long s for "s" and the Kelvin sign for "k").
bool keyMatchesFold(std::string_view key, std::string_view name);

// The field a member name stands for: the exact key first, else (folding
// keys) the first whose key the name matches with case folded; null when
// none does.
const Field* findField(Shape fields, std::string_view name, const Rules& rules);

// Reads `text`, exactly one JSON value, into the record at `record`
// (described by `fields`) by the reply rules; `reset` makes the record fresh,
// should the text have to be read again the careful way (see
// json_record.cpp). Fails with the reader's text for a fault of the text
// (wherever it is), else with "json: cannot unmarshal <what> into field
// <path> of type <type>" for the first member of the wrong type.
Status decodeText(std::string_view text, Shape fields, void* record, void (*reset)(void*));

// Fills `out` from `text`. Fields that the text leaves out (or sets to null)
// keep what `out` held, except that a text which repeats a member or holds
// one of the wrong type is read into a fresh record.
template <class R>
Status decodeText(std::string_view text, R& out) {
  return decodeText(text, Record<R>::fields, &out, [](void* r) { *static_cast<R*>(r) = R{}; });
}

// A fault found in a value tree: what, where, and what was wanted and found.
struct Fault {
  enum class What : std::uint8_t { kType, kUndeclared, kMissing };
  What what = What::kType;
  // The keys that lead from the top object to it, outermost first (a text
  // map's member key included); `inItems` when it is an element of the list
  // named last.
  std::vector<std::string_view> path;
  bool inItems = false;
  Kind want = Kind::kAny;
  const Value* found = nullptr;
  std::vector<std::string> keys;  // kUndeclared (sorted), kMissing (in field order)
};

// Checks the object `v` against `fields`: each declared member it holds, in
// field order (a list's entries in order after the list itself), then (when
// closed) undeclared keys, then required keys; the first fault, or nothing.
std::optional<Fault> checkTree(const Value& v, Shape fields, const Rules& rules);
// The same for one value against one field's kind (and members).
std::optional<Fault> checkTree(const Value& v, const Field& f, const Rules& rules);

// The type name of a kind as a JSON Schema would say it ("string",
// "integer", "boolean", ...).
std::string_view schemaName(Kind k);

}  // namespace lorwick::support::json
