#pragma once
// The meeting detector: the decision whether a sign of a starting meeting (a
// calendar event, a meeting application in front, the microphone in use)
// becomes a suggestion now, waits in the queue, or is dropped. Shared by
// the detection loop and the microphone listener's callback.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.h"
#include "meeting/meeting.h"

namespace quelby::meeting {

// Also the priority: a lower value wins.
enum class MeetingSignalSource : std::uint8_t { Calendar = 0, ProcessFocus = 1, MicActivity = 2 };

// "Calendar", "ProcessFocus", "MicActivity".
std::string_view meeting_signal_source_name(MeetingSignalSource source);
// 0.95, 0.85, 0.60.
float meeting_signal_confidence(MeetingSignalSource source);

struct MeetingSignal {
  std::optional<std::string> app_name;        // ProcessFocus signals
  std::optional<std::string> calendar_event;  // Calendar signals
  Instant observed_at{};
  MeetingSignalSource source = MeetingSignalSource::MicActivity;
};

struct MeetingSuggestion {
  std::optional<std::string> app_name;
  std::optional<std::string> calendar_event;
  float confidence = 0.0f;
  MeetingSignalSource source = MeetingSignalSource::MicActivity;
};

inline constexpr std::chrono::milliseconds kMeetingHoldOff{2500};
// Held-back signals kept at most (the oldest goes first) and how old a
// taken one may be.
inline constexpr std::size_t kMeetingPendingCap = 64;
inline constexpr std::chrono::seconds kMeetingPendingMaxAge{60};

struct MeetingDetector {
  // The detector's clock; tests set one that can sit before a stored stamp.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

  core::Guarded<std::optional<std::pair<Instant, MeetingSignalSource>>> last_suggestion;
  core::Guarded<std::deque<MeetingSignal>> pending;
  // While under 2.5 s old, offered signals are held back (the idle-pass time).
  core::Guarded<std::optional<Instant>> hold_off;
  // While set (a recording or meeting runs), every offered signal is held back.
  std::atomic<bool> suppressed{false};
  std::atomic<bool> mic_active{false};
};

// `later - earlier`, or nothing when `earlier` lies after `later`.
std::optional<std::chrono::nanoseconds> meeting_elapsed(Instant earlier, Instant later);

// Offers a signal: the suggestion to show now, or nothing (held back or
// dropped as a repeat of the same source within 3 s).
std::optional<MeetingSuggestion> meeting_detection_poll(MeetingDetector& detector, MeetingSignal signal);
// Makes the signal the last suggestion.
MeetingSuggestion meeting_detector_accept(MeetingDetector& detector, const MeetingSignal& signal);

// The queue's consumer: empties the queue and answers the signal with the
// lowest source (the earliest among equals), leaving out signals observed
// more than a minute before `now` (or after it).
std::optional<MeetingSignal> meeting_detector_take_pending(MeetingDetector& detector, Instant now);

// Whether the hold-off has passed: no stamp, or one at least 2.5 s old.
bool meeting_hold_off_passed(const MeetingDetector& detector, Instant now);

}  // namespace quelby::meeting
