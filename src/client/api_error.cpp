/*
 * Turns the status and body of a failed reply into an APIError and words it as text. The body is
 * parsed as JSON and decoded through the Fields lists into private records, which are dropped once
 * their members are copied out. A body that gives no error object survives only as raw text, and
 * text() then puts that in the message's place.
 */
#include "client/api_error.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "client/decode.h"
#include "support/json.h"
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

struct CurrentNote {
  std::int64_t Rev = 0;
};

struct ErrorBody {
  bool OK = false;
  std::optional<ErrorDetail> Error;
  std::optional<CurrentNote> Current;
};

}  // namespace

namespace decode {

template <>
struct Fields<ErrorDetail> {
  static constexpr std::array list{
      field<&ErrorDetail::Code>("code"),
      field<&ErrorDetail::Message>("message"),
      field<&ErrorDetail::Hint>("hint"),
  };
};

template <>
struct Fields<CurrentNote> {
  static constexpr std::array list{field<&CurrentNote::Rev>("rev")};
};

template <>
struct Fields<ErrorBody> {
  static constexpr std::array list{
      field<&ErrorBody::OK>("ok"),
      field<&ErrorBody::Error>("error"),
      field<&ErrorBody::Current>("current"),
  };
};

}  // namespace decode

std::string APIError::text() const {
  std::string out = fmt::format("lorwick API error (HTTP {})", Status);
  if (!Code.empty()) out += " " + Code;
  if (!Message.empty()) out += ": " + Message;
  if (!Hint.empty()) out += " | hint: " + Hint;
  // Raw also holds the whole body of a structured error, so it is shown only when no message
  // explains the failure.
  if (!Raw.empty() && Message.empty()) out += ": " + Raw;
  return out;
}

APIError parseError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  std::optional<ErrorBody> decoded;
  if (auto v = support::json::parse(body)) {
    ErrorBody b;
    if (decode::decodeInto(*v, b)) decoded = std::move(b);
  }
  // JSON that decodes is not enough: {"ok":false} has no error member and is kept as raw text too.
  if (!decoded || !decoded->Error) {
    e.Raw = support::cutBytes(support::trimSpace(body), kRawCut);
    return e;
  }
  e.Code = decoded->Error->Code;
  e.Message = decoded->Error->Message;
  e.Hint = decoded->Error->Hint;
  e.Raw = std::string(body);
  // A hint from the service wins. Without one, a current rev of 7 yields "now at rev 7", while a
  // missing rev stays 0 and adds nothing.
  if (e.Hint.empty() && decoded->Current && decoded->Current->Rev > 0) {
    e.Hint = fmt::format("the note is now at rev {} -- re-read it and retry with that rev",
                         decoded->Current->Rev);
  }
  return e;
}

support::Error toError(APIError e) {
  // The text must be made first, because the next line moves the record away.
  std::string text = e.text();
  return support::Error::typed(std::move(text), std::move(e));
}

}  // namespace lorwick::client
