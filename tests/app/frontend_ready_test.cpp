/*
 * Checks how the main window and the overlay come into view: through the front end's ready event
 * or, when none comes, through fallback threads after five and four seconds. Shell runs a real
 * shell whose set-up gives wire_frontend_ready the sleep of a FakeClock, so the fallbacks block
 * until a test moves the time. A test first waits for the sleepers to register, then sends events,
 * hides windows or advances the clock, and reads what is visible. Two flags link events and
 * fallbacks: the first reveal claims one, and the event sets the other to keep the overlay's
 * fallback quiet.
 */
#include "app/frontend_ready.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "core/thread.h"
#include "dictation/overlay/overlay.h"
#include "settings/settings_state.h"
#include "support/log_capture.h"
#include "support/running_app.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Longer than test::kWaitLimit: these waits span a shell start and its threads.
constexpr auto kShellWaitLimit = 20s;

// Fake time for the fallback threads. A sleeper wakes once the test moves the
// time past its deadline; advance_to() returns only after every thread woken
// so has also finished its work, so the checks after it are exact.
class FakeClock {
public:
  // One entry per call of sleep(), never removed, so the list also tells how many sleeps there
  // have been. The deadline is fixed on entry, and finished means that the thread has ended, not
  // merely that it woke.
  struct Sleeper {
    std::string thread_name;
    milliseconds duration;
    milliseconds deadline;
    bool finished = false;
  };

  // The returned function points back at this clock, so the clock must outlive every thread that
  // sleeps on it.
  core::SleepOrStop sleep_for() {
    return [this](milliseconds d, std::stop_token stop) { return sleep(d, std::move(stop)); };
  }

  // Call this before advance_to(). A thread that registers late counts from the time already
  // moved: a 5 s sleep begun at 1000 ms would be due at 6000 ms.
  bool wait_for_sleepers(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kShellWaitLimit, [&] { return sleepers_.size() >= n; });
  }

  // Takes a point in time and not a step: after advance_to(1000ms), advance_to(4000ms) leaves the
  // clock at 4000. With no sleeper due it returns true at once.
  bool advance_to(milliseconds t) {
    std::unique_lock lock(mu_);
    now_ = t;
    cv_.notify_all();
    // Waiting releases the mutex, which the woken sleepers need to leave sleep() and their exit
    // marks need to report the end.
    return cv_.wait_for(lock, kShellWaitLimit, [&] {
      for (const auto& s : sleepers_) {
        if (s.deadline <= now_ && !s.finished) return false;
      }
      return true;
    });
  }

  std::vector<Sleeper> sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

private:
  // Marks the calling thread's sleeper finished when that thread ends, that
  // is after the fallback's work that follows the sleep.
  struct ExitMark {
    FakeClock* clock = nullptr;
    std::size_t index = 0;
    // Destructors of thread_local objects run as the thread ends, after its body has returned, so
    // everything the fallback did is done by the time this is recorded.
    ~ExitMark() {
      if (!clock) return;
      std::lock_guard lock(clock->mu_);
      clock->sleepers_[index].finished = true;
      clock->cv_.notify_all();
    }
  };

  bool sleep(milliseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // An index and not a reference, because another thread's push_back may move the entries while
    // this one waits.
    const std::size_t index = sleepers_.size();
    sleepers_.push_back({core::current_thread_name(), d, now_ + d});
    // There is one mark per thread, so a thread may sleep only once. A second sleep would point
    // the mark at the new entry, the first would never be finished, and advance_to() would run
    // into its limit.
    thread_local ExitMark mark;
    mark.clock = this;
    mark.index = index;
    cv_.notify_all();
    // Answers true when the deadline was reached and false when a stop request came first. The
    // overload that takes a stop token is why the condition variable is a condition_variable_any.
    return cv_.wait(lock, stop, [&] { return now_ >= sleepers_[index].deadline; });
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  milliseconds now_{0};
  std::vector<Sleeper> sleepers_;
};

// Starts hidden, so finding it visible later proves that a reveal took place.
host::WindowConfig main_window() {
  host::WindowConfig c;
  c.label = "main";
  c.title = "Quelby — Settings";
  c.size = {1180, 800};
  c.center = true;
  c.visible = false;
  return c;
}

