#include "tools/catalogue.h"

#include <utility>

namespace lorwick::tools {

// Kept apart from the catalogue so that code which only needs the tool
// definitions does not link the protocol server.
void registerTools(protocol::Server& server, const client::Client& c) {
  for (protocol::ToolDef& def : buildCatalogue(c)) server.addTool(std::move(def));
}

}  // namespace lorwick::tools
