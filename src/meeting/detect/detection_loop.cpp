/*
 * Turns three kinds of signal (focused application, imminent calendar event, microphone in use)
 * into "meeting-detected" events, an offered application name and an OS notice. The loop and the
 * microphone callback feed the one detector in the meeting state and share one notice cooldown, so
 * shared values are touched under their locks or as atomics. A pass settles first whether a
 * recording or meeting is running, then drains what was held back, polls the calendar and last
 * updates the suggestion.
 */
#include "meeting/detect/detection_loop.h"
#include "meeting/detect/meeting_detection.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/calendar_sync_state.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/meeting_suggestion.h"
#include "notifications/notification_delivery.h"
#include "settings/settings_state.h"

namespace quelby::meeting {
namespace {

// A 32-bit confidence as its shortest text reads (0.95, not 0.949999988).
double detection_confidence_number(float confidence) {
  // For a float, `to_chars` writes the fewest digits that read back to the same float, and `stod`
  // gives the double nearest to those digits. Widening the float directly would carry its rounding
  // error into the JSON.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, confidence).ptr;
  return std::stod(std::string(text, end));
}

// Both names are present in the payload whatever the source, as null when the signal has none, so
// a listener can read the same keys each time.
nlohmann::ordered_json detection_event_payload(std::string_view source, const MeetingSuggestion& s) {
  nlohmann::ordered_json j;
  j["source"] = std::string(source);
  j["app_name"] = s.app_name ? nlohmann::ordered_json(*s.app_name) : nlohmann::ordered_json(nullptr);
  j["calendar_event"] = s.calendar_event ? nlohmann::ordered_json(*s.calendar_event) : nlohmann::ordered_json(nullptr);
  j["confidence"] = detection_confidence_number(s.confidence);
  return j;
}

// Wall-clock seconds, because calendar events are matched against real time; the detector's own
// `Instant` serves only for intervals.
std::int64_t detection_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A Calendar detection with the event's attendees and link (none when the
// event is no longer in the cache).
void detection_report_calendar(MeetingState& state, const DetectionLinks& links, const MeetingSuggestion& s,
                               const std::optional<calendar::CalendarEvent>& event) {
  auto j = detection_event_payload("Calendar", s);
  j["attendee_count"] = event ? event->attendees.size() : 0;
  j["conference_link"] = event && event->conference_link ? nlohmann::ordered_json(*event->conference_link)
                                                         : nlohmann::ordered_json(nullptr);
  commands::emit_ordered_json(links.emit, "meeting-detected", j);
  show_meeting_detected_notification(state, links, s.calendar_event);
}

void detection_report_mic(MeetingState& state, const DetectionLinks& links, const MeetingSuggestion& s) {
  commands::emit_ordered_json(links.emit, "meeting-detected", detection_event_payload("mic_activity", s));
  show_meeting_detected_notification(state, links, s.app_name);
}

// Without a calendar state there is no event, so the callers need no check of their own.
std::optional<calendar::CalendarEvent> detection_imminent_event(const DetectionLinks& links) {
  if (!links.calendar) return std::nullopt;
  return calendar::google_calendar_find_imminent(*links.calendar, detection_unix_now());
}

// The held-back signal that wins, once the hold-off has passed. A focus
// signal is shown by the suggestion, not reported.
void detection_drain_pending(MeetingState& state, const DetectionLinks& links) {
  MeetingDetector& detector = *state.meeting_detector;
  const Instant now = detector.now();
  // Checked before anything is taken, so a pass inside the hold-off leaves the held-back signals
  // with the detector.
  if (!meeting_hold_off_passed(detector, now)) return;
  auto signal = meeting_detector_take_pending(detector, now);
  if (!signal) return;
  const MeetingSuggestion s = meeting_detector_accept(detector, *signal);
  if (s.source == MeetingSignalSource::Calendar) {
    auto event = detection_imminent_event(links);
    // The signal kept only the title, so the event is looked up again. If another event has become
    // imminent meanwhile, its attendees and link must not be reported under the old title.
    if (event && event->summary != s.calendar_event) event.reset();
    detection_report_calendar(state, links, s, event);
  } else if (s.source == MeetingSignalSource::MicActivity) {
    detection_report_mic(state, links, s);
  }
}

// Matches in either direction, so a dismissed "zoom" covers "zoom meetings" and the reverse.
// `lowered` must already be lower-cased; the time of dismissal plays no part, so an entry counts
// for as long as it is in the map.
bool detection_dismissed_covers(const std::map<std::string, Instant>& dismissed, std::string_view lowered) {
  for (const auto& [name, when] : dismissed) {
    const std::string d = core::text::to_lower_or_same(name);
    if (lowered.find(d) != std::string_view::npos || d.find(lowered) != std::string::npos) return true;
  }
  return false;
}

// Feeds the focus signal to the detector before the dismissals are looked at: a dismissed
// application is no longer offered but still counts as a signal. The result of that poll is
// dropped because the returned name is itself what gets shown.
std::optional<std::string> detection_suggested_app(MeetingState& state, const BoundHooks& hooks,
                                                   const std::optional<std::string>& focused) {
  if (!focused) return std::nullopt;
  const bool meeting_app = hooks.is_meeting_app(*focused);
  if (meeting_app) {
    MeetingDetector& detector = *state.meeting_detector;
    (void)meeting_detection_poll(detector, MeetingSignal{*focused, std::nullopt, detector.now(),
                                                         MeetingSignalSource::ProcessFocus});
  }
  const std::string trimmed(core::text::trim(*focused));
  if (trimmed.empty() || !meeting_app) return std::nullopt;
  const auto dismissed = state.dismissed_meeting_apps.get();
  if (detection_dismissed_covers(dismissed, core::text::to_lower_or_same(trimmed))) return std::nullopt;
  return trimmed;
}

// One event per change of the offered name.
void detection_set_suggestion(MeetingState& state, const commands::EventEmit& emit, std::optional<std::string> name) {
  {
    // The lock covers only the compare and the swap. It is released before emitting, so a listener
    // that reads the suggestion can't block on it.
    std::lock_guard lock(state.meeting_app_suggestion.mutex);
    auto& current = state.meeting_app_suggestion.value;
    const std::optional<std::string> before = current ? std::optional(current->app_key) : std::nullopt;
    // Also covers nothing following nothing, so an idle desktop emits no event on each pass.
    if (before == name) return;
    current = name ? std::make_shared<AppSuggestion>(AppSuggestion{*name}) : nullptr;
  }
  if (name) {
    (void)emit("meeting-app-suggestion", nlohmann::json(*name).dump());
  } else {
    (void)emit("meeting-app-suggestion-cleared", "null");
  }
}

}  // namespace

// The two closures hold their own copy of the handle, so the links don't depend on the caller's
// reference staying alive.
DetectionLinks detection_links(const host::AppHandle& app, const MeetingState& state) {
  DetectionLinks links;
  links.emit = commands::app_emit(app);
  links.hooks = BoundHooks(state.hooks, app);
  links.audio = app.state<audio::AudioState>();
  links.calendar = app.state<calendar::CalendarSyncState>();
  links.notice_wanted = [app] {
    auto settings = app.state<settings::SettingsState>();
    if (!settings) return false;
    {
      // Settings are read at each call, so switching the notice off takes effect without
      // rebuilding the links.
      std::lock_guard lock(settings->mutex);
      if (!settings->value.notify_meeting_detected) return false;
    }
    if (auto main = app.window("main")) {
      // Only a confirmed focus suppresses the notice; a missing window or a failed query lets it
      // through.
      if (auto focused = main->is_focused(); focused && *focused) return false;
    }
    return true;
  };
  links.show_notice = [app](const std::optional<std::string>& app_name) {
    if (app_name && !core::text::is_blank(*app_name)) {
      notifications::os_notification_show(app, "notification.meetingDetected.title",
                                          "notification.meetingDetected.body", core::Json{{"name", *app_name}});
    } else {
      notifications::os_notification_show(app, "notification.meetingDetected.title",
                                          "notification.meetingDetected.bodyGeneric", core::Json::object());
    }
  };
  return links;
}

// While busy, a pass only suppresses the detector and drops the suggestion. Signals are drained
// and polled solely on idle passes.
void meeting_detection_pass(MeetingState& state, const DetectionLinks& links, DetectionPassMemory& memory) {
  MeetingDetector& detector = *state.meeting_detector;
  const auto focused = links.hooks.focused_app();
  const bool recording = links.audio && links.audio->capture.recording->load();
  if (recording || state.lifecycle.active()) {
    detector.suppressed.store(true);
    memory.busy = true;
    (void)emit_meeting_app_suggestion_clear(links.emit, state);
    return;
  }
  detector.suppressed.store(false);
  // Stamped once per return to idle, so the hold-off can end and what was
  // held back meanwhile is reported.
  if (std::exchange(memory.busy, false)) detector.hold_off.set(detector.now());
  // Runs after the hold-off is stamped, so the first idle pass already measures from the new stamp
  // and not from an older one.
  detection_drain_pending(state, links);

  if (auto event = detection_imminent_event(links)) {
    auto s = meeting_detection_poll(detector, MeetingSignal{std::nullopt, event->summary, detector.now(),
                                                            MeetingSignalSource::Calendar});
    if (s) detection_report_calendar(state, links, *s, event);
  }
  detection_set_suggestion(state, links.emit, detection_suggested_app(state, links.hooks, focused));
}

void meeting_detection_loop(const host::AppHandle& app, std::stop_token stop) {
  auto state = app.state<MeetingState>();
  if (!state) {
    // Stays parked until the stop request, so the loop ends at the same moment with or without a
    // meeting state.
    core::wait_for_stop(std::move(stop));
    return;
  }
  const DetectionLinks links = detection_links(app, *state);
  // Starts as not busy, so the first idle pass after launch stamps no hold-off. The sleep comes
  // before the pass, so the first one runs an interval after the start.
  DetectionPassMemory memory;
  while (state->runtime->sleep(kMeetingDetectionInterval, stop)) meeting_detection_pass(*state, links, memory);
}

void meeting_detection_on_mic_change(const host::AppHandle& app, audio::MicListenerState& mic, bool active) {
  const auto now = std::chrono::steady_clock::now();
  auto state = app.state<MeetingState>();
  if (!active) {
    // The listener's own marks are kept even when there is no meeting state; only the detector's
    // part is skipped.
    mic.last_in_use.set(std::nullopt);
    mic.last_released.set(now);
    if (state) state->meeting_detector->mic_active.store(false);
    return;
  }
  mic.last_in_use.set(now);
  if (!state) return;
  MeetingDetector& detector = *state->meeting_detector;
  // Raised before the poll, so the detector already shows the microphone as in use when the signal
  // arrives.
  detector.mic_active.store(true);
  auto s = meeting_detection_poll(detector, MeetingSignal{std::nullopt, std::nullopt, detector.now(),
                                                          MeetingSignalSource::MicActivity});
  if (s) detection_report_mic(*state, detection_links(app, *state), *s);
}

void show_meeting_detected_notification(MeetingState& state, const DetectionLinks& links,
                                        const std::optional<std::string>& app_name) {
  // Asked before the cooldown is touched, so a notice that isn't wanted doesn't use up the next
  // minute.
  if (!links.notice_wanted || !links.notice_wanted()) return;
  {
    const Instant now = state.meeting_detector->now();
    std::lock_guard lock(state.meeting_detected_notified_at.mutex);
    auto& last = state.meeting_detected_notified_at.value;
    if (last) {
      const auto since = meeting_elapsed(*last, now);
      // An elapsed time that can't be told counts as still cooling down. With the last notice at
      // 100 s, one at 159 s is dropped and one at 160 s is shown.
      if (!since || *since < kMeetingNotificationCooldown) return;
    }
    // Checked and stamped under one lock, so the loop and the microphone callback arriving
    // together show a single notice. Dropped attempts don't move the stamp and so don't prolong
    // the cooldown.
    last = now;
  }
  if (links.show_notice) links.show_notice(app_name);
}

}  // namespace quelby::meeting