// It neither takes nor accepts the focus, which the focus test below relies on.
host::WindowConfig overlay_window() {
  host::WindowConfig c;
  c.label = "overlay";
  c.size = {64, 64};
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.transparent = true;
  c.resizable = false;
  return c;
}

// A real shell whose set-up step wires the front-end ready handling with the
// fake clock, the way the application's set-up does.
class Shell {
public:
  // The defaults describe the usual start; a test names only what it changes.
  struct Config {
    bool show_overlay = true;
    bool with_main = true;
    bool with_state = true;
    bool refuse_threads = false;  // the system creates no thread
  };

  explicit Shell(Config config) {
    host::ShellBuilder b;
    if (config.with_main) b.window(main_window());
    b.window(overlay_window());
    if (config.with_state) {
      state_ = std::make_shared<AppState>();
      // No lock is needed yet: the shell has not been built, so no other thread knows this state.
      state_->settings->value.show_overlay = config.show_overlay;
      manage_app_state(b, state_);
    }
    b.setup([this, config](host::AppHandle& app) -> core::Status {
      // Without an application state this stays false, and the wiring then treats the overlay as
      // switched off.
      bool on = false;
      if (auto st = app.state<AppState>()) {
        std::lock_guard lock(st->settings->mutex);
        on = st->settings->value.show_overlay;
      }
      FrontendReadyOptions options;
      options.sleep_for = clock_.sleep_for();
      if (config.refuse_threads) {
        // Refuses each request, so neither fallback gets a thread and the failure path runs inside
        // set-up.
        options.spawner = [](std::string, std::size_t, core::ThreadBody) -> core::Result<core::StackThread> {
          return core::fail(core::ErrorKind::Unavailable, "no threads left");
        };
      }
      wiring_.emplace(wire_frontend_ready(app, on, std::move(options)));
      // Set only after wiring_ is filled. The constructor waits for it, so a test never reads
      // wiring_ too early, even when set-up runs on another thread.
      set_up_.set_value();
      return core::ok();
    });
    auto running = test::RunningApp::start(b);
    EXPECT_TRUE(running.has_value());
    app_.emplace(std::move(running.value()));
    EXPECT_EQ(set_up_.get_future().wait_for(kShellWaitLimit), std::future_status::ready);
  }

  // The wiring goes first: dropping it stops and ends the fallback threads, which use the
  // application, before the application itself is stopped.
  ~Shell() {
    wiring_.reset();
    (void)app_->stop();
  }

  host::AppHandle& app() { return app_->handle(); }
  FakeClock& clock() { return clock_; }
  // Not to be called after drop_wiring(), which leaves nothing to refer to.
  FrontendReadyWiring& wiring() { return *wiring_; }
  void drop_wiring() { wiring_.reset(); }

  // Needs a Shell made with with_state, as there are no settings to change otherwise. It takes the
  // settings mutex because the shell's threads may be reading the same value.
  void set_show_overlay(bool on) {
    std::lock_guard lock(state_->settings->mutex);
    state_->settings->value.show_overlay = on;
  }
  // A window that does not exist, or that cannot be asked, counts as not visible.
  bool visible(std::string_view label) {
    auto w = app().window(label);
    return w && w->is_visible().value_or(false);
  }
  // A failed ASSERT in a helper like this returns from the helper only; the test is marked as
  // failed but carries on.
  void hide(std::string_view label) { ASSERT_TRUE(app().window(label)->hide().has_value()); }
  // The label names the window the event claims to come from. It may be empty, or belong to a
  // window that does not exist.
  void frontend_ready(std::string_view from) {
    ASSERT_TRUE(app().deliver_frontend_event(kFrontendReadyEvent, "null", from).has_value());
  }

private:
  // Declared first and so destroyed last, after the wiring whose threads sleep on it.
  FakeClock clock_;
  std::shared_ptr<AppState> state_;
  std::promise<void> set_up_;
  std::optional<FrontendReadyWiring> wiring_;
  std::optional<test::RunningApp> app_;
};

// ---- the edge cases, as scripts over fake time ----

struct At {
  milliseconds t;
};
struct SetOverlay {
  bool on;
};
struct Event {
  std::string from;
};
struct Hide {
  std::string label;
};
struct Expect {
  bool main;
  bool overlay;
};
using Step = std::variant<At, SetOverlay, Event, Hide, Expect>;

