/*
 * Checks that the clean-up at exit ends the server process and the correction watch, both when
 * called directly and from the shell's run loop. The application state keeps each in a slot;
 * app_exit_cleanup empties the slots and asks the watch to stop, and the process ends once its
 * last shared holder lets go. on_app_exit is the way in from the run loop, and it acts on the
 * final Exit event when the shell has an application state.
 */
#include "app/exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <vector>

#include "app/app_state.h"
#include "core/process.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "stt_local/cuda_server.h"
#include "stt_local/stt_local_state.h"

namespace quelby::app {
namespace {

// The child would run for 60 s by itself, so when it is gone within a test, its owner ended it.
std::shared_ptr<stt_local::CudaServer> start_server() {
  core::ProcessOptions o;
  o.argv = {"/bin/sleep", "60"};
  auto p = core::Process::spawn(o);
  EXPECT_TRUE(p) << p.error().message;
  return std::make_shared<stt_local::CudaServer>(std::move(*p), std::filesystem::path(), std::filesystem::path(), 0);
}

// Signal 0 is not delivered; kill only checks that the process exists. A child that has ended but
// was not waited for still exists, so false means it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ExitCleanup, EndsTheServerAndStopsTheWatch) {
  AppState state;
  state.stt_local->cuda_server.put(start_server());
  // Read now, because the slot is empty after the clean-up.
  pid_t pid = state.stt_local->cuda_server.get()->pid();
  auto watch = std::make_shared<dictation::CorrectionWatchHandle>();
  // The test keeps its own reference, so it can still ask the watch about the stop after the slot
  // has let go of it.
  state.dictation->correction_watch.put(watch);

  app_exit_cleanup(state);
  EXPECT_FALSE(state.stt_local->cuda_server.get());
  EXPECT_FALSE(state.dictation->correction_watch.get());
  EXPECT_TRUE(watch->stop_requested());
  EXPECT_FALSE(alive(pid));  // ended and reaped before the clean-up returned
}

TEST(ExitCleanup, ServerHeldElsewhereLivesUntilItsLastHolderLetsGo) {
  AppState state;
  auto other_holder = start_server();
  state.stt_local->cuda_server.put(other_holder);
  pid_t pid = other_holder->pid();
  // Emptying the slot takes the holders from two to one, so the process keeps running.
  app_exit_cleanup(state);
  EXPECT_TRUE(alive(pid));
  // The last holder's release ends and reaps the process before reset() returns.
  other_holder.reset();
  EXPECT_FALSE(alive(pid));
}

TEST(ExitCleanup, EmptySlotsAreFine) {
  AppState state;
  app_exit_cleanup(state);
  EXPECT_FALSE(state.stt_local->cuda_server.get());
  EXPECT_FALSE(state.dictation->correction_watch.get());
}

TEST(ExitCleanup, RunsOnTheLoopsFinalExitEventOnly) {
  auto state = std::make_shared<AppState>();
  auto watch = std::make_shared<dictation::CorrectionWatchHandle>();
  state->dictation->correction_watch.put(watch);
  std::vector<host::RunEventKind> seen;
  // This stays true as long as the watch is found unstopped at each event before Exit; a single
  // early stop makes it false for good.
  bool stopped_before_exit = true;
  host::ShellBuilder builder;
  manage_app_state(builder, state);
  builder.setup([](host::AppHandle& app) {
        app.exit(0);
        return core::ok();
      })
      .on_run_event([&](host::AppHandle& app, const host::RunEvent& event) {
        // Read before on_app_exit sees this event, so it shows what the earlier events have done.
        if (event.kind != host::RunEventKind::Exit) stopped_before_exit = stopped_before_exit && !watch->stop_requested();
        seen.push_back(event.kind);
        on_app_exit(app, event);
      });
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error().message;
  auto code = app->run();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), host::RunEventKind::Exit);
  EXPECT_TRUE(stopped_before_exit);
  EXPECT_TRUE(watch->stop_requested());
  EXPECT_FALSE(state->dictation->correction_watch.get());
}

TEST(ExitCleanup, WithoutAppStateNothingHappens) {
  host::ShellBuilder builder;
  bool exit_seen = false;
  builder.setup([](host::AppHandle& app) {
           // A code other than zero shows that run() passes on the requested value, even though
           // on_app_exit finds no application state.
           app.exit(3);
           return core::ok();
         })
      .on_run_event([&](host::AppHandle& app, const host::RunEvent& event) {
        exit_seen = exit_seen || event.kind == host::RunEventKind::Exit;
        on_app_exit(app, event);
      });
  auto app = builder.build();
  ASSERT_TRUE(app);
  EXPECT_EQ(*app->run(), 3);
  EXPECT_TRUE(exit_seen);
}

}  // namespace
}  // namespace quelby::app
