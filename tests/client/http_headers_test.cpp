// Request headers: how the shared headers and a request's own become the
// lines of one hop, and the rules for names and values.
#include "client/http_headers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lorwick::client {
namespace {

const HeaderList kFixed = {
    {"User-Agent", "ua"}, {"Accept", "application/json"}, {"Authorization", "Bearer k"}};
const HeaderList kFixedWithBody = {{"User-Agent", "ua"},
                                   {"Accept", "application/json"},
                                   {"Content-Type", "application/json"},
                                   {"Authorization", "Bearer k"}};

// The lines of libcurl's list, in order.
std::vector<std::string> linesOf(const HopHeaders& hop) {
  std::vector<std::string> lines;
  for (const curl_slist* n = hop.list(); n != nullptr; n = n->next) lines.emplace_back(n->data);
  return lines;
}

TEST(HopHeaders, JoinsSharedAndOwnHeaders) {
  struct Case {
    std::string name;
    std::optional<HeaderList> shared;  // none: the request shares no headers
    HeaderList own;
    bool sendsBody = false;
    HeaderDrops drops;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"shared alone",
       kFixed,
       {},
       false,
       {},
       {"User-Agent: ua", "Accept: application/json", "Authorization: Bearer k",
        "Accept-Encoding: gzip"}},
      {"own header replaces a shared one in its place",
       kFixed,
       {{"Accept", "text/plain"}, {"X-Trace-Id", "1"}},
       false,
       {},
       {"User-Agent: ua", "Accept: text/plain", "Authorization: Bearer k", "X-Trace-Id: 1",
        "Accept-Encoding: gzip"}},
      {"names match whatever their case; the first name stays, the last value wins",
       {},
       {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}},
       false,
       {},
       {"X-A: 3", "X-B: 2", "Accept-Encoding: gzip"}},
      {"a body without a type",
       {},
       {},
       true,
       {},
       {"Accept-Encoding: gzip", "Expect:", "Content-Type:"}},
      {"a body with the shared type",
       kFixedWithBody,
       {{"If-Match", "7"}},
       true,
       {},
       {"User-Agent: ua", "Accept: application/json", "Content-Type: application/json",
        "Authorization: Bearer k", "If-Match: 7", "Accept-Encoding: gzip", "Expect:"}},
      {"an encoding of the caller's own",
       kFixed,
       {{"accept-encoding", "identity"}},
       false,
       {},
       {"User-Agent: ua", "Accept: application/json", "Authorization: Bearer k",
        "accept-encoding: identity"}},
      {"credentials dropped",
       kFixed,
       {{"Cookie", "c=1"}, {"If-Match", "7"}},
       false,
       {.credentials = true},
       {"User-Agent: ua", "Accept: application/json", "If-Match: 7", "Accept-Encoding: gzip"}},
      {"body headers dropped",
       kFixedWithBody,
       {{"Content-Language", "en"}, {"If-Match", "7"}},
       false,
       {.body = true},
       {"User-Agent: ua", "Accept: application/json", "Authorization: Bearer k", "If-Match: 7",
        "Accept-Encoding: gzip"}},
      {"shared alone after credentials were dropped",
       kFixed,
       {},
       false,
       {.credentials = true},
       {"User-Agent: ua", "Accept: application/json", "Accept-Encoding: gzip"}},
      {"an empty value", {}, {{"X-Empty", ""}}, false, {}, {"X-Empty;", "Accept-Encoding: gzip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SharedHeaders> shared;
    if (c.shared) shared = std::make_unique<SharedHeaders>(*c.shared);
    HopHeaders hop;
    hop.build(shared.get(), c.own, c.sendsBody, c.drops);
    EXPECT_EQ(linesOf(hop), c.lines);
    std::size_t bytes = 0;
    for (const std::string& line : c.lines) bytes += line.size() + 2;
    EXPECT_EQ(hop.bytes(), bytes);
    EXPECT_EQ(hop.askedGzip(),
              std::find(c.lines.begin(), c.lines.end(), "Accept-Encoding: gzip") != c.lines.end());
  }
}

// An exchange builds the list anew for each hop with the same HopHeaders:
// nothing of one hop's headers stays for the next.
TEST(HopHeaders, ARebuiltListKeepsNothingOfTheLastHop) {
  SharedHeaders shared(kFixedWithBody);
  HopHeaders hop;
  hop.build(&shared, {{"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}}, true, {});
  hop.build(&shared, {}, false, {.credentials = true, .body = true});
  EXPECT_EQ(linesOf(hop), (std::vector<std::string>{"User-Agent: ua", "Accept: application/json",
                                                    "Accept-Encoding: gzip"}));
}

TEST(SharedHeaders, AFaultNamesTheHeaderButNeverShowsTheValue) {
  struct Case {
    HeaderList headers;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {kFixed, ""},
      {{{"Authorization", "Bearer k\r\nX-Evil: 1"}},
       R"(invalid header field value for "Authorization")"},
      {{{"X-Ok", "1"}, {"Bad Name", "v"}, {"X-Bad", "a\nb"}},
       R"(invalid header field name "Bad Name")"},
      {{{"X-Del", "a\x7f"}}, R"(invalid header field value for "X-Del")"},
      {{{"X-Tab", "a\tb"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SharedHeaders shared(c.headers);
    EXPECT_EQ(shared.fault(), c.fault);
    EXPECT_EQ(shared.fault().find("X-Evil"), std::string::npos);
  }
}

TEST(HeaderRules, CanonicalNames) {
  struct Case {
    std::string given;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"if-match", "If-Match"},
      {"x-trace-ID", "X-Trace-Id"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"content-type", "Content-Type"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: left for the request to refuse
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(canonicalHeaderName(c.given), c.sent);
  }
}

TEST(HeaderRules, TokensCredentialsAndBodyHeaders) {
  struct Case {
    std::string name;
    bool token;
    bool credential;
    bool body;
  };
  const std::vector<Case> cases = {
      {"GET", true, false, false},
      {"authorization", true, true, false},
      {"Proxy-Authorization", true, true, false},
      {"COOKIE2", true, true, false},
      {"Content-Location", true, false, true},
      {"content-encoding", true, false, true},
      {"If-Match", true, false, false},
      {"GE T", false, false, false},
      {"a:b", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isToken(c.name), c.token);
    EXPECT_EQ(isCredentialHeader(c.name), c.credential);
    EXPECT_EQ(isBodyHeader(c.name), c.body);
  }
}

}  // namespace
}  // namespace lorwick::client
