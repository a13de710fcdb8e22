// lorwick-sandbox: a local development and test double of the knowledge
// base's REST service. See README.md in this folder.
#include <iostream>
#include <string>
#include <vector>

#include "sandbox/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return lorwick::sandbox::runSandbox(args, std::cout, std::cerr);
}