struct Scenario {
  // Also used as the test's name by the generator below, so it must be unique and made of letters
  // and digits.
  std::string name;
  bool overlay_at_start;
  std::vector<Step> steps;
};

// Makes a failing test print the scenario's name in place of the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FrontendReadyScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FrontendReadyScenario, Runs) {
  const Scenario& sc = GetParam();
  Shell shell({.show_overlay = sc.overlay_at_start});
  // One fallback thread always waits for the main window, and a second for the overlay only when
  // it was on at set-up. All must have registered at time 0 before the script moves the clock.
  ASSERT_TRUE(shell.clock().wait_for_sleepers(sc.overlay_at_start ? 2 : 1));
  int n = 0;
  for (const Step& step : sc.steps) {
    ++n;
    SCOPED_TRACE("step " + std::to_string(n));
    if (auto* s = std::get_if<At>(&step)) {
      ASSERT_TRUE(shell.clock().advance_to(s->t));
    } else if (auto* s = std::get_if<SetOverlay>(&step)) {
      shell.set_show_overlay(s->on);
    } else if (auto* s = std::get_if<Event>(&step)) {
      shell.frontend_ready(s->from);
    } else if (auto* s = std::get_if<Hide>(&step)) {
      shell.hide(s->label);
    } else if (auto* s = std::get_if<Expect>(&step)) {
      EXPECT_EQ(shell.visible("main"), s->main);
      EXPECT_EQ(shell.visible("overlay"), s->overlay);
    }
  }
  // Nothing runs after the script ends: every fallback is due by 5 s.
  for (const auto& s : shell.clock().sleepers()) EXPECT_LE(s.deadline, 5000ms) << s.thread_name;
}

