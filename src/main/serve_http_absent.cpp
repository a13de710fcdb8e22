// HTTP mode in a build without the HTTP transport (LORWICK_HTTP_SERVER off).
#include "main/serve.h"

namespace lorwick::app {

int serveHttp(const Config&, const HttpSettings&, const std::shared_ptr<support::Logger>& logger) {
  logger->error("lorwick-mcp stopped",
                {{"err",
                  "LORWICK_HTTP is set, but this build of lorwick-mcp serves standard input "
                  "and output only"}});
  return 1;
}

}  // namespace lorwick::app
