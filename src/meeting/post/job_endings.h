#pragma once
// How a post-processing job ends, the same for the local and the cloud job:
// cancelled or stopped by the quit (back to recorded), failed (failed / 0
// saved and emitted, then the user's message), or ready (the record saved
// before any audio goes, so a failed save loses neither transcript nor
// audio).
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/meeting_types.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

struct ProcessingOutlet;

inline constexpr std::string_view kSpeakerPassPendingEvent = "meeting-speaker-pass-pending";

// Status recorded saved and emitted (recorded / 0): the last status of a job
// cancelled, or stopped by the quit, before its result was whole; the
// meeting waits to be processed again. A meeting deleted meanwhile gets no
// event and nothing written.
core::Status end_processing_cancelled(const ProcessingOutlet& out, Meeting& meeting);

// Failed / 0 saved and emitted, then failed / 0 with `event_error`; answers
// `error`. Nothing is written or emitted for a meeting deleted meanwhile.
core::Status end_processing_failed(const ProcessingOutlet& out, Meeting& meeting, std::string_view event_error,
                                   core::Error error);

// speaker_cleanup / 85 emitted, then the status saved as the record stands
// (a failed save ignored).
void enter_speaker_cleanup(const ProcessingOutlet& out, Meeting& meeting);

// The segments and one "{speaker}: {text}" line per segment.
void store_transcript(Meeting& meeting, std::vector<TranscriptSegment> segments);

struct ReadyEnding {
  bool save_audio = true;        // "Keep meeting audio"
  bool speaker_pass_deferred = false;
};

// Saves the record as ready (audio paths cleared when the audio is not
// kept), emits ready / 100, then deletes the audio files and announces a
// deferred speaker pass. A failed save ends failed with "Failed to save
// meeting '<id>'" and keeps the audio and its paths; a meeting deleted
// meanwhile stays deleted (the save's NotFound error, no event).
core::Status finish_processing_ready(const ProcessingOutlet& out, Meeting& meeting, const std::filesystem::path& folder,
                                     const ReadyEnding& ending);

}  // namespace quelby::meeting
