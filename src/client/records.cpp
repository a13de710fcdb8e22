#include "client/records.h"

#include <array>
#include <charconv>
#include <system_error>

#include "client/decode.h"

namespace lorwick::client {

namespace decode {

namespace {

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case support::json::Type::kNumber:
      return "number " + v.asNumber().text;
    case support::json::Type::kBool:
      return "bool";
    case support::json::Type::kArray:
      return "array";
    default:
      return std::string(support::json::typeName(v.type()));
  }
}

}  // namespace

bool keyMatchesFold(std::string_view key, std::string_view name) {
  // Keys are ASCII. Of all other characters only two fold to an ASCII
  // letter under Unicode's simple case folding, which is how member names
  // are matched: the long s (U+017F) to "s" and the Kelvin sign (U+212A) to
  // "k".
  static constexpr std::string_view kLongS = "\xC5\xBF";
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::size_t j = 0;
  for (char k : key) {
    if (j >= name.size()) return false;
    const char c = foldAscii(k);
    if (static_cast<unsigned char>(name[j]) < 0x80) {
      if (foldAscii(name[j]) != c) return false;
      ++j;
    } else if (c == 's' && name.substr(j, kLongS.size()) == kLongS) {
      j += kLongS.size();
    } else if (c == 'k' && name.substr(j, kKelvin.size()) == kKelvin) {
      j += kKelvin.size();
    } else {
      return false;
    }
  }
  return j == name.size();
}

bool typeFault(const Value& v, std::string_view want, State& s) {
  if (s.path.empty()) {
    s.error =
        "json: cannot unmarshal " + describe(v) + " into a value of type " + std::string(want);
  } else {
    s.error = "json: cannot unmarshal " + describe(v) + " into field " + s.path + " of type " +
              std::string(want);
  }
  return false;
}

bool readText(Reader& c, std::int64_t& out) {
  const Reader::Kind kind = c.peek();
  if (kind == Reader::Kind::kNull) return c.readNull();
  std::string_view token;
  if (kind != Reader::Kind::kNumber || !c.readNumber(token)) return false;
  // A plain integer in range, as Value::toInt64 reads one; anything else is
  // the tree reading's to word.
  std::int64_t v = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return false;
  out = v;
  return true;
}

bool readText(Reader& c, std::string& out) {
  const Reader::Kind kind = c.peek();
  if (kind == Reader::Kind::kNull) return c.readNull();
  return kind == Reader::Kind::kString && c.readString(out);
}

bool readText(Reader& c, bool& out) {
  const Reader::Kind kind = c.peek();
  if (kind == Reader::Kind::kNull) return c.readNull();
  return kind == Reader::Kind::kBool && c.readBool(out);
}

bool readValue(const Value& v, std::int64_t& out, State& s) {
  if (v.isNull()) return true;
  if (!v.isNumber()) return typeFault(v, "integer", s);
  auto n = v.toInt64();
  if (!n) return typeFault(v, "integer", s);
  out = *n;
  return true;
}

bool readValue(const Value& v, std::string& out, State& s) {
  if (v.isNull()) return true;
  if (!v.isString()) return typeFault(v, "string", s);
  out = v.asString();
  return true;
}

bool readValue(const Value& v, bool& out, State& s) {
  if (v.isNull()) return true;
  if (!v.isBool()) return typeFault(v, "bool", s);
  out = v.asBool();
  return true;
}

// The field lists, nested records before the records that hold them.

template <>
struct Fields<translationEntry> {
  static constexpr std::array list{
      field<&translationEntry::ID>("id"),
      field<&translationEntry::Lang>("lang"),
      field<&translationEntry::Title>("title"),
      field<&translationEntry::Stale>("stale"),
  };
};

template <>
struct Fields<noteDTO> {
  static constexpr std::array list{
      field<&noteDTO::ID>("id"),
      field<&noteDTO::Title>("title"),
      field<&noteDTO::Slug>("slug"),
      field<&noteDTO::Lang>("lang"),
      field<&noteDTO::TranslationOf>("translation_of"),
      field<&noteDTO::Translations>("translations"),
      field<&noteDTO::Status>("status"),
      field<&noteDTO::TrustLevel>("trust_level"),
      field<&noteDTO::Rev>("rev"),
      field<&noteDTO::Tags>("tags"),
      field<&noteDTO::Sources>("sources"),
      field<&noteDTO::Markdown>("markdown"),
      field<&noteDTO::Summary>("summary"),
      field<&noteDTO::AgentName>("agent_name"),
      field<&noteDTO::UpdatedAt>("updated_at"),
  };
};

