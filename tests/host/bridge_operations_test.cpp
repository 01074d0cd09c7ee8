// The bridge's own event routes are shell operations too: a window the check
// refuses may neither emit nor listen. And JSON nested past the limit is
// refused before anything recursive sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/ws.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
using quelby::test::raw_request;

class BridgeOperations : public ::testing::Test {
protected:
  void SetUp() override {
    host::ShellBuilder builder;
    builder.invoke_handler([](host::Invocation& inv) {
      inv.responder.resolve("true");
      return true;
    });
    auto app = test::RunningApp::start(builder);
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(std::move(*app));
    app_->handle().listen("ping", [this](const host::Event&) { ++pings_; });
    host::BridgeOptions options;
    options.check_operation = [](std::string_view operation, std::string_view window) -> core::Status {
      if (window == "main") return core::ok();
      return core::fail(core::ErrorKind::Invalid, "Command " + std::string(operation) + " not allowed by ACL");
    };
    auto bridge = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
  }

  std::string headers(const std::string& window) const {
    return "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
           "\r\nX-Quelby-Window: " + window + "\r\nContent-Type: application/json\r\n";
  }

  std::optional<test::RunningApp> app_;
  std::unique_ptr<host::Bridge> bridge_;
  std::atomic<int> pings_{0};
};

TEST_F(BridgeOperations, OnlyAdmittedWindowsEmit) {
  auto refused = raw_request(bridge_->port(), "POST", "/emit/ping", "null", headers("other"));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->body, "{\"error\":\"Command event:emit not allowed by ACL\"}");
  EXPECT_EQ(pings_.load(), 0);

  auto admitted = raw_request(bridge_->port(), "POST", "/emit/ping", "null", headers("main"));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(admitted->body, "{\"ok\":null}");
  EXPECT_EQ(pings_.load(), 1);
}

TEST_F(BridgeOperations, OnlyAdmittedWindowsListen) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(bridge_->port()) + "/events?token=" + bridge_->token();
  core::WsClientOptions opts;
  opts.headers = {{"Origin", bridge_->origin()}};
  EXPECT_FALSE(core::WsClient::connect(base + "&window=other", opts));
  auto ws = core::WsClient::connect(base + "&window=main", opts);
  ASSERT_TRUE(ws) << ws.error().message;
}

TEST_F(BridgeOperations, DeeplyNestedJsonIsRefusedNotRecursedInto) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* path : {"/invoke/anything", "/invoke/event:emit", "/emit/ping"}) {
    SCOPED_TRACE(path);
    auto r = raw_request(bridge_->port(), "POST", path, deep, headers("main"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
  }
  // At the limit it is still an ordinary payload.
  const std::string ok = std::string(host::kMaxJsonDepth, '[') + std::string(host::kMaxJsonDepth, ']');
  auto r = raw_request(bridge_->port(), "POST", "/invoke/anything", ok, headers("main"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "{\"ok\":true}");
}

}  // namespace
