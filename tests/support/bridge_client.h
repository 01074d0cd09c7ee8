#pragma once
// The front end's side of the bridge for tests: a bridge on a running
// shell, and POST /invoke/<command> with the page's headers. The answer is
// the bridge's body: {"ok": value} or {"error": text}.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "support/test_support.h"

namespace quelby::test {

class BridgeClient {
public:
  explicit BridgeClient(const host::AppHandle& app) {
    host::BridgeOptions options;
    options.runtime_dir = runtime_.path();
    auto bridge = host::Bridge::start(app, std::move(options));
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error().message);
    if (bridge) bridge_ = std::move(*bridge);
  }
  ~BridgeClient() {
    if (bridge_) bridge_->stop();
  }
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  nlohmann::json invoke(const std::string& command, const std::string& body = "{}") {
    return nlohmann::json::parse(invoke_text(command, body), nullptr, false);
  }
  // The answer's text as sent (key order kept).
  std::string invoke_text(const std::string& command, const std::string& body = "{}") {
    if (!bridge_) return "null";
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = raw_request(bridge_->port(), "POST", "/invoke/" + command, body, headers, std::chrono::seconds(30));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? r->body : std::string("null");
  }
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) { return invoke(command, args.dump()); }
  // A plain GET of `target` with these header lines (each ending "\r\n").
  core::Result<RawResponse> get(const std::string& target, const std::string& headers = {}) {
    if (!bridge_) return core::fail(core::ErrorKind::Unavailable, "no bridge");
    return raw_request(bridge_->port(), "GET", target, {}, headers, std::chrono::seconds(30));
  }
  const std::string& token() const { return bridge_->token(); }

private:
  TempDir runtime_;
  std::unique_ptr<host::Bridge> bridge_;
};

}  // namespace quelby::test
