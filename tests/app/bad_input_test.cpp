// Hostile and malformed requests against a running quelby: each gets a clear
// refusal, and the program keeps serving afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ws.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

namespace core = quelby::core;
using namespace std::chrono_literals;
using quelby::test::raw_request;

struct Case {
  const char* what;
  const char* method;
  std::string target;
  std::string body;
  // Which of the three access headers the request carries, and whether they are right.
  enum Token { GoodToken, NoToken, WrongToken } token = GoodToken;
  enum Origin { GoodOrigin, NoOrigin, ForeignOrigin } origin = GoodOrigin;
  bool window = true;
  std::string extra;  // further header lines
  int status;
  std::string body_has;  // "" when any body will do
};

class BadInput : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    tmp_ = new quelby::test::TempDir();
    q_ = new quelby::test::QuelbyInstance(quelby::test::start_quelby(tmp_->path()));
  }
  static void TearDownTestSuite() {
    if (q_) {
      auto status = q_->stop();
      EXPECT_TRUE(status && status->success()) << "quelby did not end cleanly after the hostile requests";
    }
    delete q_;
    delete tmp_;
  }

  static std::string access(Case::Token token = Case::GoodToken, Case::Origin origin = Case::GoodOrigin,
                            bool window = true) {
    std::string h;
    if (token == Case::GoodToken) h += "Authorization: Bearer " + q_->bridge.token + "\r\n";
    if (token == Case::WrongToken) h += "Authorization: Bearer " + std::string(64, 'a') + "\r\n";
    if (origin == Case::GoodOrigin) h += "Origin: " + q_->bridge.origin() + "\r\n";
    if (origin == Case::ForeignOrigin) h += "Origin: http://evil.example\r\n";
    if (window) h += "X-Quelby-Window: main\r\n";
    return h;
  }

  static void expect_still_serving() {
    auto r = raw_request(q_->bridge.port, "POST", "/invoke/is_dev_channel", "{}",
                         access() + "Content-Type: application/json\r\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":false}");
  }

  static quelby::test::TempDir* tmp_;
  static quelby::test::QuelbyInstance* q_;
};

quelby::test::TempDir* BadInput::tmp_ = nullptr;
quelby::test::QuelbyInstance* BadInput::q_ = nullptr;