// The direct show at set-up may come before the overlay's page exists; the
// scripts hide the overlay right after set-up to stand for that early miss.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FrontendReadyScenario,
    ::testing::Values(
        Scenario{"OffAtStartEventOnlyRevealsMainEvenWhenSwitchedOnMeanwhile",
                 false,
                 {Expect{false, false}, At{1000ms}, SetOverlay{true}, Event{"main"}, Expect{true, false},
                  At{4000ms}, Expect{true, false}, Event{"main"}, Expect{true, false}, At{5000ms},
                  Expect{true, false}}},
        Scenario{"OnAtStartSwitchedOffBeforeEventKeepsTheFallbackFromShowing",
                 true,
                 {Expect{false, true}, Hide{"overlay"}, SetOverlay{false}, At{1000ms}, Event{"main"},
                  Expect{true, false},
                  // On again before 4 s: only the flag the event set keeps the fallback quiet.
                  SetOverlay{true}, At{4000ms}, Expect{true, false}, At{5000ms}, Expect{true, false}}},
        Scenario{"EventAtTwoSecondsShowsOverlayFallbacksDoNothingMore",
                 true,
                 {Hide{"overlay"}, At{2000ms}, Expect{false, false}, Event{"main"}, Expect{true, true},
                  Hide{"overlay"}, Hide{"main"}, At{4000ms}, Expect{false, false}, At{5000ms},
                  Expect{false, false}}},
        Scenario{"SecondEventRevealsNothingNewButShowsOverlayAgain",
                 true,
                 {Hide{"overlay"}, Event{"main"}, Expect{true, true}, Hide{"main"}, Hide{"overlay"},
                  Event{"main"}, Expect{false, true}}},
        Scenario{"SecondEventWithOverlaySwitchedOffShowsNothing",
                 true,
                 {Hide{"overlay"}, Event{"main"}, Expect{true, true}, Hide{"main"}, Hide{"overlay"},
                  SetOverlay{false}, Event{"main"}, Expect{false, false}}},
        Scenario{"NoEventFallbacksShowOverlayAtFourAndMainAtFiveSeconds",
                 true,
                 {Hide{"overlay"}, At{3999ms}, Expect{false, false}, At{4000ms}, Expect{false, true}, At{4999ms},
                  Expect{false, true}, At{5000ms}, Expect{true, true}}},
        Scenario{"NoEventOverlaySwitchedOffBeforeItsFallback",
                 true,
                 {Hide{"overlay"}, SetOverlay{false}, At{5000ms}, Expect{true, false}}},
        Scenario{"NoEventWithOverlayOffOnlyMainAtFiveSeconds",
                 false,
                 {At{4000ms}, Expect{false, false}, At{5000ms}, Expect{true, false}}},
        Scenario{"EarlyEventFromTheOverlayDoesNotRevealMain",
                 true,
                 {Hide{"overlay"}, Event{"overlay"}, Expect{false, true}, Hide{"overlay"}, At{4000ms},
                  Expect{false, false}, Event{"main"}, Expect{true, true}}},
        Scenario{"EventFromTheOverlayOrNoWindowWithOverlayOffRevealsNothing",
                 false,
                 {Event{"overlay"}, Event{""}, Expect{false, false}, At{5000ms}, Expect{true, false}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---- wiring ----

TEST(FrontendReadyWiring, FallbackThreadsAreNamedAndWaitFiveAndFourSeconds) {
  Shell shell({.show_overlay = true});
  ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
  auto sleepers = shell.clock().sleepers();
  ASSERT_EQ(sleepers.size(), 2u);
  // Which thread registers first is up to the scheduler. Sorting by name puts "show-overlay-fa"
  // before "show-window-fal".
  std::sort(sleepers.begin(), sleepers.end(),
            [](const auto& a, const auto& b) { return a.thread_name < b.thread_name; });
  // The kernel keeps 15 bytes of a thread name.
  EXPECT_EQ(sleepers[0].thread_name, std::string("show-overlay-fallback").substr(0, 15));
  EXPECT_EQ(sleepers[0].duration, kOverlayFallbackDelay);
  EXPECT_EQ(sleepers[1].thread_name, std::string("show-window-fallback").substr(0, 15));
  EXPECT_EQ(sleepers[1].duration, kRevealFallbackDelay);
  EXPECT_NE(shell.wiring().overlay_flag(), nullptr);
  EXPECT_TRUE(shell.wiring().overlay_listener().has_value());
}

TEST(FrontendReadyWiring, OverlayOffAtSetUpCreatesNoFlagListenerOrThread) {
  Shell shell({.show_overlay = false});
  ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
  EXPECT_EQ(shell.wiring().overlay_flag(), nullptr);
  EXPECT_FALSE(shell.wiring().overlay_listener().has_value());
  EXPECT_TRUE(shell.wiring().reveal_listener().has_value());
  ASSERT_TRUE(shell.clock().advance_to(5000ms));
  // Entries are never removed, so a size of 1 after five seconds means that no overlay thread ever
  // slept, not even late.
  EXPECT_EQ(shell.clock().sleepers().size(), 1u);
}

TEST(FrontendReadyWiring, DroppingItEndsTheSleepsAtOnceAndTheFallbacksDoNothing) {
  Shell shell({.show_overlay = true});
  ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
  // Set-up has already shown the overlay, so it is hidden here to make any later show noticeable.
  shell.hide("overlay");
  shell.drop_wiring();  // would hang if a sleep ignored its stop token
  // This can be checked without waiting, because dropping the wiring returns only when its threads
  // have ended and left their marks.
  for (const auto& s : shell.clock().sleepers()) EXPECT_TRUE(s.finished) << s.thread_name;
  EXPECT_FALSE(shell.visible("main"));
  EXPECT_FALSE(shell.visible("overlay"));
  // The listeners stay registered for the rest of the run.
  shell.frontend_ready("main");
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_TRUE(shell.visible("overlay"));
}

// Both fallbacks are named threads: when none can be created the failure is
// logged, their work does not happen and the listeners still do theirs.
TEST(FrontendReadyWiring, FallbacksThatCannotBeCreatedAreLoggedAndSkipped) {
  // The capture has to begin before the Shell is made, since the messages are logged during
  // set-up.
  test::LogCapture logs;
  Shell shell({.show_overlay = true, .refuse_threads = true});
  EXPECT_EQ(logs.count("could not start thread 'show-window-fallback': no threads left"), 1u);
  EXPECT_EQ(logs.count("could not start thread 'show-overlay-fallback': no threads left"), 1u);
  EXPECT_TRUE(shell.wiring().started_names().empty());
  EXPECT_TRUE(shell.clock().sleepers().empty());
  shell.hide("overlay");
  shell.frontend_ready("main");
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_TRUE(shell.visible("overlay"));
}

// ---- focus ----

TEST(FrontendReadyFocus, ShowingTheOverlayLeavesTheFocusedWindowFocused) {
  Shell shell({.show_overlay = true});
  // Set-up showed the overlay before anything had the focus: it took none.
  EXPECT_TRUE(shell.visible("overlay"));
  EXPECT_FALSE(shell.app().focused_window().has_value());

  shell.hide("overlay");
  // The one event shows both windows, and the focus must end up on the main window.
  shell.frontend_ready("main");
  auto focused = shell.app().focused_window();
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->label(), "main");
  EXPECT_TRUE(shell.visible("overlay"));

  shell.hide("overlay");
  // Shows the overlay directly, with no reveal alongside that could have given the focus back to
  // the main window.
  dictation::show_overlay(shell.app(), true);
  EXPECT_TRUE(shell.visible("overlay"));
  focused = shell.app().focused_window();
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->label(), "main");
}

// ---- failures ----

TEST(FrontendReadyFailures, RevealWithoutMainWindowIsLoggedAndUsesUpTheReveal) {
  test::LogCapture logs;
  Shell shell({.show_overlay = false, .with_main = false});
  shell.frontend_ready("main");
  EXPECT_EQ(logs.count("main window not found"), 1u);
  // The flag is claimed before it is known whether the reveal works, so a failed attempt counts as
  // the only one.
  EXPECT_TRUE(shell.wiring().reveal_flag()->load());
  ASSERT_TRUE(shell.clock().advance_to(5000ms));
  // The fallback woke at five seconds, found the flag set and did not try again; otherwise the
  // count would be 2.
  EXPECT_EQ(logs.count("main window not found"), 1u);
}

TEST(FrontendReadyFailures, FailedWindowRequestsAreLoggedAndTheRevealStaysSpent) {
  test::LogCapture logs;
  Shell shell({.show_overlay = false});
  // The failure stays in force for every window request until it is cleared with nullopt below.
  shell.app().inject_failure(host::Facility::WindowRequests,
                             core::Error{core::ErrorKind::Unavailable, "window gone"});
  shell.frontend_ready("main");
  EXPECT_EQ(logs.count("failed to show main window: window gone"), 1u);
  // The focus is still requested after the show has failed, so both failures are logged.
  EXPECT_EQ(logs.count("failed to focus main window: window gone"), 1u);
  shell.app().inject_failure(host::Facility::WindowRequests, std::nullopt);
  shell.frontend_ready("main");
  ASSERT_TRUE(shell.clock().advance_to(5000ms));
  // Requests work again by now, but neither the second event nor the fallback shows the window,
  // because the first attempt spent the reveal.
  EXPECT_FALSE(shell.visible("main"));
}

TEST(FrontendReadyFailures, OverlayListenerWithoutAppStateSetsTheFlagAndShowsNothing) {
  test::LogCapture logs;
  Shell shell({.with_state = false});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Called directly with a flag of its own: without an application state, set-up saw the overlay
  // as off and registered no such listener.
  frontend_ready_overlay_listener(shell.app(), flag, host::Event{"frontend-ready", "null", "main"});
  // The flag is set even though the state is missing, so a fallback sharing it would stay quiet.
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(shell.visible("overlay"));
  EXPECT_EQ(logs.count("application state is not registered"), 1u);
}

TEST(FrontendReadyReveal, OnlyTheFirstClaimReveals) {
  host::ShellBuilder b;
  b.window(main_window());
  // The shell is built but never run; showing, hiding and focusing already work through its
  // handle.
  auto app = b.build();
  ASSERT_TRUE(app.has_value());
  auto handle = app->handle();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  main_window_reveal_once(handle, flag);
  auto main = handle.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->is_visible().value());
  EXPECT_TRUE(main->is_focused().value());
  ASSERT_TRUE(main->hide().has_value());
  // The window was hidden in between, so a second reveal would show up as a visible window.
  main_window_reveal_once(handle, flag);
  EXPECT_FALSE(main->is_visible().value());
}

}  // namespace
}  // namespace quelby::app
