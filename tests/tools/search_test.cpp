// search_notes against the loopback service: the request's query, the
// digest returned verbatim or the payload indented, and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/handler_fixture.h"

namespace lorwick::tools {
namespace {

using fakes::Reply;

// Pins the query string search_notes sends and the text it returns for each requested format. A
// call passes through blank-query validation, then one GET, then either the body as it came or its
// indented form. The tests queue the body, call the tool through HandlerTest and compare the
// recorded request with the expected one.
class SearchTest : public HandlerTest {};

TEST_F(SearchTest, RequestAndText) {
  // Holds a piece of JSON inside Markdown, which must come back untouched.
  const std::string digest = "## Hits\n\n1. **STA** -- {\"not\": \"indented\"}\n";
  const std::string payload = R"({"hits":[{"id":1}],"empty":{}})";
  const std::string indented =
      "{\n  \"hits\": [\n    {\n      \"id\": 1\n    }\n  ],\n"
      "  \"empty\": {}\n}";
  struct Case {
    const char* args;
    const char* target;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"query":"STA"})", "/api/v1/search?format=md&q=STA", digest, digest},
      {R"({"query":"a b","scope":"mine","tag":"STA","trust":"verified","sort":"recent",
           "limit":5,"format":"md","budget":3000})",
       "/api/v1/search?budget=3000&format=md&limit=5&q=a+b&scope=mine&sort=recent&tag=STA&"
       "trust=verified",
       digest, digest},
      // The query goes out untrimmed; only the format is normalised.
      {R"({"query":" x ","format":" JSON "})", "/api/v1/search?format=json&q=+x+", payload,
       indented},
      {R"({"query":"x","format":"Md"})", "/api/v1/search?format=md&q=x", payload, payload},
      {R"({"query":"x","format":"\u00c4B"})", "/api/v1/search?format=%C3%A4b&q=x", payload,
       indented},
      {R"({"query":"x","format":"xml"})", "/api/v1/search?format=xml&q=x", "<hits/>", "<hits/>"},
      {R"({"query":"x","format":"   "})", "/api/v1/search?format=md&q=x", digest, digest},
      // Counts only when positive, never clamped; texts whenever non-empty.
      {R"({"query":"x","limit":0,"budget":-1,"scope":""})", "/api/v1/search?format=md&q=x", digest,
       digest},
      {R"({"query":"x","limit":500,"scope":" "})", "/api/v1/search?format=md&limit=500&q=x&scope=+",
       digest, digest},
      {R"({"query":"&=/+"})", "/api/v1/search?format=md&q=%26%3D%2F%2B", digest, digest},
      // An empty success body is an empty text in every form.
      {R"({"query":"x"})", "/api/v1/search?format=md&q=x", "", ""},
      {R"({"query":"x","format":"json"})", "/api/v1/search?format=json&q=x", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    // Each reply claims to be Markdown, the JSON ones included, so the choice to indent must
    // follow the requested format and not the content type.
    svc_.enqueue(Reply::text(200, "text/markdown; charset=utf-8", c.body));
    EXPECT_EQ(ok("search_notes", c.args), c.text);
    auto reqs = requests();
    // Exactly one more request per case; it also keeps reqs[i] in range.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, c.target);
    EXPECT_EQ(reqs[i].body, "");
  }
}

TEST_F(SearchTest, BlankQueryMakesNoRequest) {
  for (const char* args : {R"({"query":"   "})", R"({"query":""})", R"({"query":"\n\u3000"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(failed("search_notes", args), "search_notes needs a query");
  }
  // The check must run before the request is sent, not after a reply.
  EXPECT_EQ(svc_.requestCount(), 0u);
}

TEST_F(SearchTest, ServiceErrorBecomesToolError) {
  svc_.enqueue(
      Reply::json(401, R"({"ok":false,"error":{"code":"unauthorized","message":"bad key"}})"));
  // The service's code and message come first, and the advice for unauthorized follows on its own
  // line. A 401 carries no server copy.
  EXPECT_EQ(failed("search_notes", R"({"query":"x","scope":"mine"})"),
            "lorwick API error (HTTP 401) unauthorized: bad key\n"
            "LORWICK_KEY is missing, revoked, or wrong.");
  // One request in total: the failed search is not repeated.
  EXPECT_EQ(svc_.requestCount(), 1u);
}

}  // namespace
}  // namespace lorwick::tools
