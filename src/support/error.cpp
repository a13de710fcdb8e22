/*
 * Builds the shared node behind an Error; the wrapping constructor delegates first, then attaches
 * the cause.
 */
#include "support/error.h"

namespace lorwick::support {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(std::string message, Error cause) : Error(std::move(message)) {
  node_->cause = std::make_shared<const Error>(std::move(cause));
}

}  // namespace lorwick::support
