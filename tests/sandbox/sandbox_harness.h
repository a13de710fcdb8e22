// Test harness for the sandbox: a store and its HTTP server on a free
// 127.0.0.1 port, started in-process, with a loopback client and helpers for
// accounts, keys and notes.
//
// Thread safety: the fixture belongs to the test's thread; request() may be
// called from several threads at once (each call makes its own client).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/http_server.h"
#include "sandbox/store.h"
#include "support/json.h"

namespace lorwick::sandbox::testing {

namespace json = support::json;

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  json::Value json;  // null when the body is not JSON

  // The error code of a JSON error body, or "".
  std::string code() const {
    const json::Value* err = json.find("error");
    const json::Value* c = err != nullptr ? err->find("code") : nullptr;
    return c != nullptr && c->isString() ? c->asString() : "";
  }
  const json::Value& note() const { return *json.find("note"); }
};

inline std::int64_t intOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isNumber() ? m->toInt64().value_or(-1) : -1;
}
inline std::string textOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : "";
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorwick-sandbox-XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

class SandboxTest : public ::testing::Test {
 protected:
  // `dbPath` empty: an in-memory database.
  void startSandbox(const std::string& dbPath = "") {
    auto opened = Store::open(dbPath);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    server_ = std::make_unique<HttpServer>(*store_, ApiOptions{});
    auto port = server_->start(0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  void SetUp() override { startSandbox(); }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    store_.reset();
  }

  Store& store() { return *store_; }
  int port() const { return port_; }

  // An account with one key; returns the key.
  std::string account(const std::string& uname, std::vector<std::string> langs = {}) {
    auto acct = store_->createAccount(uname, "en");
    EXPECT_TRUE(acct.has_value()) << (acct ? "" : acct.error().message);
    auto key = store_->addKey(uname, "k1");
    EXPECT_TRUE(key.has_value());
    if (!langs.empty()) {
      EXPECT_TRUE(store_->setTranslationLangs(uname, langs).has_value());
    }
    return key.value_or("");
  }

  // One request; `key` empty sends no Authorization header.
  Reply request(const std::string& method, const std::string& path, const std::string& key = "",
                const std::optional<std::string>& body = std::nullopt,
                const httplib::Headers& extra = {}) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    cli.set_write_timeout(10);
    httplib::Headers headers = extra;
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    httplib::Result res =
        method == "GET"     ? cli.Get(path, headers)
        : method == "POST"  ? cli.Post(path, headers, body.value_or(""), "application/json")
        : method == "PUT"   ? cli.Put(path, headers, body.value_or(""), "application/json")
        : method == "PATCH" ? cli.Patch(path, headers, body.value_or(""), "application/json")
                            : cli.Delete(path, headers);
    Reply r;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return r;
    }
    r.status = res->status;
    r.contentType = res->get_header_value("Content-Type");
    r.body = res->body;
    if (auto v = json::parse(r.body)) r.json = std::move(*v);
    return r;
  }
  Reply get(const std::string& path, const std::string& key = "") const {
    return request("GET", path, key);
  }

  // Creates a draft through the API and returns its reply note.
  json::Value createNote(const std::string& key, const std::string& title,
                         const std::string& markdown, const std::string& extra = "") {
    json::Value body = json::Value::object();
    body.set("title", json::Value(title));
    body.set("markdown", json::Value(markdown));
    std::string text = json::write(body);
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    Reply r = request("POST", "/api/v1/notes", key, text);
    EXPECT_EQ(r.status, 201) << r.body;
    const json::Value* n = r.json.find("note");
    return n != nullptr ? *n : json::Value();
  }

  std::unique_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace lorwick::sandbox::testing
