#pragma once
// What the meeting level-event thread reads of the running meeting.
#include <memory>

#include "audio/capture.h"
#include "meeting/meeting_state.h"

namespace quelby::meeting {

// The flags and the system channel's 50 ms level, read under the meeting
// capture lock and then the channel's own.
audio::MeetingLevelSource meeting_level_source(std::shared_ptr<MeetingState> meeting);

}  // namespace quelby::meeting
