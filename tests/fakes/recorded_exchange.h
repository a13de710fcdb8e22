// An HTTP exchange without sockets, for tests and the fuzz target of the MCP
// endpoint: it holds a request the test made and records how the endpoint
// answered it (a whole reply, or a stream of pieces), the access-record
// fields it noted, and lets the test play the client going away.
//
// Thread safety: the loop thread of the endpoint under test, like any
// exchange.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http_exchange.h"

namespace lorwick::fakes {

class RecordedExchange final : public transport::Exchange {
 public:
  explicit RecordedExchange(transport::Request req) : req_(std::move(req)) {}

  const transport::Request& request() const override { return req_; }
  void reply(transport::Reply r) override {
    ++answers;
    if (answered()) return;
    reply_ = std::move(r);
  }
  void startStream(transport::Reply head) override {
    ++answers;
    if (answered()) return;
    head.body.clear();
    reply_ = std::move(head);
    streaming = true;
  }
  void write(std::string piece) override {
    if (streaming && !ended) reply_->body += piece;
  }
  void end() override { ended = true; }
  void onClosed(std::function<void()> fn) override {
    if (closed_) {
      fn();
    } else {
      onClose_.push_back(std::move(fn));
    }
  }
  void note(std::string_view key, std::string value) override {
    notes.emplace_back(std::string(key), std::move(value));
  }

  // The client goes away.
  void close() {
    closed_ = true;
    auto fns = std::move(onClose_);
    for (auto& fn : fns) fn();
  }

  bool answered() const { return reply_.has_value(); }
  // Whole once answered with reply(), or once a stream has ended.
  bool complete() const { return answered() && (!streaming || ended); }
  const transport::Reply& got() const { return *reply_; }
  std::optional<std::string> header(std::string_view name) const {
    if (!reply_) return std::nullopt;
    for (const auto& [k, v] : reply_->headers) {
      if (transport::sameHeaderName(k, name)) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string> noted(std::string_view key) const {
    for (const auto& [k, v] : notes) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

  int answers = 0;  // calls of reply() and startStream(), the ignored ones included
  bool streaming = false;
  bool ended = false;
  std::vector<std::pair<std::string, std::string>> notes;

 private:
  transport::Request req_;
  std::optional<transport::Reply> reply_;
  bool closed_ = false;
  std::vector<std::function<void()>> onClose_;
};

}  // namespace lorwick::fakes