TEST_F(BadInput, EachRequestGetsAClearRefusal) {
  ASSERT_NE(q_->bridge.port, 0);
  const std::string json = "Content-Type: application/json\r\n";
  std::vector<Case> cases = {
      {"unknown command", "POST", "/invoke/no_such_command", "{}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not found"},
      {"name of 39 bytes", "POST", "/invoke/" + std::string(39, 'a'), "{}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not found"},
      {"name of 5000 bytes", "POST", "/invoke/" + std::string(5000, 'b'), "{}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not found"},
      {"name in the wrong case", "POST", "/invoke/IS_DEV_CHANNEL", "{}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not found"},
      {"invalid UTF-8 in the name", "POST", "/invoke/%FF%FEget_card", "{}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not found"},
      {"malformed JSON", "POST", "/invoke/is_dev_channel", "{\"a\":", Case::GoodToken, Case::GoodOrigin, true, json, 400, "JSON"},
      {"JSON with trailing bytes", "POST", "/invoke/is_dev_channel", "{} x", Case::GoodToken, Case::GoodOrigin, true, json, 400, "JSON"},
      {"a NUL inside the JSON", "POST", "/invoke/is_dev_channel", std::string("{\"a\":\"\0\"}", 9), Case::GoodToken, Case::GoodOrigin, true, json, 400, ""},
      {"arguments nested 100,000 deep", "POST", "/invoke/event:emit", std::string(100000, '[') + std::string(100000, ']'), Case::GoodToken, Case::GoodOrigin, true, json, 400, "nested"},
      {"an event payload nested 100,000 deep", "POST", "/emit/frontend-ready", std::string(100000, '{') , Case::GoodToken, Case::GoodOrigin, true, json, 400, "nested"},
      {"emit from a window without grants", "POST", "/emit/frontend-ready", "null", Case::GoodToken, Case::GoodOrigin, false, "X-Quelby-Window: other\r\n" + json, 200, "not allowed by ACL"},
      {"command from a window without grants", "POST", "/invoke/is_dev_channel", "{}", Case::GoodToken, Case::GoodOrigin, false, "X-Quelby-Window: other\r\n" + json, 200, "{\"ok\":false}"},
      {"an array body", "POST", "/invoke/is_dev_channel", "[1,2,3]", Case::GoodToken, Case::GoodOrigin, true, json, 200, "{\"ok\":false}"},
      {"no token", "POST", "/invoke/is_dev_channel", "{}", Case::NoToken, Case::GoodOrigin, true, json, 401, ""},
      {"wrong token", "POST", "/invoke/is_dev_channel", "{}", Case::WrongToken, Case::GoodOrigin, true, json, 401, ""},
      {"token only in the query", "POST", "/invoke/is_dev_channel?token=" + q_->bridge.token, "{}", Case::NoToken, Case::GoodOrigin, true, json, 401, ""},
      {"foreign Origin", "POST", "/invoke/is_dev_channel", "{}", Case::GoodToken, Case::ForeignOrigin, true, json, 403, ""},
      {"no Origin", "POST", "/invoke/is_dev_channel", "{}", Case::GoodToken, Case::NoOrigin, true, json, 403, ""},
      {"no window label", "POST", "/invoke/is_dev_channel", "{}", Case::GoodToken, Case::GoodOrigin, false, json, 400, ""},
      {"GET on a command", "GET", "/invoke/is_dev_channel", "", Case::GoodToken, Case::GoodOrigin, true, "", 405, ""},
      {"emit without token", "POST", "/emit/frontend-ready", "null", Case::NoToken, Case::GoodOrigin, true, json, 401, ""},
      {"facility call that is not granted", "POST", "/invoke/window:set_title", "{\"title\":\"x\"}", Case::GoodToken, Case::GoodOrigin, true, json, 200, "not allowed by ACL"},
      {"asset path that climbs out", "GET", "/../../../../etc/passwd", "", Case::NoToken, Case::NoOrigin, false, "", 200, "<!doctype html>"},
      {"encoded climb", "GET", "/%2e%2e/%2e%2e/etc/passwd", "", Case::NoToken, Case::NoOrigin, false, "", 200, "<!doctype html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = raw_request(q_->bridge.port, c.method, c.target, c.body, access(c.token, c.origin, c.window) + c.extra);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
    if (!c.body_has.empty()) {
      EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body.substr(0, 300);
    }
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
  }
  expect_still_serving();
}

// Commands answered by small arms of their own: mistyped arguments get the
// decoding message, good ones the command's own text.
TEST_F(BadInput, SmallArmsAnswerTheirOwnTexts) {
  ASSERT_NE(q_->bridge.port, 0);
  struct Call {
    const char* command;
    std::string args;
    std::string body;  // exact, or a part of it when `part`
    bool part = false;
  };
  const std::vector<Call> calls = {
      {"vscode_paste_fix_undo", "{}", "editorId", true},
      {"vscode_paste_fix_undo", R"({"editorId":"code-1"})", R"({"error":"vscode_paste_fix is Linux-only"})"},
      {"check_accessibility_permission", "{}", "prompt", true},
      {"check_accessibility_permission", R"({"prompt":false})", R"({"ok":{"granted":true,"guidance":"","platform":"windows"}})"},
      {"request_input_monitoring_permission", R"({"prompt":"yes"})", "prompt", true},
      {"request_input_monitoring_permission", R"({"prompt":true})", R"({"ok":{"granted":true,"guidance":"","platform":"windows"}})"},
      {"get_meeting_suggestion_snapshot", "{}", R"({"ok":{"active":false,"app":null}})"},
      {"calendar_export_status", "{}", R"({"ok":{"available":true,"backend":"file","enabled":)", true},
      {"calendar_export_status", "{}", "Quelby.ics\"}}", true},
      {"load_meeting", R"({"meetingId":7})", "meetingId", true},
      {"load_meeting", R"({"meetingId":"no-such-meeting"})", "{\"error\":", true},
      {"rename_notebook", R"({"notebookId":"nb-missing"})", "name", true},
      {"rename_notebook", R"({"notebookId":"nb-missing","name":"Work"})", "{\"error\":", true},
      {"delete_local_llm_model", R"({"modelId":"nope"})", R"({"error":"Unknown local LLM model: nope"})"},
      {"get_notes_auto_sync_state", "{}", R"({"ok":{"enabled":)", true},
      {"sync_meetings_now", "{}", R"({"error":"not_logged_in"})"},
      {"get_dictionary_sync_status", "{}", R"("status":"signed_out")", true},
  };
  const std::string headers = access() + "Content-Type: application/json\r\n";
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = raw_request(q_->bridge.port, "POST", std::string("/invoke/") + c.command, c.args, headers);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    if (c.part) {
      EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  expect_still_serving();
}

TEST_F(BadInput, AHundredMegabyteBodyIsRefusedWithoutReadingItAll) {
  ASSERT_NE(q_->bridge.port, 0);
  auto conn = quelby::test::RawConnection::connect(q_->bridge.port);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string head = "POST /invoke/is_dev_channel HTTP/1.1\r\nHost: 127.0.0.1\r\n" + access() +
                           "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n";
  ASSERT_TRUE(conn->send(head));
  // Part of the body; the refusal must not wait for the rest.
  (void)conn->send(std::string(1 << 20, ' '));
  auto r = conn->read_response(20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 413);
  expect_still_serving();
}

TEST_F(BadInput, WebSocketFloodsAndRefusedUpgradesLeaveTheBridgeServing) {
  ASSERT_NE(q_->bridge.port, 0);
  const std::string base = "ws://127.0.0.1:" + std::to_string(q_->bridge.port) + "/events";
  core::WsClientOptions opts;
  opts.headers = {{"Origin", q_->bridge.origin()}};
  auto refused = core::WsClient::connect(base + "?token=" + std::string(64, 'a') + "&window=main", opts);
  EXPECT_FALSE(refused);
  core::WsClientOptions foreign;
  foreign.headers = {{"Origin", "http://evil.example"}};
  EXPECT_FALSE(core::WsClient::connect(base + "?token=" + q_->bridge.token + "&window=main", foreign));

  auto ws = core::WsClient::connect(base + "?token=" + q_->bridge.token + "&window=main", opts);
  ASSERT_TRUE(ws) << ws.error().message;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 5000; ++i) {
    if (!(*ws)->send_text(chunk)) break;  // the bridge may drop a flooding client; that is fine
  }
  expect_still_serving();
}

}  // namespace
