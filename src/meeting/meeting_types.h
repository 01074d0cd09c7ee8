#pragma once
// The meeting record types the shared meeting state holds. The whole record
// (`Meeting`) is in record/meeting_record.h; its JSON forms in
// record/meeting_json.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quelby::meeting {

// Raw speaker label to the display name the user gave it.
using SpeakerMap = std::map<std::string, std::string>;

// How firmly a segment's speaker is assigned; "provisional", "suggested",
// "confirmed", "locked" in JSON.
enum class SpeakerAssignmentState : std::uint8_t { Provisional, Suggested, Confirmed, Locked };

// One stretch of transcribed speech.
struct TranscriptSegment {
  std::string text = {};
  std::string speaker = {};  // raw speaker label, e.g. "speaker_0"
  std::uint64_t start_ms = 0;  // from the start of the recording
  std::uint64_t end_ms = 0;
  std::string channel = {};  // "mic" or "system"
  std::optional<SpeakerAssignmentState> assignment_state = {};
  std::optional<std::string> wall_clock_iso = {};  // UTC wall-clock time of the segment's end
  std::optional<std::uint64_t> sequence_id = {};   // orders segments with equal start_ms
};

// A confirmed merge of the speaker shown as `from` into the one shown as `to`.
struct ConfirmedSpeakerMerge {
  std::string from;
  std::string to;
};

}  // namespace quelby::meeting
