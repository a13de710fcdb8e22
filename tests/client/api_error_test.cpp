// Service errors: the structured and the body-only path, the revision hint and
// the error text.
#include "client/api_error.h"

#include <gtest/gtest.h>

#include <string>

namespace lorwick::client {
namespace {

const std::string kPrefix409 = "lorwick API error (HTTP 409)";

TEST(ApiError, ParseAndText) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code, message, hint, raw;
    std::string text;
  };
  const std::string conflict =
      R"({"ok":false,"error":{"code":"rev_conflict","message":"stale rev"},"current":{"rev":7}})";
  const std::string withHint =
      R"({"error":{"code":"rev_conflict","message":"stale rev","hint":"reload"},"current":{"rev":7}})";
  const std::string html = "\n  <html><body>Bad gateway</body></html>\n";
  const std::string hintText = "the note is now at rev 7 -- re-read it and retry with that rev";
  const std::vector<Case> cases = {
      {"empty 500", 500, "", "", "", "", "", "lorwick API error (HTTP 500)"},
      {"blank", 500, " \n\t ", "", "", "", "", "lorwick API error (HTTP 500)"},
      {"html 502", 502, html, "", "", "", "<html><body>Bad gateway</body></html>",
       "lorwick API error (HTTP 502): <html><body>Bad gateway</body></html>"},
      {"conflict", 409, conflict, "rev_conflict", "stale rev", hintText, conflict,
       kPrefix409 + " rev_conflict: stale rev | hint: " + hintText},
      {"service hint wins", 409, withHint, "rev_conflict", "stale rev", "reload", withHint,
       kPrefix409 + " rev_conflict: stale rev | hint: reload"},
      {"rev 0", 409, R"({"error":{"code":"c","message":"m"},"current":{"rev":0}})", "c", "m", "",
       "", kPrefix409 + " c: m"},
      {"negative rev", 409, R"({"error":{"code":"c","message":"m"},"current":{"rev":-3}})", "c",
       "m", "", "", kPrefix409 + " c: m"},
      {"current null", 409, R"({"error":{"code":"c","message":"m"},"current":null})", "c", "m", "",
       "", kPrefix409 + " c: m"},
      {"error null", 409, R"({"error":null,"current":{"rev":7}})", "", "", "",
       R"({"error":null,"current":{"rev":7}})",
       kPrefix409 + R"(: {"error":null,"current":{"rev":7}})"},
      {"error a string", 400, R"({"error":"boom"})", "", "", "", R"({"error":"boom"})",
       R"(lorwick API error (HTTP 400): {"error":"boom"})"},
      {"empty error object", 404, "\n{\"error\":{}}\n", "", "", "", "\n{\"error\":{}}\n",
       "lorwick API error (HTTP 404): \n{\"error\":{}}\n"},
      {"code only", 403, R"({"error":{"code":"forbidden"}})", "forbidden", "", "", "",
       R"(lorwick API error (HTTP 403) forbidden: {"error":{"code":"forbidden"}})"},
      {"ok as a string", 400, R"({"ok":"no","error":{"code":"x","message":"m"}})", "", "", "",
       R"({"ok":"no","error":{"code":"x","message":"m"}})",
       R"(lorwick API error (HTTP 400): {"ok":"no","error":{"code":"x","message":"m"}})"},
      {"rev as a string", 409, R"({"error":{"code":"c","message":"m"},"current":{"rev":"7"}})", "",
       "", "", R"({"error":{"code":"c","message":"m"},"current":{"rev":"7"}})",
       kPrefix409 + R"(: {"error":{"code":"c","message":"m"},"current":{"rev":"7"}})"},
      {"names ignore case", 422, R"({"Error":{"CODE":"bad","Message":"m","HINT":"h"}})", "bad", "m",
       "h", "", "lorwick API error (HTTP 422) bad: m | hint: h"},
      {"trailing garbage", 500, R"({"error":{"code":"c"}} x)", "", "", "",
       R"({"error":{"code":"c"}} x)", R"(lorwick API error (HTTP 500): {"error":{"code":"c"}} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIError e = parseError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Hint, c.hint);
    if (!c.raw.empty() || c.code.empty()) {
      EXPECT_EQ(e.Raw, c.raw);
    } else {
      EXPECT_EQ(e.Raw, c.body);  // structured path keeps the whole body
    }
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(ApiError, BodyOnlyCutAtThreeHundredBytes) {
  struct Case {
    std::string body;
    std::string raw;
  };
  const std::string b300(300, 'x');
  const std::string e100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // "é": 200 bytes
    return s;
  }();
  const std::vector<Case> cases = {
      {"  " + b300 + "\n", b300},           // exactly 300 after trimming: whole
      {b300 + "y", b300 + "\xE2\x80\xA6"},  // 301: cut, 303 bytes in all
      {std::string(99, 'a') + e100 + "z", std::string(99, 'a') + e100.substr(0, 200) + "z"},
      {std::string(101, 'a') + e100,
       std::string(101, 'a') + e100.substr(0, 199) + "\xE2\x80\xA6"},  // splits é
      {"\xC2\xA0 text \xE2\x80\x83", "text"},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    APIError e = parseError(500, c.body);
    EXPECT_EQ(e.Raw, c.raw);
  }
  EXPECT_EQ(parseError(500, b300 + "y").Raw.size(), 303u);
}

TEST(ApiError, ToErrorCarriesThePayloadAtTheTop) {
  APIError e =
      parseError(409, R"({"error":{"code":"rev_conflict","message":"m"},"current":{"rev":2}})");
  support::Error err = toError(e);
  EXPECT_EQ(err.message(), e.text());
  const APIError* found = err.find<APIError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "rev_conflict");
  EXPECT_EQ(found->Hint, "the note is now at rev 2 -- re-read it and retry with that rev");
  EXPECT_NE(err.payload<APIError>(), nullptr);
}

}  // namespace
}  // namespace lorwick::client
