#pragma once
// The "meeting-rediarize" job: a stored meeting's speakers separated again
// from its saved system audio, the record saved with its deferred speaker
// pass cleared, the session's segments refreshed when it is the current
// meeting and none runs, and the outcome as "meeting-reclustering".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/events.h"
#include "meeting/meeting_state.h"
#include "meeting/speakers/rediarize.h"

namespace quelby::meeting {

struct MeetingRediarizeJob {
  std::shared_ptr<MeetingState> state;
  std::string meeting_id;
  std::filesystem::path system_audio;  // the meeting's system.wav
  std::uint8_t count_prior = 0;        // 0: unknown
  RediarizeOptions options;
};

void meeting_rediarize_job(const commands::EventEmit& emit, MeetingRediarizeJob job);

}  // namespace quelby::meeting
