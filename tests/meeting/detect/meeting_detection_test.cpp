// Meeting detection: the detector's rules, the loop's pass (the suggestion,
// calendar and held-back signals), the microphone handler and the
// meeting-detected notification.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "audio/audio_state.h"
#include "calendar/calendar_sync_state.h"
#include "meeting/meeting_detector.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/detection_loop.h"
#include "meeting/detect/meeting_detection.h"
#include "meeting/detect/meeting_suggestion.h"
#include "settings/settings_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(3'600'000'000'000);
  Instant now() const { return Instant(std::chrono::nanoseconds(ns->load())); }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
  std::function<Instant()> fn() const {
    return [n = ns] { return Instant(std::chrono::nanoseconds(n->load())); };
  }
};

MeetingSignal signal_of(MeetingSignalSource source, Instant at, std::optional<std::string> app = std::nullopt) {
  return MeetingSignal{std::move(app), std::nullopt, at, source};
}

TEST(MeetingDetector, HoldOffSuppressionAndTheSameSourceRule) {
  HandClock clock;
  MeetingDetector d;
  d.now = clock.fn();
  using S = MeetingSignalSource;

  // Suppressed: every source is queued.
  d.suppressed = true;
  for (auto s : {S::Calendar, S::ProcessFocus, S::MicActivity}) EXPECT_FALSE(meeting_detection_poll(d, signal_of(s, clock.now())));
  EXPECT_EQ(d.pending.get().size(), 3u);
  d.suppressed = false;

  // The hold-off: 2.4 s old queues, exactly 2.5 s does not; a stamp after now counts as 0.
  const struct {
    std::chrono::nanoseconds age;
    bool queued;
  } holds[] = {{2400ms, true}, {2499999999ns, true}, {2500ms, false}, {-5s, true}};
  for (const auto& h : holds) {
    d.pending.set({});
    d.last_suggestion.set(std::nullopt);
    d.hold_off.set(clock.now() - h.age);
    const auto r = meeting_detection_poll(d, signal_of(S::MicActivity, clock.now()));
    EXPECT_EQ(r.has_value(), !h.queued) << h.age.count();
    EXPECT_EQ(d.pending.get().size(), h.queued ? 1u : 0u) << h.age.count();
  }
  d.hold_off.set(std::nullopt);
  d.last_suggestion.set(std::nullopt);
  d.pending.set({});

  // Same source 2 s apart: dropped; 3.0 s apart: both. Another source is not compared.
  auto first = meeting_detection_poll(d, signal_of(S::ProcessFocus, clock.now(), "Zoom"));
  ASSERT_TRUE(first);
  EXPECT_FLOAT_EQ(first->confidence, 0.85f);
  EXPECT_EQ(first->app_name, "Zoom");
  clock.advance(1s);
  auto calendar = meeting_detection_poll(d, MeetingSignal{std::nullopt, "Standup", clock.now(), S::Calendar});
  ASSERT_TRUE(calendar);
  EXPECT_FLOAT_EQ(calendar->confidence, 0.95f);
  clock.advance(1s);
  EXPECT_FALSE(meeting_detection_poll(d, signal_of(S::Calendar, clock.now())));
  EXPECT_TRUE(d.pending.get().empty());  // dropped, not queued
  clock.advance(3s);
  EXPECT_TRUE(meeting_detection_poll(d, signal_of(S::Calendar, clock.now())));
  // A last suggestion stamped after now: no elapsed time, a repeat is dropped.
  d.last_suggestion.set(std::pair{clock.now() + 10s, S::MicActivity});
  EXPECT_FALSE(meeting_detection_poll(d, signal_of(S::MicActivity, clock.now())));

  auto mic = meeting_detector_accept(d, signal_of(S::MicActivity, clock.now()));
  EXPECT_FALSE(mic.app_name);
  EXPECT_FALSE(mic.calendar_event);
  EXPECT_FLOAT_EQ(mic.confidence, 0.60f);
}

