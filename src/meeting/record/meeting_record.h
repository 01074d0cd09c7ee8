#pragma once
// The fields of a meeting record that code outside the meeting store reads.
#include <optional>
#include <string>

namespace quelby::meeting {

// How a meeting is transcribed; "live_realtime", "record_process_after" and
// "local_only" in meeting.json.
enum class MeetingMode { LiveRealtime, RecordProcessAfter, LocalOnly };

struct Meeting {
  // The language chosen for this meeting; unset means the settings decide.
  std::optional<std::string> meeting_language;
  // Unset when the record names no mode this build knows.
  std::optional<MeetingMode> mode{};
};

}  // namespace quelby::meeting
