// A listening TCP socket on 127.0.0.1 and a port the system picks, for tests
// whose server speaks bytes of its own rather than FakeService's HTTP.
#pragma once

namespace lorwick::fakes {

// The listening socket (close it when done), with its port in `port`; -1
// when the system gives none.
int listenOnLoopback(int backlog, int& port);

}  // namespace lorwick::fakes
