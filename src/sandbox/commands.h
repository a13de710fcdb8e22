// The sandbox's command line. The sub-commands are the human side of the
// knowledge base, which agents never reach through the API: accounts and
// keys, publishing, trust levels, translation languages, demo data; and
// `serve`, which runs the REST API on loopback until SIGINT or SIGTERM.
//
//   lorwick-sandbox [--db FILE] <command> [arguments]
//
// Output meant for scripts (a key, the chosen port) is one line on standard
// output; everything for people goes to standard error.
//
// Thread safety: runSandbox is the program's main routine; call it from one
// thread. `serve` blocks SIGINT and SIGTERM in the calling thread and waits
// for them there, so it belongs to the main thread of a process of its own.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "sandbox/store.h"

namespace lorwick::sandbox {

// Runs one command (`args` without the program name); returns the exit
// status: 0 done, 1 refused or failed, 2 bad command line.
int runSandbox(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The demo data that `seed` loads: two accounts, notes in English and Chinese
// on two topics, published, vouched for and translated the way people and
// agents would do it. Returns the demo account's key.
Outcome<std::string> seedDemo(Store& store);

}  // namespace lorwick::sandbox
