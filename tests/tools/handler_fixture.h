// A fixture for the tool handlers: the loopback fake service, one Client on
// it, and the catalogue bound to that Client. Calls go through the tool's
// definition exactly as the protocol server makes them (raw JSON arguments in,
// tool result out), so argument checking and decoding are part of every call.
//
// Thread safety: for one test thread; the fake service serves on its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "fakes/fake_service.h"
#include "protocol/server.h"
#include "support/context.h"
#include "support/json.h"
#include "tools/catalogue.h"

namespace lorwick::tools {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    client_ = std::make_unique<client::Client>(svc_.url(), "test-key", std::chrono::seconds(10));
    tools_ = buildCatalogue(*client_);
  }

  // Calls `tool` with `args` (JSON text; "" for no arguments at all).
  protocol::ToolResult call(std::string_view tool, std::string_view args) {
    support::json::Value v;
    if (!args.empty()) {
      auto parsed = support::json::parse(args);
      EXPECT_TRUE(parsed.has_value()) << "test arguments are not JSON: " << args;
      if (parsed) v = std::move(*parsed);
    }
    for (const protocol::ToolDef& t : tools_) {
      if (t.name == tool) return support::syncWait(t.handler(support::Context::background(), v));
    }
    ADD_FAILURE() << "no tool " << tool;
    return protocol::ToolResult::error("no tool");
  }

  // The one text of a successful call.
  std::string ok(std::string_view tool, std::string_view args) {
    protocol::ToolResult r = call(tool, args);
    EXPECT_FALSE(r.isError) << (r.texts.empty() ? "" : r.texts[0]);
    EXPECT_EQ(r.texts.size(), 1u);
    return r.texts.empty() ? "" : r.texts[0];
  }

  // The one text of a failed call.
  std::string failed(std::string_view tool, std::string_view args) {
    protocol::ToolResult r = call(tool, args);
    EXPECT_TRUE(r.isError) << (r.texts.empty() ? "" : r.texts[0]);
    EXPECT_EQ(r.texts.size(), 1u);
    return r.texts.empty() ? "" : r.texts[0];
  }

  std::vector<fakes::RecordedRequest> requests() const { return svc_.requests(); }

  fakes::FakeService svc_;
  std::unique_ptr<client::Client> client_;
  std::vector<protocol::ToolDef> tools_;
};

}  // namespace lorwick::tools
