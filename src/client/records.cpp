/*
 * Maps JSON member names to the fields of the reply records and decodes reply text through those
 * tables. decodeReply passes the text and the record to support::json::decodeText, and the Record
 * specializations supply the field lists, each nested record having its own. The body of
 * decodeReply is here and not in the header, so callers elsewhere link against the instantiations
 * at the end.
 */
#include "client/records.h"

#include <array>

#include "support/json_record.h"

// The records' descriptions, nested records before the records that hold
// them.
namespace lorwick {

using support::json::field;

// A specialization has to be declared before anything instantiates Record for its type, so
// translationEntry comes ahead of noteDTO.
template <>
struct support::json::Record<client::translationEntry> {
  using R = client::translationEntry;
  // std::array deduces a single element type from its initializers, so field() must yield the same
  // type for an integer, a string and a bool; the array's size follows from the list.
  static constexpr std::array fields{
      field<&R::ID>("id"),
      field<&R::Lang>("lang"),
      field<&R::Title>("title"),
      field<&R::Stale>("stale"),
  };
};

template <>
struct support::json::Record<client::noteDTO> {
  using R = client::noteDTO;
  // A member not listed here counts as unknown and is ignored, so a field added to noteDTO keeps
  // its default until it gets an entry.
  static constexpr std::array fields{
      field<&R::ID>("id"),
      field<&R::Title>("title"),
      field<&R::Slug>("slug"),
      field<&R::Lang>("lang"),
      field<&R::TranslationOf>("translation_of"),
      field<&R::Translations>("translations"),
      field<&R::Status>("status"),
      field<&R::TrustLevel>("trust_level"),
      field<&R::Rev>("rev"),
      field<&R::Tags>("tags"),
      field<&R::Sources>("sources"),
      field<&R::Markdown>("markdown"),
      field<&R::Summary>("summary"),
      field<&R::AgentName>("agent_name"),
      field<&R::UpdatedAt>("updated_at"),
  };
};

template <>
struct support::json::Record<client::noteEnvelope> {
  using R = client::noteEnvelope;
  // The note sits one level down: {"note":{"id":7}} gives Note.ID == 7.
  static constexpr std::array fields{field<&R::Note>("note")};
};

template <>
struct support::json::Record<client::listReply> {
  using R = client::listReply;
  // Total is read from the reply, not counted from Notes, so the two can differ.
  static constexpr std::array fields{field<&R::Notes>("notes"), field<&R::Total>("total")};
};

template <>
struct support::json::Record<client::revisionEntry> {
  using R = client::revisionEntry;
  // "note" is a string here, while noteEnvelope and completionReply map the same member name to a
  // noteDTO.
  static constexpr std::array fields{
      field<&R::Rev>("rev"),
      field<&R::Editor>("editor_kind"),
      field<&R::AgentName>("agent_name"),
      field<&R::Note>("note"),
      field<&R::CreatedAt>("created_at"),
  };
};

template <>
struct support::json::Record<client::revisionsReply> {
  using R = client::revisionsReply;
  static constexpr std::array fields{field<&R::Revisions>("revisions")};
};

template <>
struct support::json::Record<client::taskEntry> {
  using R = client::taskEntry;
  // ID, NoteID and NoteRev are all 64-bit integers, so swapping two of these names would still
  // compile and decode without an error.
  static constexpr std::array fields{
      field<&R::ID>("id"),
      field<&R::NoteID>("note_id"),
      field<&R::Title>("title"),
      field<&R::NoteRev>("note_rev"),
      field<&R::SourceLang>("source_lang"),
      field<&R::TargetLang>("target_lang"),
      field<&R::URL>("url"),
  };
};

template <>
struct support::json::Record<client::taskListReply> {
  using R = client::taskListReply;
  static constexpr std::array fields{field<&R::Tasks>("tasks"), field<&R::Count>("count")};
};

template <>
struct support::json::Record<client::completionReply> {
  using R = client::completionReply;
  // Without a "note" member, Note keeps its defaults and its ID is 0.
  static constexpr std::array fields{field<&R::Message>("message"), field<&R::Note>("note")};
};

template <>
struct support::json::Record<client::pingReply> {
  using R = client::pingReply;
  // A reply that lacks "ok" leaves OK false.
  static constexpr std::array fields{
      field<&R::OK>("ok"),
      field<&R::Version>("version"),
      field<&R::Env>("env"),
  };
};

template <>
struct support::json::Record<client::searchHit> {
  using R = client::searchHit;
  static constexpr std::array fields{field<&R::ID>("id"), field<&R::Title>("title")};
};

template <>
struct support::json::Record<client::searchProbeReply> {
  using R = client::searchProbeReply;
  static constexpr std::array fields{field<&R::Hits>("hits")};
};

template <>
struct support::json::Record<client::keyEntry> {
  using R = client::keyEntry;
  static constexpr std::array fields{field<&R::Name>("name"), field<&R::Revoked>("revoked")};
};

template <>
struct support::json::Record<client::accountUser> {
  using R = client::accountUser;
  static constexpr std::array fields{field<&R::Uname>("uname")};
};

template <>
struct support::json::Record<client::accountReply> {
  using R = client::accountReply;
  static constexpr std::array fields{field<&R::User>("user"), field<&R::Keys>("keys")};
};

}  // namespace lorwick

namespace lorwick::client {

template <class R>
support::Status decodeReply(std::string_view text, R& out) {
  // Nothing is cleared here beforehand, which is why the caller has to bring a fresh record.
  return support::json::decodeText(text, out);
}

// Each type passed to decodeReply needs a line here; without one the call compiles but does not
// link. Nested records such as noteDTO are reached through their holders and need none.
template support::Status decodeReply(std::string_view, noteEnvelope&);
template support::Status decodeReply(std::string_view, listReply&);
template support::Status decodeReply(std::string_view, revisionsReply&);
template support::Status decodeReply(std::string_view, taskListReply&);
template support::Status decodeReply(std::string_view, completionReply&);
template support::Status decodeReply(std::string_view, pingReply&);
template support::Status decodeReply(std::string_view, searchProbeReply&);
template support::Status decodeReply(std::string_view, accountReply&);

}  // namespace lorwick::client
