#include "main/serve.h"

#include <unistd.h>

namespace lorwick::app {

// Until the protocol server is wired in, serving drains standard input and
// ends cleanly at its end.
int serve(const Config& config, const std::shared_ptr<support::Logger>& logger) {
  (void)config;
  (void)logger;
  char buf[65536];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace lorwick::app
