/*
 * Sends one search request and returns the reply body as text. The query is checked and the format
 * normalised before the path is built, because the format decides both what is asked for and how
 * the answer is treated. The raw exchange is used instead of a decoding one, so the body reaches
 * the agent without passing through a record.
 */
#include "tools/search.h"

#include <string>
#include <utility>
#include <vector>

#include "support/text.h"
#include "tools/outcome.h"

namespace lorwick::tools {

support::Task<protocol::ToolResult> searchNotes(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                searchIn in) {
  if (support::isBlank(in.Query))
    co_return protocol::ToolResult::error("search_notes needs a query");

  std::string format = support::toLower(support::trimSpace(in.Format));
  // A blank format ends up here as well, since it was trimmed first; " JSON " becomes "json".
  if (format.empty()) format = "md";

  // Texts go out exactly as the agent gave them (only the format is
  // normalised); the service owns every default and limit.
  std::vector<std::pair<std::string, std::string>> query{{"q", in.Query}, {"format", format}};
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"scope", in.Scope},
                                    {"tag", in.Tag},
                                    {"trust", in.Trust},
                                    {"sort", in.Sort}}) {
    if (!value.empty()) query.emplace_back(name, value);
  }
  // Zero or a negative number counts as not given and is left out.
  if (in.Limit > 0) query.emplace_back("limit", std::to_string(in.Limit));
  if (in.Budget > 0) query.emplace_back("budget", std::to_string(in.Budget));

  const std::string path = "/api/v1/search?" + client::encodeQuery(std::move(query));
  client::Outcome out = co_await c.Do(ctx, "GET", path, nullptr, nullptr);
  if (!out.ok()) co_return toolError(*out.error);

  std::string body = out.response ? std::move(out.response->Body) : std::string();
  if (format == "md") co_return protocol::ToolResult::text(std::move(body));
  // prettyJSON returns a body that is not valid JSON unchanged, so an unexpected format still
  // reaches the agent.
  co_return protocol::ToolResult::text(prettyJSON(body));
}

}  // namespace lorwick::tools
