// parseError and every reply record decoder, fed a body as the service (or
// anyone between it and us) might send it.
//
// Oracles:
//  - parseError never fails: its result is either the structured error, whose
//    Raw is the whole body, or the body-only error, whose Raw is the body
//    trimmed and cut to 300 bytes and an ellipsis with no code, message or
//    hint; its text is built from those fields in the fixed order;
//  - the error result of a conflict starts with the error's text, carries the
//    advice for its code, and shows the server copy cut to 4000 bytes;
//  - each record decoder fails with the reader's own text on a body that is
//    not one JSON value, else either fills its record or fails with a
//    "json: cannot unmarshal" text; the body written out again (from its
//    value tree) decodes to the very same record or the very same text;
//  - a decoded note renders as a page without failing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_error.h"
#include "client/records.h"
#include "fuzz_check.h"
#include "support/json.h"
#include "support/text.h"
#include "tools/outcome.h"
#include "tools/reading.h"

namespace {

using namespace lorwick;
namespace json = support::json;

void checkError(int status, std::string_view body) {
  const client::APIError e = client::parseError(status, body);
  FUZZ_CHECK(e.Status == status, "status changed");
  const bool bodyOnly = e.Code.empty() && e.Message.empty() && e.Hint.empty() &&
                        e.Raw == support::cutBytes(support::trimSpace(body), 300);
  FUZZ_CHECK(bodyOnly || e.Raw == body, "Raw is neither the whole body nor its trimmed cut");
  FUZZ_CHECK(e.Raw.size() <= 303 || e.Raw == body, "a body-only Raw longer than its cut");

  std::string want = "lorwick API error (HTTP " + std::to_string(status) + ")";
  if (!e.Code.empty()) want += " " + e.Code;
  if (!e.Message.empty()) want += ": " + e.Message;
  if (!e.Hint.empty()) want += " | hint: " + e.Hint;
  if (!e.Raw.empty() && e.Message.empty()) want += ": " + e.Raw;
  FUZZ_CHECK(e.text() == want, "error text " + e.text() + "\nwant " + want);

  const protocol::ToolResult r = tools::toolError(client::toError(e));
  FUZZ_CHECK(r.isError && r.texts.size() == 1, "toolError gave no single error text");
  const std::string& text = r.texts[0];
  std::string head = e.text() + std::string(tools::adviceFor(e.Code));
  FUZZ_CHECK(text.rfind(head, 0) == 0, "toolError text does not start with the error text");
  if (status == 409 && !e.Raw.empty()) {
    const std::string copy = support::cutBytes(tools::prettyJSON(e.Raw), tools::kServerCopyCap);
    FUZZ_CHECK(text == head + "\n\nCurrent server copy:\n" + copy, "wrong conflict text");
  } else {
    FUZZ_CHECK(text == head, "text added to a non-conflict error");
  }
}

// Decodes the body, and the body as its value tree writes it again; both
// must come to the same end.
template <class R>
void checkRecord(std::string_view body, const support::Result<json::Value>& v, const char* name,
                 const std::function<void(const R&)>& use = nullptr) {
  R first;
  support::Status a = client::decodeReply(body, first);
  if (!v) {
    FUZZ_CHECK(!a && a.error().message() == v.error().message(),
               std::string(name) + ": a body that does not read gave " +
                   (a ? std::string("a record") : a.error().message()));
    return;
  }
  R second;
  support::Status b = client::decodeReply(json::write(*v), second);
  FUZZ_CHECK(a.has_value() == b.has_value() &&
                 (a ? first == second : a.error().message() == b.error().message()),
             std::string(name) + ": decoding differs after a write and read");
  if (!a) {
    FUZZ_CHECK(a.error().message().rfind("json: cannot unmarshal ", 0) == 0,
               std::string(name) + ": unexpected failure text " + a.error().message());
    return;
  }
  if (use) use(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  checkError(409, body);
  checkError(500, body);

  const auto v = json::parse(body);
  checkRecord<client::noteEnvelope>(body, v, "noteEnvelope", [](const client::noteEnvelope& e) {
    const std::string page = tools::renderNotePage(e.Note, "https://kb.example");
    FUZZ_CHECK(!page.empty(), "an empty note page");
  });
  checkRecord<client::listReply>(body, v, "listReply");
  checkRecord<client::revisionsReply>(body, v, "revisionsReply");
  checkRecord<client::taskListReply>(body, v, "taskListReply");
  checkRecord<client::completionReply>(body, v, "completionReply");
  checkRecord<client::pingReply>(body, v, "pingReply");
  checkRecord<client::searchProbeReply>(body, v, "searchProbeReply");
  checkRecord<client::accountReply>(body, v, "accountReply");
  return 0;
}
