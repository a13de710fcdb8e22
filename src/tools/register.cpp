#include "tools/catalogue.h"

#include <utility>

namespace lorwick::tools {

// Kept apart from the catalogue so that code which only needs the tool
// definitions does not link the protocol server. The catalogue (schemas and
// their prepared checks) is made when a client first asks for the tools, not
// while the program starts and its first answer waits.
void registerTools(protocol::Server& server, const client::Client& c) {
  server.addTools([client = &c] { return buildCatalogue(*client); });
}

}  // namespace lorwick::tools
