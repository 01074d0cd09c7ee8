#include "meeting/meeting_detector.h"

namespace quelby::meeting {

namespace {

// A stamp without an elapsed time (it lies after now) counts as 0.
bool under_hold_off(Instant stamp, Instant now) {
  const auto elapsed = meeting_elapsed(stamp, now).value_or(std::chrono::nanoseconds(0));
  return elapsed < kMeetingHoldOff;
}

void push_pending(MeetingDetector& detector, MeetingSignal signal) {
  std::lock_guard lock(detector.pending.mutex);
  auto& queue = detector.pending.value;
  while (queue.size() >= kMeetingPendingCap) queue.pop_front();
  queue.push_back(std::move(signal));
}

}  // namespace

std::string_view meeting_signal_source_name(MeetingSignalSource source) {
  switch (source) {
    case MeetingSignalSource::Calendar: return "Calendar";
    case MeetingSignalSource::ProcessFocus: return "ProcessFocus";
    case MeetingSignalSource::MicActivity: return "MicActivity";
  }
  return "MicActivity";
}

float meeting_signal_confidence(MeetingSignalSource source) {
  switch (source) {
    case MeetingSignalSource::Calendar: return 0.95f;
    case MeetingSignalSource::ProcessFocus: return 0.85f;
    case MeetingSignalSource::MicActivity: return 0.60f;
  }
  return 0.60f;
}

std::optional<std::chrono::nanoseconds> meeting_elapsed(Instant earlier, Instant later) {
  if (earlier > later) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier);
}

std::optional<MeetingSuggestion> meeting_detection_poll(MeetingDetector& detector, MeetingSignal signal) {
  if (detector.suppressed.load()) {
    push_pending(detector, std::move(signal));
    return std::nullopt;
  }
  {
    // Stamp first, then the queue: the only nesting of the detector's locks.
    std::lock_guard stamp(detector.hold_off.mutex);
    if (detector.hold_off.value && under_hold_off(*detector.hold_off.value, detector.now())) {
      push_pending(detector, std::move(signal));
      return std::nullopt;
    }
  }
  {
    std::lock_guard last(detector.last_suggestion.mutex);
    if (const auto& prior = detector.last_suggestion.value; prior && prior->second == signal.source) {
      const auto elapsed = meeting_elapsed(prior->first, detector.now());
      if (!elapsed || std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count() < 3) return std::nullopt;
    }
  }
  // Apart from the check above on purpose: two offers at once may both pass.
  return meeting_detector_accept(detector, signal);
}

MeetingSuggestion meeting_detector_accept(MeetingDetector& detector, const MeetingSignal& signal) {
  const Instant now = detector.now();
  detector.last_suggestion.set(std::pair{now, signal.source});
  return MeetingSuggestion{signal.app_name, signal.calendar_event, meeting_signal_confidence(signal.source),
                           signal.source};
}

std::optional<MeetingSignal> meeting_detector_take_pending(MeetingDetector& detector, Instant now) {
  std::deque<MeetingSignal> taken;
  {
    std::lock_guard lock(detector.pending.mutex);
    taken.swap(detector.pending.value);
  }
  std::optional<MeetingSignal> best;
  for (auto& signal : taken) {
    const auto age = meeting_elapsed(signal.observed_at, now);
    if (!age || *age > kMeetingPendingMaxAge) continue;
    if (!best || signal.source < best->source) best = std::move(signal);
  }
  return best;
}

bool meeting_hold_off_passed(const MeetingDetector& detector, Instant now) {
  std::lock_guard lock(detector.hold_off.mutex);
  return !detector.hold_off.value || !under_hold_off(*detector.hold_off.value, now);
}

}  // namespace quelby::meeting
