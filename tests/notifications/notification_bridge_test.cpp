/*
 * Sends notification commands as real HTTP requests through the bridge, the way the front end
 * does, and reads the JSON envelope that comes back. The shell must be running before the bridge
 * starts on it, and the bridge is stopped before the shell is torn down. What the commands do in
 * detail is tested without HTTP elsewhere; here the concern is that arguments, results and errors
 * survive the trip.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "notifications/notif_shell.h"

namespace quelby::notifications {
namespace {

using nlohmann::json;

class InboxBridgeTest : public testing::NotifShell {
protected:
  void SetUp() override {
    NotifShell::SetUp();
    start_notif_shell();
    host::BridgeOptions options;
    options.runtime_dir = runtime_.path();
    auto br = host::Bridge::start(h(), std::move(options));
    ASSERT_TRUE(br.has_value()) << br.error().message;
    bridge_ = std::move(*br);
  }
  void TearDown() override {
    // The pointer is empty when the start failed in SetUp(), and TearDown() still runs then.
    if (bridge_) bridge_->stop();
    bridge_.reset();
    NotifShell::TearDown();
  }
  // {"ok": value} or {"error": text}.
  json post_invoke(const std::string& command, const json& args) {
    // The request carries the token and origin of this very bridge, and names the window the
    // command is called from.
    const std::string headers = "Authorization: Bearer " + bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = test::raw_request(bridge_->port(), "POST", "/invoke/" + command, args.dump(), headers);
    EXPECT_TRUE(r.has_value());
    if (!r) return json();
    // A command that fails still answers 200; its error is in the body. Parsing is told not to
    // throw, so a malformed body gives a discarded value instead.
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }
  test::TempDir runtime_;
  std::unique_ptr<host::Bridge> bridge_;
};

TEST_F(InboxBridgeTest, TheFrontEndAddsListsAndClearsThroughTheBridge) {
  json added = post_invoke("notifications_add", json{{"category", "tip"}, {"title", "Hi"}, {"body", "there"}})["ok"];
  EXPECT_EQ(added["title"], "Hi");
  json listed = post_invoke("notifications_list", json::object());
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], added["id"]);
  // A command without a result answers {"ok": null}, so the key is there even when there is
  // nothing to return.
  EXPECT_EQ(post_invoke("notifications_mark_read", json{{"id", added["id"]}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(post_invoke("notifications_list", json::object())["ok"][0]["read"], true);
  EXPECT_EQ(post_invoke("notifications_clear", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(post_invoke("notifications_list", json::object()), (json{{"ok", json::array()}}));
  // Without `id` the envelope has `error` in place of `ok`. Only the start of the text is
  // compared, since the rest is detail from the argument check.
  json bad = post_invoke("notifications_mark_read", json::object());
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid args `id` for command `notifications_mark_read`"))
      << bad;
}

}  // namespace
}  // namespace quelby::notifications
