// Failures as values. An Error carries its full message text, optionally the
// error it wraps (the wrapper's text already contains the cause's text, as with
// a "%w" format), and optionally a typed payload such as a service error or a
// JSON-RPC code. find<T>() walks the chain from the outermost error inward and
// returns the first payload of type T.
//
// Errors are immutable once built and cheap to copy (shared state), so they may
// be handed between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace lorwick::support {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);
  // An error whose text is `message` (which already includes the cause's text)
  // and which keeps `cause` reachable for find<T>().
  Error(std::string message, Error cause);

  // An error carrying a typed payload.
  template <class T>
  static Error typed(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = typeid(T);
    return e;
  }
  template <class T>
  static Error typed(std::string message, T payload, Error cause) {
    Error e(std::move(message), std::move(cause));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = typeid(T);
    return e;
  }

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // The first payload of type T along the chain, outermost first; nullptr if none.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->node_->payload && e->node_->payloadType == typeid(T)) {
        return static_cast<const T*>(e->node_->payload.get());
      }
    }
    return nullptr;
  }
  // The payload of this error itself (not its causes), if it is of type T.
  template <class T>
  const T* payload() const {
    if (node_->payload && node_->payloadType == typeid(T)) {
      return static_cast<const T*>(node_->payload.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = typeid(void);
  };
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// For fallible operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lorwick::support
