// Feedback and the diagnostics upload through the commands, against the
// fake cloud service and the fake storage behind its presigned addresses;
// permission health and the crash-report test capture beside them.
#include "telemetry/feedback.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/audio_state.h"
#include "cloud_fixture.h"
#include "commands/dispatch.h"
#include "core/hash.h"
#include "core/time.h"
#include "host/audio.h"
#include "telemetry/crash_reports.h"
#include "telemetry/permission_health.h"
#include "telemetry/telemetry_commands.h"

namespace quelby::telemetry {
namespace {

namespace fs = std::filesystem;

class FeedbackTest : public testing_cloud::CloudShell {
protected:
  void SetUp() override {
    CloudShell::SetUp();
    commands::ArmRegistry arms;
    register_telemetry_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    run([&](host::ShellBuilder& b) {
      b.manage(audio);
      b.invoke_handler(dispatcher->handler());
    });
  }
  core::Result<std::string> invoke(std::string_view command, const Json& args = Json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  void recent_log(const std::string& text) {
    fs::create_directories(dir.path() / "logs");
    const auto now = std::chrono::system_clock::now();
    std::ofstream(dir.path() / "logs" / "debug.log", std::ios::binary)
        << core::format_rfc3339_millis(now) << " INFO quelby: " << text << "\n";
  }
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(FeedbackTest, SubmissionStripsDiagnosticsOnlyForAnExactFalseAndGoesAnonymousWhenSignedOut) {
  auto r = invoke("submit_feedback", {{"payload", {{"message", "hi"}, {"include_diagnostics", false}, {"locale", "de"},
                                                   {"app_version", "1"}, {"platform", "w"}, {"user_agent", "u"}}}});
  ASSERT_TRUE(r) << r.error().message;
  auto sent = cloud.calls("POST", "/api/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].raw.header("Authorization").empty());
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"message", "hi"}, {"include_diagnostics", false}}));
  ASSERT_TRUE(invoke("submit_feedback", {{"payload", {{"include_diagnostics", nullptr}, {"locale", "de"}}}}));
  EXPECT_EQ(Json::parse(cloud.calls("POST", "/api/feedback")[1].body)["locale"], "de");

  sign_in();
  ASSERT_TRUE(invoke("submit_feedback", {{"payload", Json::object()}}));
  EXPECT_EQ(cloud.calls("POST", "/api/feedback")[2].token, "tok-1");

