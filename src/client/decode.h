// The one reader behind every reply record: a record lists its fields once
// (JSON key and member pointer) and readValue() does the rest by the lenient
// rules for service replies:
//  - a member matches a field by its exact key, else ignoring ASCII case;
//  - members no field names are ignored; of repeated members the later wins;
//  - null leaves a field as it is (records start empty), empties a list and
//    makes an optional nested record absent;
//  - the JSON type must fit: a string for a number, 3.0 or 1e3 or an
//    out-of-range number for an integer, an object where a list belongs, a
//    number inside a list of texts: each fails the whole decode.
//
// A record type opts in with a specialisation of Fields<R> holding a static
// `list` of field(...) entries; nested records must be specialised before the
// records that hold them.
//
// Thread safety: stateless functions over caller-owned values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace lorwick::client::decode {

using support::json::Value;

// Where a decode stands, and what went wrong.
struct State {
  std::string path;  // "note.tags[2]"
  std::string error;
};

template <class R>
struct Field {
  std::string_view key;
  bool (*read)(const Value&, R&, State&);
  // The same, straight from the text (see readText below).
  bool (*readText)(support::json::Reader&, R&);
};

template <class R>
struct Fields;  // specialised per record: static const std::array<Field<R>, N> list

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

bool keyMatchesFold(std::string_view key, std::string_view name);
bool typeFault(const Value& v, std::string_view want, State& s);

bool readValue(const Value& v, std::int64_t& out, State& s);
bool readValue(const Value& v, std::string& out, State& s);
bool readValue(const Value& v, bool& out, State& s);

template <class T>
bool readValue(const Value& v, std::vector<T>& out, State& s);
template <class T>
bool readValue(const Value& v, std::optional<T>& out, State& s);
template <class R>
requires requires {
  Fields<R>::list;
}
bool readValue(const Value& v, R& out, State& s);

template <class T>
bool readValue(const Value& v, std::vector<T>& out, State& s) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isArray()) return typeFault(v, "list", s);
  const auto& items = v.asArray();
  std::vector<T> result(items.size());
  std::size_t mark = s.path.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    s.path += '[';
    s.path += std::to_string(i);
    s.path += ']';
    if (!readValue(items[i], result[i], s)) return false;
    s.path.resize(mark);
  }
  out = std::move(result);
  return true;
}

template <class T>
bool readValue(const Value& v, std::optional<T>& out, State& s) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return readValue(v, *out, s);
}

// The field a member name stands for: the exact name first, else the first
// field whose name it matches with case folded; null when none does.
template <class R>
const Field<R>* findField(std::string_view name) {
  for (const auto& f : Fields<R>::list) {
    if (f.key == name) return &f;
  }
  for (const auto& f : Fields<R>::list) {
    if (keyMatchesFold(f.key, name)) return &f;
  }
  return nullptr;
}

template <class R>
requires requires {
  Fields<R>::list;
}
bool readValue(const Value& v, R& out, State& s) {
  if (v.isNull()) return true;
  if (!v.isObject()) return typeFault(v, "object", s);
  for (const auto& [name, member] : v.asObject()) {
    const Field<R>* match = findField<R>(name);
    if (match == nullptr) continue;
    std::size_t mark = s.path.size();
    if (!s.path.empty()) s.path += ".";
    s.path += match->key;
    if (!match->read(member, out, s)) return false;
    s.path.resize(mark);
  }
  return true;
}

// Reading straight from the text, by the same rules, for the replies that
// need nothing more: these give up (false) on anything the tree reading
// would word as a fault, and on a field met twice in one object; the caller
// then reads the tree. On what they accept they fill exactly what
// readValue() would.
using support::json::Reader;

bool readText(Reader& c, std::int64_t& out);
bool readText(Reader& c, std::string& out);
bool readText(Reader& c, bool& out);
template <class T>
bool readText(Reader& c, std::vector<T>& out);
template <class T>
bool readText(Reader& c, std::optional<T>& out);
template <class R>
requires requires {
  Fields<R>::list;
}
bool readText(Reader& c, R& out);

template <class T>
bool readText(Reader& c, std::vector<T>& out) {
  const Reader::Kind kind = c.peek();
  if (kind == Reader::Kind::kNull) {
    out.clear();
    return c.readNull();
  }
  if (kind != Reader::Kind::kArray || !c.beginArray()) return false;
  std::vector<T> result;
  while (c.nextElement()) {
    if (!readText(c, result.emplace_back())) return false;
  }
  if (c.failed()) return false;
  out = std::move(result);
  return true;
}

template <class T>
bool readText(Reader& c, std::optional<T>& out) {
  if (c.peek() == Reader::Kind::kNull) {
    out.reset();
    return c.readNull();
  }
  if (!out) out.emplace();
  return readText(c, *out);
}

template <class R>
requires requires {
  Fields<R>::list;
}
bool readText(Reader& c, R& out) {
  const Reader::Kind kind = c.peek();
  if (kind == Reader::Kind::kNull) return c.readNull();
  if (kind != Reader::Kind::kObject || !c.beginObject()) return false;
  static_assert(Fields<R>::list.size() <= 64, "fields met are kept as bits");
  std::uint64_t met = 0;
  std::string_view name;
  while (c.nextKey(name)) {
    const Field<R>* match = findField<R>(name);
    if (match == nullptr) {
      if (!c.skip()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << (match - Fields<R>::list.data());
    if ((met & bit) != 0) return false;
    met |= bit;
    if (!match->readText(c, out)) return false;
  }
  return !c.failed();
}

// One entry of a record's field list: field<&noteDTO::ID>("id").
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return Field<R>{key, [](const Value& v, R& r, State& s) { return readValue(v, r.*Member, s); },
                  [](Reader& c, R& r) { return readText(c, r.*Member); }};
}

// Fills a fresh `out` straight from `text`; false, and `out` fresh again,
// when the text must be read the full way (parse, then decodeInto) instead.
template <class R>
bool decodeText(std::string_view text, R& out) {
  Reader c(text);
  if (readText(c, out) && c.finish()) return true;
  out = R{};
  return false;
}

// Decodes `v` into `out`; on failure a "json: cannot unmarshal ..." error.
template <class R>
support::Status decodeInto(const Value& v, R& out) {
  State s;
  if (readValue(v, out, s)) return {};
  return support::fail(std::move(s.error));
}

}  // namespace lorwick::client::decode
