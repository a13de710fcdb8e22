/*
 * Turns the body of a failed reply into an APIError, and that into the error value callers pass
 * on. The body is decoded into the private records below, whose JSON member names are bound by the
 * Record specialisations, so these have to be declared ahead of parseError. A body with an error
 * member gives the structured form and any other body the body-only form; text() prints both from
 * their fields.
 */
#include "client/api_error.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "support/json_record.h"
#include "support/text.h"

namespace lorwick::client {

namespace {

constexpr std::size_t kRawCut = 300;

// The error body the service sends with a failed reply; every member may be
// missing.
struct ErrorDetail {
  std::string Code;
  std::string Message;
  std::string Hint;
};

// Only the revision is taken from the current note, to build a hint; the note's other members stay
// available in Raw.
struct CurrentNote {
  std::int64_t Rev = 0;
};

struct ErrorBody {
  bool OK = false;
  std::optional<ErrorDetail> Error;
  std::optional<CurrentNote> Current;
};

}  // namespace

}  // namespace lorwick::client

namespace lorwick {

using support::json::field;

template <>
struct support::json::Record<client::ErrorDetail> {
  using R = client::ErrorDetail;
  static constexpr std::array fields{
      field<&R::Code>("code"),
      field<&R::Message>("message"),
      field<&R::Hint>("hint"),
  };
};

template <>
struct support::json::Record<client::CurrentNote> {
  static constexpr std::array fields{field<&client::CurrentNote::Rev>("rev")};
};

template <>
struct support::json::Record<client::ErrorBody> {
  using R = client::ErrorBody;
  static constexpr std::array fields{
      field<&R::OK>("ok"),
      field<&R::Error>("error"),
      field<&R::Current>("current"),
  };
};

}  // namespace lorwick

namespace lorwick::client {

std::string APIError::text() const {
  std::string out = fmt::format("lorwick API error (HTTP {})", Status);
  if (!Code.empty()) out += " " + Code;
  if (!Message.empty()) out += ": " + Message;
  if (!Hint.empty()) out += " | hint: " + Hint;
  // A structured error without a message therefore prints its whole, uncut body here.
  if (!Raw.empty() && Message.empty()) out += ": " + Raw;
  return out;
}

APIError parseError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  std::optional<ErrorBody> decoded;
  // The record is kept only when decoding succeeds, so a half-filled one is never used.
  if (ErrorBody b; support::json::decodeText(body, b)) decoded = std::move(b);
  // Valid JSON without an error member, such as {"ok":false}, also ends here and keeps its text in
  // Raw.
  if (!decoded || !decoded->Error) {
    e.Raw = support::cutBytes(support::trimSpace(body), kRawCut);
    return e;
  }
  e.Code = decoded->Error->Code;
  e.Message = decoded->Error->Message;
  e.Hint = decoded->Error->Hint;
  e.Raw = std::string(body);
  // A hint from the service wins. Rev is 0 when the body lacks it, hence the test; a current rev
  // of 7 gives "the note is now at rev 7 ...".
  if (e.Hint.empty() && decoded->Current && decoded->Current->Rev > 0) {
    e.Hint = fmt::format("the note is now at rev {} -- re-read it and retry with that rev",
                         decoded->Current->Rev);
  }
  return e;
}

support::Error toError(APIError e) {
  // The text has to be built before e is moved into the payload.
  std::string text = e.text();
  return support::Error::typed(std::move(text), std::move(e));
}

}  // namespace lorwick::client
