// The tools side of the protocol service: the tool table, "tools/list" with
// its pages, "tools/call" and the tool result it answers with, and
// "subscriptions/listen".
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "protocol/server_handler.h"
#include "protocol/server_internal.h"
#include "protocol/server_params.h"
#include "support/text.h"

namespace lorwick::protocol {

using support::quote;
using support::Result;

void ServerHandler::addTool(ToolDef tool) {
  std::string name = tool.name;
  auto def = std::make_shared<const ToolDef>(std::move(tool));
  std::lock_guard lock(toolsMu_);
  makeTools();  // the order of additions stays the order of effect
  tools_.insert_or_assign(std::move(name), std::move(def));
}

void ServerHandler::addTools(std::function<std::vector<ToolDef>()> make) {
  std::lock_guard lock(toolsMu_);
  toolSources_.push_back(std::move(make));
}

void ServerHandler::makeTools() const {
  if (toolSources_.empty()) return;
  auto sources = std::move(toolSources_);
  toolSources_.clear();
  for (auto& make : sources) {
    for (ToolDef& tool : make()) {
      std::string name = tool.name;
      tools_.insert_or_assign(std::move(name), std::make_shared<const ToolDef>(std::move(tool)));
    }
  }
}

Result<json::Value> ServerHandler::listTools(const json::Value& params) const {
  std::string cursor = stringMember(params, "cursor");
  std::optional<std::string> after;
  if (!cursor.empty()) {
    after = params::decodeCursor(cursor);
    if (!after) return std::unexpected(standardError(kInvalidParams));
  }

  json::Value list = json::Value::array();
  std::string last;
  bool more = false;
  {
    std::lock_guard lock(toolsMu_);
    makeTools();
    auto it = after ? tools_.upper_bound(*after) : tools_.begin();
    std::size_t count = 0;
    for (; it != tools_.end() && count < kPageSize; ++it, ++count) {
      const ToolDef& def = *it->second;
      json::Value entry = json::Value::object();
      entry.set("name", def.name);
      entry.set("description", def.description);
      // A client rejects a tool without a schema; the least one can say is
      // that the arguments form an object.
      json::Value schema = def.inputSchema;
      if (schema.isNull()) {
        schema = json::Value::object();
        schema.set("type", "object");
      }
      entry.set("inputSchema", std::move(schema));
      if (def.readOnly) {
        json::Value hints = json::Value::object();
        hints.set("idempotentHint", false);
        hints.set("readOnlyHint", true);
        entry.set("annotations", std::move(hints));
      }
      list.push(std::move(entry));
      last = it->first;
    }
    more = it != tools_.end();
  }

  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  if (more) result.set("nextCursor", params::encodeCursor(last));
  result.set("tools", std::move(list));
  return result;
}

ServerHandler::Step ServerHandler::toolStep(const json::Value& params) const {
  const json::Value* nameValue = params.find("name");
  const std::string_view name = nameValue != nullptr && nameValue->isString()
                                    ? std::string_view(nameValue->asString())
                                    : std::string_view();
  const ToolDef* tool = nullptr;
  {
    std::lock_guard lock(toolsMu_);
    makeTools();
    auto it = tools_.find(name);
    if (it != tools_.end()) tool = it->second.get();
  }
  if (tool == nullptr) {
    return Step::done(
        std::unexpected(rpcError(kInvalidParams, fmt::format("unknown tool {}", quote(name)))));
  }
  Step step;
  step.tool = tool;
  const json::Value* arguments = params.find("arguments");
  step.params = arguments != nullptr ? arguments : &kNull;
  return step;
}

// The tool result, encoded on its own so that < > & inside its texts are
// written as \u003c \u003e \u0026; the answer encoder copies it into the
// response unchanged. Its members: "content", "isError" on failure, and
// "resultType" for a client that reads results that way; a client in
// per-request mode also gets the "_meta" that names the server, as every
// other result does.
Result<json::Value> ServerHandler::toolAnswer(ToolResult outcome, bool perRequest,
                                              bool marked) const {
  json::Value content = json::Value::array();
  for (std::string& text : outcome.texts) {
    json::Value item = json::Value::object();
    item.set("type", "text");
    item.set("text", std::move(text));
    content.push(std::move(item));
  }
  json::Value result = json::Value::object();
  result.set("content", std::move(content));
  if (outcome.isError) result.set("isError", true);
  if (perRequest) {
    addResultFields(result);
  } else if (marked) {
    result.set("resultType", "complete");
  }
  return json::Value(json::RawJson{json::write(result, json::Escape::kHtmlSafe)});
}

// The subscription is acknowledged at once, naming the notification kinds it
// honours: only the tool list's, the one change this server advertises. Since
// nothing it offers ever changes, no notification follows: the request stays
// open (already released, so other requests go on) until the client cancels it
// or the session ends, and is then answered with the subscription's closing
// result, which names the subscription like the acknowledgement did.
support::Task<Result<json::Value>> ServerHandler::listen(Call& call, const json::Value& params) {
  json::Value honoured = json::Value::object();
  if (const json::Value* wanted = params.find("notifications"); wanted != nullptr) {
    if (const json::Value* tools = wanted->find("toolsListChanged");
        tools != nullptr && tools->isBool() && tools->asBool()) {
      honoured.set("toolsListChanged", true);
    }
  }
  auto named = [&] {
    json::Value meta = json::Value::object();
    meta.set(std::string(kMetaSubscriptionId), call.message().id->toJson());
    json::Value v = json::Value::object();
    v.set("_meta", std::move(meta));
    return v;
  };
  json::Value ack = named();
  ack.set("notifications", std::move(honoured));
  call.notify("notifications/subscriptions/acknowledged", std::move(ack));
  co_await support::whenDone(call.context());
  co_return named();
}

}  // namespace lorwick::protocol