TEST(MeetingDetector, TheQueueKeepsTheLowestFreshSourceAndIsBounded) {
  HandClock clock;
  MeetingDetector d;
  d.now = clock.fn();
  d.suppressed = true;
  using S = MeetingSignalSource;
  (void)meeting_detection_poll(d, signal_of(S::MicActivity, clock.now()));
  (void)meeting_detection_poll(d, signal_of(S::ProcessFocus, clock.now(), "Zoom"));
  (void)meeting_detection_poll(d, MeetingSignal{std::nullopt, "Standup", clock.now(), S::Calendar});
  (void)meeting_detection_poll(d, MeetingSignal{std::nullopt, "Later", clock.now(), S::Calendar});
  auto best = meeting_detector_take_pending(d, clock.now());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->calendar_event, "Standup");  // the earliest among equals
  EXPECT_TRUE(d.pending.get().empty());

  // Signals queued for an hour: none of them is taken, and the queue stays bounded.
  for (int i = 0; i < 2400; ++i) {
    (void)meeting_detection_poll(d, signal_of(S::Calendar, clock.now()));
    clock.advance(1500ms);
  }
  EXPECT_LE(d.pending.get().size(), kMeetingPendingCap);
  clock.advance(61s);
  EXPECT_FALSE(meeting_detector_take_pending(d, clock.now()));
  // One observed after now (a clock that went back) is no fresh signal either.
  (void)meeting_detection_poll(d, signal_of(S::MicActivity, clock.now() + 1s));
  EXPECT_FALSE(meeting_detector_take_pending(d, clock.now()));
}

