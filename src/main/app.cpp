#include "main/app.h"

#include <cstdio>

#include "main/version.h"

namespace lorwick::app {

int runMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("lorwick-mcp %s\n", kBuildVersion);
  return 0;
}

}  // namespace lorwick::app
