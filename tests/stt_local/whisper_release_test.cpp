// Freeing the loaded model and the GPU server: by the user's command and by
// the idle timer, whose clock and minute tick the tests drive.
#include "stt_local/whisper_release.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

#include "commands/dispatch.h"
#include "core/process.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/whisper_context_cache.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

using namespace std::chrono_literals;

// Wraps a real child process that does nothing but wait, so the tests can see by its pid whether
// dropping the server ends it. The process is moved into the `CudaServer`, which owns it from then
// on.
std::shared_ptr<CudaServer> release_test_server() {
  core::ProcessOptions o;
  o.argv = {"sleep", "600"};
  auto p = core::Process::spawn(o);
  EXPECT_TRUE(p) << p.error().message;
  return std::make_shared<CudaServer>(std::move(*p), std::filesystem::path(), std::filesystem::path(), 0);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not yet waited for still exists, so a true result means that it was also reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class WhisperReleaseTest : public ::testing::Test {
protected:
  void load_model() {
    home.install("base", test::scripted_whisper_model("Hello world."));
    // The returned reference is dropped at the end of this statement, which leaves the cache as
    // the only holder. The tests that expect the model to be freed depend on that.
    ASSERT_TRUE(whisper_context_for(*stt.whisper_context_cache, "base"));
  }
  bool model_loaded() {
    // Locked because one test runs the idle timer on a thread of its own, and that thread empties
    // the same cell.
    std::lock_guard lock(stt.whisper_context_cache->mutex);
    return stt.whisper_context_cache->value.model_id.has_value() && stt.whisper_context_cache->value.context;
  }
  test::WhisperModelsHome home;
  SttLocalState stt;
  // All times in these tests are offsets from this one instant, so no test has to wait for real
  // minutes to pass.
  const Instant t0 = std::chrono::steady_clock::now();
};

TEST_F(WhisperReleaseTest, ReleaseEmptiesAllFourFields) {
  load_model();
  auto server = release_test_server();
  // Read now, because the next line moves the server away and leaves this pointer empty.
  const pid_t pid = server->pid();
  stt.cuda_server.put(std::move(server));
  stt.cuda_server_last_failure.set(t0);
  whisper_mark_used(stt, t0);
  std::weak_ptr<whisper_context> model = stt.whisper_context_cache->value.context;

  whisper_release_memory(stt);
  EXPECT_FALSE(stt.cuda_server.get());
  // The process must be gone as soon as the release returns, without any polling: letting go of
  // the last reference ends the server and waits for it.
  EXPECT_TRUE(process_gone(pid)) << "the last holder let go: the server ended";
  EXPECT_FALSE(stt.cuda_server_last_failure.get()) << "the hold-off after a failed start is over";
  EXPECT_FALSE(model_loaded());
  EXPECT_TRUE(model.expired());
  EXPECT_FALSE(stt.whisper_last_used.get());
}

TEST_F(WhisperReleaseTest, ATranscriptionStillHoldingTheServerKeepsItRunning) {
  auto server = release_test_server();
  // Passed as a copy, so the test remains a second holder, just as a running transcription would.
  stt.cuda_server.put(server);
  whisper_release_memory(stt);
  EXPECT_FALSE(stt.cuda_server.get());
  EXPECT_FALSE(process_gone(server->pid()));
  // Has to be read before the reset, after which there is no server left to ask.
  const pid_t pid = server->pid();
  server.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(WhisperReleaseTest, TheIdleTickUnloadsAtTheConfiguredMinutes) {
  load_model();
  whisper_mark_used(stt, t0);
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // The model is loaded and was last used a day ago, so only the setting of 0 can hold the unload
  // back.
  EXPECT_FALSE(whisper_idle_unload_tick(stt, 0, t0 + 24h)) << "0 turns it off";
  EXPECT_FALSE(whisper_idle_unload_tick(stt, 5, t0 + 299s));
  EXPECT_TRUE(model_loaded());
  EXPECT_EQ(log.count("Auto-unload"), 0u);
  // Five minutes are 300 s: at 299 s nothing happens, at 300.9 s the model goes. The log gives
  // whole seconds, hence elapsed_secs=300.
  EXPECT_TRUE(whisper_idle_unload_tick(stt, 5, t0 + 300s + 900ms));
  EXPECT_FALSE(model_loaded());
  // The unload clears the last use as well, so the next tick finds nothing to act on.
  EXPECT_FALSE(stt.whisper_last_used.get());
  EXPECT_EQ(log.count("Auto-unload: freed Whisper VRAM after idle timeout idle_minutes=5 elapsed_secs=300"), 1u)
      << log.text();
  // A target the program's log filter lets through.
  EXPECT_NE(log.text().find(" quelby::whisper: "), std::string::npos) << "target quelby::whisper";
}

TEST_F(WhisperReleaseTest, TheIdleTickNeedsSomethingLoadedAndARecordedUse) {
  // Pre-warmed (or used by a meeting, a test, the benchmark): no last use.
  load_model();
  EXPECT_FALSE(whisper_idle_unload_tick(stt, 1, t0 + 24h));
  EXPECT_TRUE(model_loaded());

  // Used, but since released: nothing left to free.
  whisper_mark_used(stt, t0);
  whisper_release_memory(stt);
  // The release has just cleared the last use, so it is set again. That leaves the empty cache as
  // the only reason for the tick to do nothing.
  whisper_mark_used(stt, t0);
  EXPECT_FALSE(whisper_idle_unload_tick(stt, 1, t0 + 24h));

  // A last use that lies ahead of the clock counts as 0 s ago.
  load_model();
  whisper_mark_used(stt, t0 + 1h);
  // The difference would be minus one hour. Taken as 0 s it is below the limit of 60 s, so the
  // model stays.
  EXPECT_FALSE(whisper_idle_unload_tick(stt, 1, t0));
  EXPECT_TRUE(model_loaded());

  // Only the server running is enough.
  whisper_release_memory(stt);
  stt.cuda_server.put(release_test_server());
  whisper_mark_used(stt, t0);
  // Exactly 60 s with a limit of one minute: the limit itself already counts as idle.
  EXPECT_TRUE(whisper_idle_unload_tick(stt, 1, t0 + 60s));
  EXPECT_FALSE(stt.cuda_server.get());
}

// The test hands out the timer's minutes one by one and sees each one
// checked; the stop token ends the thread at once.
class ManualMinutes {
public:
  // The requested duration is ignored; a sleep ends only by a granted minute or by a stop. The
  // returned function keeps a pointer to this object, which must therefore outlive the timer that
  // uses it.
  core::SleepOrStop sleeper() {
    return [this](std::chrono::milliseconds, std::stop_token stop) {
      std::unique_lock lock(mu_);
      // Announces that the timer is asleep, which is what `tick` waits for.
      ++waiting_;
      cv_.notify_all();
      std::stop_callback wake(stop, [this] { cv_.notify_all(); });
      cv_.wait(lock, [&] { return granted_ > 0 || stop.stop_requested(); });
      --waiting_;
      // A stop goes before a granted minute: the sleep reports false and the minute is not used
      // up.
      if (stop.stop_requested()) return false;
      --granted_;
      return true;
    };
  }
  // One minute passes; returns once the timer has checked it and sleeps again.
  bool tick() {
    std::unique_lock lock(mu_);
    const auto sleeps = ++sleeps_expected_;
    ++granted_;
    cv_.notify_all();
    // The minute is over when it was taken (`granted_` is 0), the timer sleeps again (`waiting_`
    // is 1) and the clock was read at least once per tick so far. While the timer is still
    // checking, `waiting_` is 0, so the test never looks at a half-finished check. The time limit
    // turns a stuck timer into a false result instead of a hang.
    return cv_.wait_for(lock, test::kWaitLimit, [&] { return granted_ == 0 && waiting_ == 1 && calls_ >= sleeps; });
  }
  void count_call() {
    std::lock_guard lock(mu_);
    ++calls_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, granted_ = 0, calls_ = 0, sleeps_expected_ = 0;
};

TEST_F(WhisperReleaseTest, TheTimerChecksEveryMinuteAndStopsOnItsToken) {
  load_model();
  settings::SettingsState settings;
  {
    std::lock_guard lock(settings.mutex);
    settings.value.cuda_auto_unload_minutes = 2;
  }
  ManualMinutes minutes;
  // Atomic because the test moves the clock while the timer's thread reads it.
  std::atomic<int> clock_minutes{0};
  IdleUnloadOptions options;
  options.sleep = minutes.sleeper();
  options.now = [&] {
    // Each reading of the clock is counted; this is how `tick` knows that the timer has really
    // looked at the time.
    minutes.count_call();
    return t0 + std::chrono::minutes(clock_minutes.load());
  };
  whisper_mark_used(stt, t0);
  // Declared last, so it is destroyed first. If an ASSERT ends the test early, the `jthread` asks
  // for the stop and joins while the clock, the options and the settings still exist.
  std::jthread timer([&](std::stop_token stop) { whisper_idle_unload_timer(stt, settings, stop, options); });

  // The clock is moved before the minute is granted, since the check takes place within `tick`.
  // With a limit of 2 minutes the model survives minute 1 and goes at minute 2.
  clock_minutes = 1;
  ASSERT_TRUE(minutes.tick());
  EXPECT_TRUE(model_loaded());
  clock_minutes = 2;
  ASSERT_TRUE(minutes.tick());
  EXPECT_FALSE(model_loaded());

  timer.request_stop();
  timer.join();  // returns at once: the sleep wakes on the token
}

TEST_F(WhisperReleaseTest, TheCommandAnswersNullAndLogsEvenWithNothingLoaded) {
  // The command works on the state managed by the application, so this test has its own and leaves
  // the fixture's `stt` alone.
  auto stt_ptr = std::make_shared<SttLocalState>();
  commands::ArmRegistry arms;
  // The command must be registered before the next line moves the registry into the dispatcher.
  register_whisper_release_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));
  host::ShellBuilder builder;
  builder.manage(stt_ptr);
  builder.invoke_handler(dispatcher->handler());
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app.has_value()) << app.error().message;

  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  EXPECT_EQ(app->handle().invoke("unload_cuda_server", "{}", "main"), "null");
  // The release is logged even when there was nothing to free, so the line does not prove that a
  // model was loaded.
  EXPECT_EQ(log.count("Whisper memory released by user/idle-watchdog (whisper_server + whisper_ctx dropped)"), 1u);

  home.install("base", test::scripted_whisper_model("Hello world."));
  ASSERT_TRUE(whisper_context_for(*stt_ptr->whisper_context_cache, "base"));
  // A recorded failure would hold off the next server start; the command must clear it together
  // with the model and the last use.
  stt_ptr->cuda_server_last_failure.set(t0);
  whisper_mark_used(*stt_ptr, t0);
  EXPECT_EQ(app->handle().invoke("unload_cuda_server", "{}", "main"), "null");
  EXPECT_FALSE(stt_ptr->whisper_context_cache->value.model_id);
  EXPECT_FALSE(stt_ptr->cuda_server_last_failure.get());
  EXPECT_FALSE(stt_ptr->whisper_last_used.get());
}

}  // namespace
}  // namespace quelby::stt_local