class DetectionShell : public test::RecordingShell {
protected:
  void SetUp() override {
    meeting->meeting_detector->now = clock.fn();
    meeting->hooks.focused_app = [this](const host::AppHandle&) { return focused; };
    meeting->hooks.is_meeting_app = [](const host::AppHandle&, std::string_view name) {
      return name.find("Zoom") != std::string_view::npos || name.find("Teams") != std::string_view::npos;
    };
    start([&](host::ShellBuilder& b) { b.manage(settings).manage(audio).manage(meeting).manage(calendar); });
  }
  void pass() { meeting_detection_pass(*meeting, detection_links(h(), *meeting), memory); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  static std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static calendar::CalendarEvent event_at(std::int64_t start) {
    calendar::CalendarEvent e;
    e.id = "ev1";
    e.summary = "Weekly sync";
    e.start = start;
    e.end = start + 1800;
    e.attendees = {{"a@example.com", std::nullopt, false, "accepted"}, {"b@example.com", std::nullopt, false, "accepted"}};
    e.conference_link = "https://meet.example.com/abc";
    return e;
  }

  HandClock clock;
  DetectionPassMemory memory;
  std::optional<std::string> focused;
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<MeetingState> meeting = std::make_shared<MeetingState>();
  std::shared_ptr<calendar::CalendarSyncState> calendar = std::make_shared<calendar::CalendarSyncState>();
};

TEST_F(DetectionShell, TheSuggestionFollowsTheFocusedMeetingAppWithOneEventPerChange) {
  focused = "Zoom Meeting";
  pass();
  pass();
  focused = "Microsoft Teams";
  pass();
  focused = "Editor";
  pass();
  pass();
  focused = std::nullopt;
  pass();
  EXPECT_EQ(names(), (std::vector<std::string>{"meeting-app-suggestion", "meeting-app-suggestion", "meeting-app-suggestion-cleared"}));
  EXPECT_EQ(payloads("meeting-app-suggestion")[0], "Zoom Meeting");
  EXPECT_EQ(payloads("meeting-app-suggestion")[1], "Microsoft Teams");

  // A recording forces none.
  clear();
  focused = "  Zoom  ";
  pass();
  EXPECT_EQ(meeting->meeting_app_suggestion.get()->app_key, "Zoom");  // trimmed
  audio->capture.recording->store(true);
  pass();
  pass();
  EXPECT_EQ(names(), (std::vector<std::string>{"meeting-app-suggestion", "meeting-app-suggestion-cleared"}));
  EXPECT_TRUE(meeting->meeting_detector->suppressed.load());
}

TEST_F(DetectionShell, ADismissedNameHidesLongerAndShorterNamesIgnoringCase) {
  const struct {
    const char* dismissed;
    const char* focused;
    bool offered;
  } cases[] = {{"zoom", "Zoom Meeting", false},
               {"ZOOM MEETING - Weekly", "zoom meeting", false},
               {"teams", "Zoom Meeting", true}};
  for (const auto& c : cases) {
    meeting->dismissed_meeting_apps.set({{c.dismissed, clock.now()}});
    meeting->meeting_app_suggestion.put(nullptr);
    focused = c.focused;
    pass();
    EXPECT_EQ(meeting->meeting_app_suggestion.get() != nullptr, c.offered) << c.dismissed << " / " << c.focused;
  }
}

TEST_F(DetectionShell, SignalsHeldBackWhileBusyAreReportedOnceTheHoldOffEnds) {
  calendar->event_cache().replace({event_at(unix_now() + 120)});
  audio->capture.recording->store(true);
  pass();  // busy: suppressed
  meeting_detection_on_mic_change(h(), *audio->mic_listener_state, true);
  EXPECT_EQ(meeting->meeting_detector->pending.get().size(), 1u);
  audio->capture.recording->store(false);

  // Back to idle: stamped once, so passes 1.5 s apart do not hold it back forever.
  pass();
  EXPECT_TRUE(payloads("meeting-detected").empty());
  clock.advance(1500ms);
  pass();
  EXPECT_TRUE(payloads("meeting-detected").empty());
  clock.advance(1500ms);
  pass();
  auto detected = payloads("meeting-detected");
  ASSERT_EQ(detected.size(), 1u);
  // The calendar signal queued during the hold-off wins over the microphone.
  EXPECT_EQ(raw_payload(0),
            R"({"source":"Calendar","app_name":null,"calendar_event":"Weekly sync","confidence":0.95,"attendee_count":2,"conference_link":"https://meet.example.com/abc"})");
  EXPECT_TRUE(meeting->meeting_detector->pending.get().empty());
}

TEST_F(DetectionShell, MicrophoneDetectionsAndTheOncePerMinuteNotification) {
  meeting_detection_on_mic_change(h(), *audio->mic_listener_state, true);
  EXPECT_TRUE(meeting->meeting_detector->mic_active.load());
  ASSERT_EQ(payloads("meeting-detected").size(), 1u);
  EXPECT_EQ(raw_payload(0), R"({"source":"mic_activity","app_name":null,"calendar_event":null,"confidence":0.6})");
  ASSERT_EQ(h().os_notifications().size(), 1u);
  EXPECT_EQ(h().os_notifications()[0].title, "Meeting detected");
  EXPECT_EQ(h().os_notifications()[0].body, "A meeting looks active \u2014 tap to start recording.");

  meeting_detection_on_mic_change(h(), *audio->mic_listener_state, false);
  EXPECT_FALSE(meeting->meeting_detector->mic_active.load());
  EXPECT_TRUE(audio->mic_listener_state->last_released.get().has_value());

  // Another source 10 s later: reported, no second notification within 60 s.
  clock.advance(10s);
  calendar->event_cache().replace({event_at(unix_now() + 60)});
  pass();
  EXPECT_EQ(payloads("meeting-detected").size(), 2u);
  EXPECT_EQ(h().os_notifications().size(), 1u);
  clock.advance(60s);
  show_meeting_detected_notification(*meeting, detection_links(h(), *meeting), "Zoom");
  ASSERT_EQ(h().os_notifications().size(), 2u);
  EXPECT_EQ(h().os_notifications()[1].body, "Zoom looks active \u2014 tap to start recording.");

  // Switched off, or the main window focused: none.
  clock.advance(120s);
  settings->value.notify_meeting_detected = false;
  show_meeting_detected_notification(*meeting, detection_links(h(), *meeting), "Zoom");
  settings->value.notify_meeting_detected = true;
  ASSERT_TRUE(main_window().show());
  ASSERT_TRUE(main_window().set_focus());
  show_meeting_detected_notification(*meeting, detection_links(h(), *meeting), "Zoom");
  EXPECT_EQ(h().os_notifications().size(), 2u);
}

}  // namespace
}  // namespace quelby::meeting