template <>
struct Fields<noteEnvelope> {
  static constexpr std::array list{field<&noteEnvelope::Note>("note")};
};

template <>
struct Fields<listReply> {
  static constexpr std::array list{field<&listReply::Notes>("notes"),
                                   field<&listReply::Total>("total")};
};

template <>
struct Fields<revisionEntry> {
  static constexpr std::array list{
      field<&revisionEntry::Rev>("rev"),
      field<&revisionEntry::Editor>("editor_kind"),
      field<&revisionEntry::AgentName>("agent_name"),
      field<&revisionEntry::Note>("note"),
      field<&revisionEntry::CreatedAt>("created_at"),
  };
};

template <>
struct Fields<revisionsReply> {
  static constexpr std::array list{field<&revisionsReply::Revisions>("revisions")};
};

template <>
struct Fields<taskEntry> {
  static constexpr std::array list{
      field<&taskEntry::ID>("id"),
      field<&taskEntry::NoteID>("note_id"),
      field<&taskEntry::Title>("title"),
      field<&taskEntry::NoteRev>("note_rev"),
      field<&taskEntry::SourceLang>("source_lang"),
      field<&taskEntry::TargetLang>("target_lang"),
      field<&taskEntry::URL>("url"),
  };
};

template <>
struct Fields<taskListReply> {
  static constexpr std::array list{field<&taskListReply::Tasks>("tasks"),
                                   field<&taskListReply::Count>("count")};
};

template <>
struct Fields<completionReply> {
  static constexpr std::array list{field<&completionReply::Message>("message"),
                                   field<&completionReply::Note>("note")};
};

template <>
struct Fields<pingReply> {
  static constexpr std::array list{
      field<&pingReply::OK>("ok"),
      field<&pingReply::Version>("version"),
      field<&pingReply::Env>("env"),
  };
};

template <>
struct Fields<searchHit> {
  static constexpr std::array list{field<&searchHit::ID>("id"), field<&searchHit::Title>("title")};
};

template <>
struct Fields<searchProbeReply> {
  static constexpr std::array list{field<&searchProbeReply::Hits>("hits")};
};

template <>
struct Fields<keyEntry> {
  static constexpr std::array list{field<&keyEntry::Name>("name"),
                                   field<&keyEntry::Revoked>("revoked")};
};

template <>
struct Fields<accountUser> {
  static constexpr std::array list{field<&accountUser::Uname>("uname")};
};

template <>
struct Fields<accountReply> {
  static constexpr std::array list{field<&accountReply::User>("user"),
                                   field<&accountReply::Keys>("keys")};
};

}  // namespace decode

support::Status decodeRecord(const support::json::Value& v, noteEnvelope& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, listReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, revisionsReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, taskListReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, completionReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, pingReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, searchProbeReply& out) {
  return decode::decodeInto(v, out);
}
support::Status decodeRecord(const support::json::Value& v, accountReply& out) {
  return decode::decodeInto(v, out);
}

template <class R>
bool decodeStraight(std::string_view text, R& out) {
  return decode::decodeText(text, out);
}

template <class R>
support::Status decodeReply(std::string_view text, R& out) {
  if (decodeStraight(text, out)) return {};
  auto v = support::json::parse(text);
  if (!v) return std::unexpected(v.error());
  return decodeRecord(*v, out);
}

template support::Status decodeReply(std::string_view, noteEnvelope&);
template support::Status decodeReply(std::string_view, listReply&);
template support::Status decodeReply(std::string_view, revisionsReply&);
template support::Status decodeReply(std::string_view, taskListReply&);
template support::Status decodeReply(std::string_view, completionReply&);
template support::Status decodeReply(std::string_view, pingReply&);
template support::Status decodeReply(std::string_view, searchProbeReply&);
template support::Status decodeReply(std::string_view, accountReply&);

template bool decodeStraight(std::string_view, noteEnvelope&);
template bool decodeStraight(std::string_view, listReply&);
template bool decodeStraight(std::string_view, revisionsReply&);
template bool decodeStraight(std::string_view, taskListReply&);
template bool decodeStraight(std::string_view, completionReply&);
template bool decodeStraight(std::string_view, pingReply&);
template bool decodeStraight(std::string_view, searchProbeReply&);
template bool decodeStraight(std::string_view, accountReply&);

}  // namespace lorwick::client
