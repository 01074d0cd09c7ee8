#pragma once
// What an unexpected exit leaves behind, put right when the program starts.
// A record still `recording` gets its channel files repaired (sizes from the
// bytes on disk, a .part file renamed to its WAV), its end and duration
// taken from the audio, and becomes `recorded`, with the audio that reached
// the disk or none: the meeting is kept either way. A live meeting's audio
// goes as its stop would have let it go, when "Keep meeting audio" is off.
// A record whose status says a post-processing job runs (queued, uploading,
// transcribing, speaker_cleanup) goes back to `recorded`, so it can be
// processed again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "meeting/record/meeting_record.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct MeetingState;

struct RecoveredMeeting {
  std::string id;
  std::string title;
  MeetingStatus was = MeetingStatus::Recording;
  MeetingStatus now = MeetingStatus::Recorded;
  std::uint64_t audio_ms = 0;  // the longer channel
  bool mic = false;            // mic.wav holds audio
  bool system = false;         // system.wav holds audio
  bool audio_not_kept = false;  // a live meeting's, with "Keep meeting audio" off
};

// What the repair reads of the settings.
struct RecoveryOptions {
  bool keep_audio = true;  // meeting_save_audio ("Keep meeting audio"), as a live meeting's stop reads it
};

// Told of each repair before the repaired record is saved: a crash between
// the two leaves the record as it was, so the next pass tells it again.
using RecoveryAnnounce = std::function<void(const RecoveredMeeting&)>;

// One pass over the state's meetings folder. Left alone: the meeting in progress,
// records this run made (ids from after `state.created_at`), and meetings a
// post-processing job holds. Each change is made under the meeting's lock,
// on the record as it is then.
std::vector<RecoveredMeeting> recover_interrupted_meetings(MeetingState& state, const RecoveryOptions& options = {},
                                                           const RecoveryAnnounce& announce = {});

// The start-up pass: what deletions cut short removed, the repairs above,
// one log line each, an inbox item for each interrupted recording (one per
// meeting however often a crash repeats the pass: the item is keyed by the
// meeting), then "meeting-list-updated".
void meeting_startup_recovery(const host::AppHandle& app);

}  // namespace quelby::meeting
