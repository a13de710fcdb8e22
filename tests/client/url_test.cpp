#include "client/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorwick::client {
namespace {

TEST(RedactUrl, MasksOnlyThePassword) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@host", "http://user:***@host"},
      {"https://user:pw@host:8443/api?x=1#f", "https://user:***@host:8443/api?x=1#f"},
      {"http://user:p@ss:w@host/", "http://user:***@host/"},  // the host follows the last '@'
      {"http://user:@host", "http://user:***@host"},
      {"http://:pw@host", "http://:***@host"},
      {"http://user@host:80/", "http://user@host:80/"},  // no password
      {"http://host:80/a@b:c", "http://host:80/a@b:c"},  // '@' and ':' in the path only
      {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
      {"example.com", "example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUrl(c.in), c.out);
  }
}

}  // namespace
}  // namespace lorwick::client
