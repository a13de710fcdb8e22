// The program's start-up: switches, configuration, and the choice between
// printing the version, the self-test and serving an MCP client.
#pragma once

namespace lorwick::app {

// Runs the program with its command line and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace lorwick::app
