/*
 * Drives the onboarding, first-run and relaunch commands through a shell with a real settings
 * store, and two of the paths over HTTP. An onboarding call changes the working copy in memory and
 * answers at once; the file is written afterwards, so tests wait for a write count or a log line
 * before they read the file. Relaunch is tested first with hooks that record their order, then
 * with the built program, where a second process takes over from the first.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "mcp/mcp_commands.h"
#include "settings/store_shell.h"
#include "settings/settings_apply.h"
#include "settings/settings_state.h"
#include "core/http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;



// Three views of the settings are compared here: held() is the working copy, file_settings() is
// what was written, and the store's snapshot is its cache. They can differ for a moment, or for
// good when a save fails.
class ShellCommandsTest : public settings::testing::StoreShell {
protected:
  void SetUp() override {
    // The base step comes first because store_ is read just below to seed the state.
    StoreShell::SetUp();
    ::unsetenv("QUELBY_SKIP_ONBOARDING");
    state_ = app_state_new(store_->settings_snapshot());
  }

  // Kept out of SetUp so that a test can choose the relaunch hooks, or begin to capture the log,
  // before the shell runs.
  void start(ShellCommandsOptions options = {}) {
    commands::ArmRegistry arms;
    register_shell_commands(arms, std::move(options));
    mcp::register_mcp_commands(arms);  // the bridge test calls both
    host::ShellBuilder builder;
    manage_app_state(builder, state_);
    start_shell(std::move(arms), builder);
  }

  // Copies under the mutex, since a save may be using the same record on another thread.
  settings::AppSettings held() {
    std::lock_guard lock(state_->settings->mutex);
    return state_->settings->value;
  }

  std::shared_ptr<AppState> state_;
};

TEST_F(ShellCommandsTest, OnboardingProgressCopiesThePresentValuesAndSaves) {
  start();
  const settings::AppSettings before = held();
  auto answer = invoke("persist_onboarding_progress",
                       R"({"inProgress":true,"stepId":"hotkey","llmMode":"casual","hotkeyMode":"toggle",
                           "whisperModel":"small","autoStopEnabled":false,"autoStopSilenceMs":2500,
                           "profileDisplayName":"Ada","profileAvatar":"emoji","profileRole":"engineer",
                           "profileUseCases":["notes","email"],"onboardingWpm":72.5,
                           "dictationTelemetryMode":"off"})");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "null");
  // The answer says only that the values were accepted, so the file is read after its first write.
  ASSERT_TRUE(files_->wait_writes(1));
  const json f = file_settings();
  EXPECT_EQ(f["onboarding_in_progress"], true);
  EXPECT_EQ(f["onboarding_step_id"], "hotkey");
  EXPECT_EQ(f["llm_mode"], "casual");
  EXPECT_EQ(f["hotkey_mode"], "toggle");
  EXPECT_EQ(f["whisper_model"], "small");
  EXPECT_EQ(f["auto_stop_enabled"], false);
  EXPECT_EQ(f["auto_stop_silence_ms"], 2500);
  EXPECT_EQ(f["profile_display_name"], "Ada");
  EXPECT_EQ(f["profile_avatar"], "emoji");
  EXPECT_EQ(f["profile_role"], "engineer");
  EXPECT_EQ(f["profile_use_cases"], json::array({"notes", "email"}));
  EXPECT_FLOAT_EQ(f["onboarding_wpm"].get<float>(), 72.5f);
  EXPECT_EQ(f["dictation_telemetry_mode"], "off");
  // Everything else is as it was.
  settings::AppSettings expected = before;
  expected.onboarding_in_progress = true;
  expected.onboarding_step_id = "hotkey";
  expected.llm_mode = "casual";
  expected.hotkey_mode = "toggle";
  expected.whisper_model = "small";
  expected.auto_stop_enabled = false;
  expected.auto_stop_silence_ms = 2500;
  expected.profile_display_name = "Ada";
  expected.profile_avatar = "emoji";
  expected.profile_role = "engineer";
  expected.profile_use_cases = {"notes", "email"};
  expected.onboarding_wpm = 72.5f;
  expected.dictation_telemetry_mode = "off";
  // Comparing whole records also catches a field that changed without being asked for.
  EXPECT_TRUE(held() == expected);
}

TEST_F(ShellCommandsTest, OnboardingProgressWithNothingOrNullsStillSavesAndChangesNothing) {
  start();
  // This update is write number one, which is why the two calls below wait for the second and the
  // third.
  ASSERT_TRUE(settings::update(*state_->settings, *store_,
                               [](settings::AppSettings& s) { s.onboarding_step_id = "welcome"; }));
  const settings::AppSettings before = held();
  EXPECT_EQ(*invoke("persist_onboarding_progress", "{}"), "null");
  ASSERT_TRUE(files_->wait_writes(2));
  EXPECT_EQ(*invoke("persist_onboarding_progress", R"({"stepId":null,"profileUseCases":null})"), "null");
  ASSERT_TRUE(files_->wait_writes(3));
  EXPECT_TRUE(held() == before);
  EXPECT_EQ(file_settings()["onboarding_step_id"], "welcome");
}

TEST_F(ShellCommandsTest, AnIllTypedOnboardingValueFailsBeforeAnythingChanges) {
  start();
  const settings::AppSettings before = held();
  // A string for a number, a negative number, a wrong element inside a list and a string for a
  // flag. Two of them carry a valid stepId as well, so copying values one by one before checking
  // them all would leave "late" behind.
  for (const char* args : {R"({"stepId":"late","autoStopSilenceMs":"2500"})", R"({"stepId":"late","autoStopSilenceMs":-1})",
                           R"({"profileUseCases":["a",1]})", R"({"inProgress":"yes"})"}) {
    auto answer = invoke("persist_onboarding_progress", args);
    ASSERT_FALSE(answer.has_value()) << args;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.error().message.rfind("invalid args `", 0), 0u) << answer.error().message;
    EXPECT_NE(answer.error().message.find("for command `persist_onboarding_progress`"), std::string::npos);
  }
  EXPECT_TRUE(held() == before);
  EXPECT_EQ(files_->writes, 0);
  EXPECT_FALSE(fs::exists(config_ / "settings.json"));
}

TEST_F(ShellCommandsTest, QuickOnboardingSavesLandInCallOrder) {
  start();
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = invoke("persist_onboarding_progress", R"({"stepId":"step-)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
  }
  // Each call has its own write: 24 calls give 24 writes, and the last one must hold "step-23".
  // Merging or reordering saves would break this.
  ASSERT_TRUE(files_->wait_writes(kCalls));
  EXPECT_EQ(file_settings()["onboarding_step_id"], "step-" + std::to_string(kCalls - 1));
  // The cache follows its file write; give the last save the moment it needs.
  (void)test::eventually(
      [&] { return store_->settings_snapshot().onboarding_step_id == "step-" + std::to_string(kCalls - 1); }, 20s);
  EXPECT_EQ(store_->settings_snapshot().onboarding_step_id, "step-" + std::to_string(kCalls - 1));
}

TEST_F(ShellCommandsTest, AFailedOnboardingSaveIsLoggedAfterTheAnswer) {
  test::LogCapture log;
  start();
  // Set after start() so that only the command's own save meets the failure. The call still
  // answers null, because the write comes after the answer.
  files_->fail = true;
  EXPECT_EQ(*invoke("persist_onboarding_progress", R"({"stepId":"x"})"), "null");
  (void)log.wait_count("[Quelby] persist_onboarding_progress save failed: ", 1, 20s);
  EXPECT_EQ(log.count("[Quelby] persist_onboarding_progress save failed: "), 1u) << log.text();
  // The working copy is not rolled back when the write fails.
  EXPECT_EQ(held().onboarding_step_id, "x");
}

// The wizard's values go through the same checks and apply step as a save
// from the settings page: a new speech model is loaded ahead of use, and a
// record that fails a check is not written (the working copy keeps the
// values).
TEST_F(ShellCommandsTest, OnboardingValuesAreCheckedAndAppliedLikeASettingsSave) {
  test::LogCapture log;
  start();
  std::mutex mu;
  std::vector<std::string> prewarmed;
  // Fetched from the running shell's handle, so this has to follow start(). The second function
  // stands where a model is loaded ahead of use and only records the name.
  settings::settings_runtime(app_->handle())
      ->appliers()
      .set_speech_model({[] {}, [&](const std::string& model) {
                           std::lock_guard lock(mu);
                           prewarmed.push_back(model);
                         }});
  EXPECT_EQ(*invoke("persist_onboarding_progress", R"({"whisperModel":"small"})"), "null");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    // Equality with a one-element list, so a model loaded twice before the poll looks does not
    // pass.
    return prewarmed == std::vector<std::string>{"small"};
  }));
  ASSERT_TRUE(files_->wait_writes(1));
  EXPECT_EQ(file_settings()["whisper_model"], "small");

  {
    std::lock_guard lock(state_->settings->mutex);
    // Written straight into the working copy, past the checks, to make the record invalid. The
    // next call sends only a stepId and still fails, since the whole record is checked and 0 is
    // outside 1 to 365.
    state_->settings->value.data_retention_days = 0;
  }
  EXPECT_EQ(*invoke("persist_onboarding_progress", R"({"stepId":"late"})"), "null");
  ASSERT_TRUE(log.wait_count("[Quelby] persist_onboarding_progress save failed: Data retention days must be between "
                             "1 and 365.",
                             1, 20s))
      << log.text();
  // Still the one write made for the speech model; the refused record never reached the file.
  EXPECT_EQ(files_->writes, 1);
  EXPECT_NE(file_settings()["onboarding_step_id"], "late");
  EXPECT_EQ(held().onboarding_step_id, "late");
}

TEST_F(ShellCommandsTest, FirstRunFollowsTheStoresOnboardingCheck) {
  start();
  EXPECT_EQ(*invoke("is_first_run"), "true");
  settings::AppSettings done = held();
  done.onboarding_completed_at = "2026-01-02T03:04:05.000Z";
  // Saved through the store alone. The test leaves the working copy as it was, so the changed
  // answer comes from the store.
  ASSERT_TRUE(store_->save_settings(done).has_value());
  EXPECT_EQ(*invoke("is_first_run"), "false");
}

TEST_F(ShellCommandsTest, RelaunchReleasesTheGuardFirstThenRestartsAndEndsTheLoop) {
  std::vector<std::string> steps;
  std::mutex mu;
  ShellCommandsOptions options;
  // Both hooks add to one list, which makes the order visible: a new process started while the
  // guard is still held could find it taken.
  options.release_single_instance_guard = [&](const host::AppHandle&) {
    std::lock_guard lock(mu);
    steps.push_back("release");
  };
  options.relaunch = [&]() -> core::Status {
    std::lock_guard lock(mu);
    steps.push_back("relaunch");
    return core::ok();
  };
  start(std::move(options));
  test::LogCapture log;
  // Outlives the test body: the parked call is dropped with the dispatcher.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Sent without waiting, because a successful relaunch gives no answer and a blocking call would
  // hang the test.
  app_->handle().invoke_async("relaunch_app", {false, "{}"}, "main",
                              [answered](core::Result<std::string>) { *answered = true; });
  // Returns once the loop has ended, so the list of steps is complete when it is read.
  auto code = app_->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"release", "relaunch"}));
  EXPECT_FALSE(answered->load());  // the old process never answers
  EXPECT_EQ(log.count("[updater] relaunch requested — releasing single-instance guard then restarting"), 1u);
}

TEST_F(ShellCommandsTest, AFailedRelaunchIsAnsweredAndTheProcessCarriesOn) {
  ShellCommandsOptions options;
  options.release_single_instance_guard = [](const host::AppHandle&) {};
  options.relaunch = [] { return core::Status(core::fail(core::ErrorKind::Io, "cannot start quelby")); };
  start(std::move(options));
  auto answer = invoke("relaunch_app");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "cannot start quelby");
  // A command that gets an answer is the proof that the failed relaunch did not end the loop.
  EXPECT_EQ(*invoke("is_first_run"), "true");  // the loop still runs
}

TEST(RelaunchArguments, AreThoseThisProcessWasStartedWith) {
  auto args = current_process_args();
  ASSERT_TRUE(args.has_value()) << args.error().message;
  ASSERT_FALSE(args->empty());
  // The first argument is the program itself, so the list can be used as it is to start the same
  // program again.
  EXPECT_NE(args->front().find("test_app"), std::string::npos) << args->front();
}

// The main paths as the page reaches them: real HTTP to the bridge.
TEST_F(ShellCommandsTest, TheBridgeServesTokenCalls) {
  start();
  host::BridgeOptions bo;
  bo.runtime_dir = config_.path();
  auto bridge = host::Bridge::start(app_->handle(), std::move(bo));
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  auto client = core::HttpClient::create();
  ASSERT_TRUE(client.has_value());
  // Sends the headers the page sends and parses the body without a fallback, so an answer that is
  // not JSON throws and fails the test.
  auto post = [&](const std::string& command, const std::string& body) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = (*bridge)->origin() + "/invoke/" + command;
    req.headers = {{"Authorization", "Bearer " + (*bridge)->token()},
                   {"Origin", (*bridge)->origin()},
                   {"X-Quelby-Window", "main"},
                   {"Content-Type", "application/json"}};
    req.body = body;
    auto r = client->send(req);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    return json::parse(r->body);
  };

  const json token = post("regenerate_mcp_token", "");
  ASSERT_TRUE(token.contains("ok")) << token.dump();
  EXPECT_EQ(token["ok"].get<std::string>().size(), 64u);
  // The token handed to the page must be the very one kept in the keyring, not just one of the
  // right length.
  EXPECT_EQ(keyring_->get(settings::kSecretService, "mcp_auth_token").value(),
            std::optional<std::string>(token["ok"].get<std::string>()));

  // Making a token does not switch the server on: it is neither enabled nor running, and so has no
  // port.
  EXPECT_EQ(post("get_mcp_status", ""), (json{{"ok", {{"enabled", false}, {"port", nullptr}, {"running", false}}}}));
  (*bridge)->stop();
}

#ifdef QUELBY_EXE
// The process with a socket listening on `port`, or 0.
int relaunch_listener_pid(std::uint16_t port) {
  std::error_code ec;
  // Uses the error-code forms so that an unreadable entry ends the scan with 0 instead of
  // throwing.
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the all-digit names under /proc are processes, and the check also keeps stoi from
    // seeing anything else.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    for (const auto& d : test::tcp_descriptors(pid)) {
      if (d.listening && d.local_port == port) return pid;
    }
  }
  return 0;
}

// The real program: after relaunch_app the old process ends with 0 and a new
// run of the same executable comes up as the running instance itself.
TEST(RelaunchProcess, TheNewProcessBecomesTheRunningInstance) {
  test::TempDir root;
  auto q = test::start_quelby(root.path());
  ASSERT_TRUE(q.process && q.bridge.port != 0);
  // Kept under this name because it serves later as the process group id, which still reaches the
  // new process after the old one has gone.
  const pid_t group = q.process->pid();
  auto client = core::HttpClient::create();
  ASSERT_TRUE(client.has_value());
  auto post = [&](const test::BridgeAddress& b, const std::string& command) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = b.origin() + "/invoke/" + command;
    req.headers = {{"Authorization", "Bearer " + b.token}, {"Origin", b.origin()}, {"X-Quelby-Window", "main"}};
    // Finite so that a connection held open shows up as a Timeout error, which the check on the
    // relaunch call tells apart from a closed one.
    req.timeout = 15s;
    return client->send(req);
  };

  // The process goes, and with it the connection (an answer may still get
  // out while it ends). Had the new process inherited the socket, the call
  // would only end at its time-out.
  auto parked = post(q.bridge, "relaunch_app");
  // Either an answer or a broken connection is accepted; only running into the time-out is a
  // failure.
  if (!parked) {
    EXPECT_NE(parked.error().kind, core::ErrorKind::Timeout) << parked.error().message;
  }
  auto ended = q.process->wait_for(30s);
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(ended->code, std::optional<int>(0));

  // The new process writes to the same standard output.
  auto line = q.process->read_line(core::Stream::Stdout, 60s);
  // Two layers: the outer value is missing when the read failed or timed out, the inner one when
  // the stream has ended.
  ASSERT_TRUE(line.has_value() && line->has_value()) << "no second bridge line";
  const test::BridgeAddress fresh = test::parse_bridge_line(**line);
  ASSERT_NE(fresh.port, 0) << **line;
  EXPECT_NE(fresh.token, q.bridge.token);

  // Nothing of the old process lives on in the new one: its port refuses,
  // and the new process holds no socket of it.
  if (fresh.port != q.bridge.port) {
    EXPECT_FALSE(test::RawConnection::connect(q.bridge.port)) << "the old bridge port still accepts";
  }
  // The new process is not the child held by q.process, so its pid is found through the port it
  // listens on.
  const int fresh_pid = relaunch_listener_pid(fresh.port);
  ASSERT_NE(fresh_pid, 0);
  EXPECT_NE(fresh_pid, group);
  for (const auto& d : test::tcp_descriptors(fresh_pid)) {
    EXPECT_NE(d.local_port, q.bridge.port) << "descriptor " << d.fd << " is the old bridge's";
    EXPECT_NE(d.remote_port, q.bridge.port) << "descriptor " << d.fd << " is a connection to the old bridge";
  }
  auto answer = post(fresh, "is_first_run");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // The settings folder began empty and onboarding was never finished, so a first run is the right
  // answer and also shows that the new bridge serves commands.
  EXPECT_EQ(answer->body, R"({"ok":true})");
  // The address file has to be rewritten by the new run; with the old port or token in it, whoever
  // reads it would reach nothing.
  EXPECT_EQ(test::read_file(q.runtime / "bridge-url"), "http://127.0.0.1:" + std::to_string(fresh.port) +
                                                           "/?token=" + fresh.token + "\n");

  // The new process stayed in the old one's group: end it with the group.
  ::killpg(group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Short reads inside a 30 s limit: a line is discarded, a read that times out goes round
    // again, and only the end of the stream leaves the loop early. That end comes when the last
    // process holding the output has closed it.
    auto more = q.process->read_line(core::Stream::Stdout, 1s);
    if (more && !more->has_value()) break;  // end of stream: the new process is gone
  }
}
#endif

}  // namespace
}  // namespace quelby::app
