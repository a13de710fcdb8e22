// The state of one MCP session that the protocol service keeps from one
// message to the next: what the handshake (or the first per-request message)
// recorded about the client.
//
// A plain value with no lock of its own. Its owner (a Dispatcher) hands it to
// the protocol service with every message; the service reads and changes it
// only while the dispatcher starts that message, on the dispatcher's loop
// thread, where messages start one at a time. A transport that keeps no
// session of its own between requests restores the value before a message and
// reads it back once the message has been handled.
#pragma once

#include <optional>
#include <string>

#include "support/json.h"

namespace lorwick::protocol {

namespace json = support::json;

// What the client said about itself.
struct ClientParams {
  std::string revision;  // the revision the client asked for
  json::Value capabilities;
  std::optional<json::Value> clientInfo;

  friend bool operator==(const ClientParams&, const ClientParams&) = default;
};

struct SessionState {
  // Present once the session is initialized: by "initialize", or by the
  // first message served per request.
  std::optional<ClientParams> client;
  // The revision the handshake answered with; "" while there is none. The
  // batch rule depends on it.
  std::string negotiated;
  // "notifications/initialized" arrived; recorded only.
  bool initializedSeen = false;
  // The level "logging/setLevel" asked for; recorded only.
  std::string clientLogLevel;

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

}  // namespace lorwick::protocol
