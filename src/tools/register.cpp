#include "tools/catalogue.h"

#include <algorithm>
#include <utility>

namespace lorwick::tools {

// Kept apart from the catalogue so that code which only needs the tool
// definitions does not link the protocol server. The catalogue (schemas and
// their prepared checks) is made when a client first asks for the tools, not
// while the program starts and its first answer waits.
void registerTools(protocol::Server& server, const client::Client& c,
                   std::optional<std::vector<std::string>> offered) {
  server.addTools([client = &c, offered = std::move(offered)] {
    std::vector<protocol::ToolDef> tools = buildCatalogue(*client);
    if (offered) {
      std::erase_if(tools, [&](const protocol::ToolDef& t) {
        return std::ranges::find(*offered, t.name) == offered->end();
      });
    }
    return tools;
  });
}

}  // namespace lorwick::tools