  auto bad = invoke("submit_feedback", {{"payload", Json::array()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid_payload");
  EXPECT_EQ(cloud.calls("POST", "/api/feedback").size(), 3u);
  cloud.queue_reply("POST", "/api/feedback", test::FakeResponse::json(R"({"error":"rate_limited"})", 500));
  cloud.queue_reply("POST", "/api/feedback", test::FakeResponse::text("<html>bad gateway</html>", 502));
  EXPECT_EQ(invoke("submit_feedback", {{"payload", Json::object()}}).error().message, "500:rate_limited");
  EXPECT_EQ(invoke("submit_feedback", {{"payload", Json::object()}}).error().message, "502:upstream_error");
}

TEST_F(FeedbackTest, TheBundleGoesThroughPresignStorageAndComplete) {
  auto r = invoke("upload_feedback_diagnostics", {{"feedbackId", "fb-1"}, {"range", "today"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not_logged_in");
  sign_in();
  r = invoke("upload_feedback_diagnostics", {{"feedbackId", "fb-1"}, {"range", "today"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no_diagnostics_available");
  EXPECT_EQ(cloud.server().request_count(), 0u);
  EXPECT_EQ(invoke("upload_feedback_diagnostics", {{"feedbackId", "fb-1"}, {"range", "week"}}).error().message,
            "invalid_diagnostic_range");

  recent_log("something happened");
  r = invoke("upload_feedback_diagnostics", {{"feedbackId", "fb-1"}, {"range", "last_10_minutes"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Json::parse(*r)["diagnostic_id"], "diag-1");
  const auto presign = Json::parse(cloud.calls("POST", "/api/feedback-diagnostics/presign").at(0).body);
  const auto put = storage.uploads().at(0).request;
  EXPECT_EQ(presign["sha256"], core::sha256_hex(put.body));
  EXPECT_EQ(presign["size_bytes"], put.body.size());
  EXPECT_EQ(presign["feedback_id"], "fb-1");
  EXPECT_TRUE(put.header("Authorization").empty());
  EXPECT_TRUE(put.body.starts_with("Quelby support diagnostics\nrange: last_10_minutes\n"));
  EXPECT_NE(put.body.find("something happened"), std::string::npos);
}

TEST_F(FeedbackTest, ReplyFaultsOfThePresignAndTheStorage) {
  sign_in();
  recent_log("x");
  const Json args = {{"feedbackId", "fb-2"}, {"range", "last_10_minutes"}};
  cloud.queue_reply("POST", "/api/feedback-diagnostics/presign",
                    test::FakeResponse::json(nlohmann::json{{"upload_url", storage.upload_url("a")}}.dump()));
  EXPECT_EQ(invoke("upload_feedback_diagnostics", args).error().message, "diagnostics_presign_missing_id");
  EXPECT_TRUE(storage.uploads().empty());
  cloud.queue_reply("POST", "/api/feedback-diagnostics/presign", test::FakeResponse::json("{}", 403));
  EXPECT_EQ(invoke("upload_feedback_diagnostics", args).error().message, "403:diagnostics_presign_failed");
  // A plain-http address off this machine is refused, and a storage 401 is no session matter.
  cloud.queue_reply("POST", "/api/feedback-diagnostics/presign",
                    test::FakeResponse::json(R"({"upload_url":"http://storage.example/u","diagnostic_id":"d"})"));
  EXPECT_EQ(invoke("upload_feedback_diagnostics", args).error().message,
            "diagnostics_upload: the upload address is not https");
  storage.queue_status(401);
  EXPECT_EQ(invoke("upload_feedback_diagnostics", args).error().message, "diagnostics_upload:401");
  EXPECT_EQ(count_events("cloud-session-expired"), 0u);
  EXPECT_FALSE(diagnostics_upload_url_allowed("http://127.0.0.1:9/u", false));
  EXPECT_TRUE(diagnostics_upload_url_allowed("https://storage.example/u", false));
}

TEST_F(FeedbackTest, AnExpiredSessionWaitsForANewTokenOnce) {
  sign_in();
  recent_log("x");
  const Json args = {{"feedbackId", "fb-3"}, {"range", "last_10_minutes"}};
  cloud.revoke("tok-1");
  // No new token in time: the old one stays.
  auto r = invoke("upload_feedback_diagnostics", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cloud_session_expired");
  EXPECT_EQ(count_events("cloud-session-expired"), 1u);
  EXPECT_EQ(keyring->get(account::kCloudKeyringService, "me@example.com").value_or(std::nullopt), "tok-1");
  // The front end stores a fresh token once it hears of the expiry: the
  // second attempt succeeds.
  telemetry->feedback.renewal_wait = test::kWaitLimit;
  auto renew_on_expiry = [&](std::size_t expiries, const char* token) {
    return std::jthread([this, expiries, token] {
      if (test::eventually([&] { return count_events("cloud-session-expired") == expiries; })) {
        (void)keyring->set(account::kCloudKeyringService, "me@example.com", token);
      }
    });
  };
  cloud.add_session("me@example.com", "tok-2");
  std::jthread renew = renew_on_expiry(2, "tok-2");
  r = invoke("upload_feedback_diagnostics", args);
  ASSERT_TRUE(r) << r.error().message;
  renew.join();
  // A second refusal deletes the stored token.
  cloud.revoke("tok-2");
  std::jthread renew_bad = renew_on_expiry(3, "tok-3");
  r = invoke("upload_feedback_diagnostics", args);
  renew_bad.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cloud_session_expired");
  EXPECT_FALSE(keyring->get(account::kCloudKeyringService, "me@example.com").value_or(std::nullopt));
}

TEST_F(FeedbackTest, CollectAnswersThePreviewAndTheLogFolder) {
  auto r = invoke("collect_support_diagnostics", {{"range", "yesterday"}});
  EXPECT_EQ(r.error().message, "invalid_diagnostic_range");
  r = invoke("collect_support_diagnostics", {{"range", "today"}});
  ASSERT_TRUE(r) << r.error().message;
  const auto j = Json::parse(*r);
  EXPECT_EQ(j["available"], false);
  EXPECT_TRUE(j["preview"].get<std::string>().ends_with("redaction: support-v1\n\n"));
  EXPECT_EQ(Json::parse(invoke("get_log_folder").value()), (dir.path() / "logs").string());
}

TEST_F(FeedbackTest, PermissionHealthLooksAtDevicesAndTheTapRecord) {
  auto r = invoke("get_permission_health");
  ASSERT_TRUE(r) << r.error().message;
  auto j = Json::parse(*r);
  EXPECT_TRUE(r->starts_with(R"({"platform":"windows","ready":false,"items":[{"id":"hotkey","label":"Global hotkeys","ok":)"));
  EXPECT_EQ(j["items"][2]["detail"], "No microphone input devices were detected.");
  EXPECT_EQ(j["items"][2]["status"], "needs_attention");
  EXPECT_EQ(j["items"][3]["status"], "not_required");
  const auto one = permission_health(true, 1, {"not_required", "Not required", "d", false});
  EXPECT_TRUE(one.ready);
  EXPECT_EQ(one.items[2].detail, "1 input device(s) detected.");
  const auto denied = permission_health(true, 2, {"denied", "Denied", "Tap refused.", false});
  EXPECT_FALSE(denied.ready);
  EXPECT_EQ(denied.items[3].status, "denied");
  EXPECT_EQ(denied.items[3].detail, "Tap refused.");
}

TEST_F(FeedbackTest, SentryTestCaptureNeedsAnEnabledReporter) {
  auto r = invoke("sentry_test_capture", {{"message", "  hello  "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sentry_disabled_or_no_dsn");
  std::vector<std::string> sent;
  telemetry->services.capture_message = [&](std::string_view text) -> std::optional<std::string> {
    sent.emplace_back(text);
    return "0a1b2c3d-0000-4000-8000-000000000001";
  };
  r = invoke("sentry_test_capture", {{"message", "  hello  "}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Json::parse(*r).get<std::string>().size(), 36u);
  ASSERT_TRUE(invoke("sentry_test_capture", {{"message", "   "}}));
  EXPECT_EQ(sent, (std::vector<std::string>{"Quelby Sentry test: hello", sentry_test_text("")}));
  EXPECT_TRUE(sent[1].starts_with("Quelby Sentry test"));
}

}  // namespace
}  // namespace quelby::telemetry
