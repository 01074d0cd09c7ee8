/*
 * Checks small pure helpers against tables of exact results, then the clean-up that runs when the
 * application ends. The clean-up tests fill the slots of an AppState with a real child process and
 * a watch handle, and look at both after the slots are emptied. Some call app_exit_cleanup
 * directly; the last two go through on_app_exit inside a running shell loop. Ownership decides the
 * outcome: the slots share their objects, so emptying one ends the process only if nobody else
 * holds it.
 */
#include "app/shared_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <memory>

#include "app/app_state.h"
#include "core/process.h"
#include "host/shell.h"
#include "meeting/meeting_paths.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using meeting::ConfirmedSpeakerMerge;
using meeting::TranscriptSegment;

TEST(SharedHelpers, BuiltinStyleNames) {
  struct Case {
    std::string name;
    bool builtin;
  };
  // The match is exact: a capital letter or a space at either end makes a name custom.
  const Case cases[] = {
      {"smart", true},      {"casual", true},     {"literal", true}, {"assistant", true}, {"technical", true},
      {"professional", true}, {"Smart", false},   {" smart", false}, {"smart ", false},   {"custom", false},
      {"", false},          {"PROFESSIONAL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_style_name(c.name), c.builtin) << "'" << c.name << "'";
}

TEST(SharedHelpers, SamplesStdDev) {
  struct Case {
    std::vector<float> samples;
    float expected;
  };
  // The divisor is the count, not the count less one: {1, -1} has mean 0 and variance 2/2, so 1.
  // The eight values sum to 40, mean 5, with squared distances of 32; 32/8 = 4 gives 2. Empty
  // input and a single sample give 0 instead of dividing by zero.
  const Case cases[] = {
      {{}, 0.0f},
      {{0.25f}, 0.0f},
      {std::vector<float>(1000, 0.1f), 0.0f},  // a plain float mean misses 0.1 and reports a spread
      {std::vector<float>(4097, -0.7f), 0.0f},
      {{1.0f, -1.0f}, 1.0f},
      {{2, 4, 4, 4, 5, 5, 7, 9}, 2.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(samples_std_dev(c.samples), c.expected) << c.samples.size();

  // Against a double reference on an uneven signal.
  std::vector<float> wave;
  // The 0.3 offset makes the mean matter: the spread is about 0.35, while a root mean square that
  // forgot to subtract the mean would give about 0.47.
  for (int i = 0; i < 16000; ++i) wave.push_back(0.5f * std::sin(i * 0.01f) + 0.3f);
  double mean = 0;
  for (float s : wave) mean += s;
  mean /= wave.size();
  double var = 0;
  for (float s : wave) var += (s - mean) * (s - mean);
  EXPECT_NEAR(samples_std_dev(wave), std::sqrt(var / wave.size()), 1e-4);
}

TEST(SharedHelpers, MeetingFolderPathTakesOneSafeComponent) {
  std::filesystem::path root = "/data/quelby/meetings";
  auto ok = meeting_folder_path_in(root, "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  // The last entry needs its explicit length. Built from the plain literal, the view would end at
  // the NUL and test just "a".
  const std::string_view bads[] = {"", ".", "..", "../secrets", "a/b", "a\\b", "/etc", ".hidden", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    auto r = meeting_folder_path_in(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
  }
}

TEST(SharedHelpers, MeetingsRootUnderRoamingData) {
  test::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  auto root = meeting::meetings_root_dir();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, tmp.path() / "quelby" / "meetings");
  auto folder = meeting_folder_path("01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, tmp.path() / "quelby" / "meetings" / "01J8Z3Q4W5E6R7T8Y9U0I1O2P3");
}

TEST(SharedHelpers, SpeakerDisplayName) {
  meeting::SpeakerMap map{{"speaker_1", "  Alice "}, {"speaker_2", "   "}};
  struct Case {
    std::string id, name;
  };
  // The label is the number plus one, so speaker_0 is "Speaker 1". The largest 32-bit number still
  // counts, and its label 4294967296 needs a wider type for the addition. Ids that do not parse
  // come back unchanged.
  const Case cases[] = {
      {"speaker_1", "Alice"},        {"speaker_2", "Speaker 3"},  // blank entry: default label
      {"speaker_0", "Speaker 1"},    {"SPEAKER 4", "Speaker 5"},  {"speaker_+7", "Speaker 8"},
      {"speaker_4294967295", "Speaker 4294967296"},
      {"speaker_4294967296", "speaker_4294967296"},  // past 32 bits
      {"speaker_", "speaker_"},      {"speaker_-1", "speaker_-1"}, {"speaker_1a", "speaker_1a"},
      {"speaker_+", "speaker_+"},    {"Bob", "Bob"},               {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting::meeting_speaker_display_name(c.id, map), c.name) << c.id;
}

TEST(SharedHelpers, CollectSpeakerNames) {
  const std::vector<TranscriptSegment> segments = {
      {"speaker_0", "mic"},     // "Speaker 1", but the microphone channel never counts
      {"speaker_3", "system"},  // shown as "Dana" through the map
      {"speaker_1", "system"},  // "Speaker 2"
      {"speaker_5", "system"},  // also "Dana": the earlier segment wins
  };
  const meeting::SpeakerMap map{{"speaker_3", "Dana"}, {"speaker_5", "Dana"}};
  // The second name is looked up among the names shown for system segments, and the result pairs
  // the first name with that segment's id. "Dana" is found at speaker_3 before speaker_5, and
  // "Speaker 2" at speaker_1. Merges without a match are dropped and the rest keep their order.
  const std::vector<ConfirmedSpeakerMerge> merges = {
      {"Speaker 2", "Dana"},
      {"X", "Speaker 1"},  // only a mic segment shows it: nothing
      {"Dana", "Speaker 2"},
      {"Y", "nobody"},
  };
  auto got = meeting_collect_speaker_names(merges, segments, map);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Speaker 2", "speaker_3"},
                                                                     {"Dana", "speaker_1"}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(meeting_collect_speaker_names({}, segments, map).empty());
  EXPECT_TRUE(meeting_collect_speaker_names(merges, {}, map).empty());
}

TEST(SharedHelpers, CalendarCredentialsReplaceBoth) {
  calendar::CalendarSyncState state;
  EXPECT_EQ(state.sync_interval(), std::chrono::seconds(120));
  google_calendar_set_client_credentials(state, "id-1", "secret-1");
  // An empty secret replaces the old one too, so "id-2" is never left paired with "secret-1".
  google_calendar_set_client_credentials(state, "id-2", "");
  EXPECT_EQ(state.client_id(), "id-2");
  EXPECT_EQ(state.client_secret(), "");
}

// Wraps a real `sleep 60` child, which gives the tests a pid to probe and ends by itself if a test
// leaves it behind.
std::shared_ptr<stt_local::CudaServerProcess> start_server() {
  core::ProcessOptions o;
  o.argv = {"/bin/sleep", "60"};
  auto p = core::Process::spawn(o);
  EXPECT_TRUE(p) << p.error().message;
  return std::make_shared<stt_local::CudaServerProcess>(std::move(*p));
}

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that has not been
// reaped still exists, so false means reaped as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ExitCleanup, EndsTheServerAndStopsTheWatch) {
  AppState state;
  state.cuda_server.put(start_server());
  // Read now because the slot is empty after the clean-up. The pointer from get() is gone at the
  // end of this line, which leaves the slot as the only holder.
  pid_t pid = state.cuda_server.get()->pid();
  auto watch = std::make_shared<dictation::CorrectionWatchHandle>();
  state.correction_watch.put(watch);

  app_exit_cleanup(state);
  EXPECT_FALSE(state.cuda_server.get());
  EXPECT_FALSE(state.correction_watch.get());
  EXPECT_TRUE(watch->stop_requested());
  EXPECT_FALSE(alive(pid));  // ended and reaped before the clean-up returned
}

TEST(ExitCleanup, ServerHeldElsewhereLivesUntilItsLastHolderLetsGo) {
  AppState state;
  auto other_holder = start_server();
  state.cuda_server.put(other_holder);
  pid_t pid = other_holder->pid();
  app_exit_cleanup(state);
  EXPECT_TRUE(alive(pid));
  // Dropping the last reference ends and reaps the child before reset() returns, as the next check
  // needs no wait.
  other_holder.reset();
  EXPECT_FALSE(alive(pid));
}

TEST(ExitCleanup, EmptySlotsAreFine) {
  AppState state;
  app_exit_cleanup(state);
  EXPECT_FALSE(state.cuda_server.get());
  EXPECT_FALSE(state.correction_watch.get());
}

TEST(ExitCleanup, RunsOnTheLoopsFinalExitEventOnly) {
  auto state = std::make_shared<AppState>();
  auto watch = std::make_shared<dictation::CorrectionWatchHandle>();
  state->correction_watch.put(watch);
  std::vector<host::RunEventKind> seen;
  bool stopped_before_exit = true;
  host::ShellBuilder builder;
  builder.manage(state)
      .setup([](host::AppHandle& app) {
        app.exit(0);
        return core::ok();
      })
      .on_run_event([&](host::AppHandle& app, const host::RunEvent& event) {
        // Looked at before the event is passed on, so it shows what earlier events did. The Exit
        // event is left out because the stop belongs to it.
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
  EXPECT_FALSE(state->correction_watch.get());
}

TEST(ExitCleanup, WithoutAppStateNothingHappens) {
  host::ShellBuilder builder;
  bool exit_seen = false;
  builder.setup([](host::AppHandle& app) {
           // A code other than 0 shows that the handler leaves the exit code alone when it finds
           // no state to clean.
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
