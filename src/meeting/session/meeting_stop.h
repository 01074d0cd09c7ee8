#pragma once
// The end of a running meeting: every producer of its audio told to stop,
// "meeting-mode" false at once, and the record handed to finalisation on
// "meeting-finalize". Returns without waiting. Only a running meeting is
// stopped: without one nothing changes (a dictation keeps its recorder); a
// stop during the start is kept and carried out once the start is through.
namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct MeetingState;
struct SessionLinks;

void meeting_stop(MeetingState& state, const SessionLinks& links);

// The stop as the commands, the hotkey and the voice command ask for it.
void handle_meeting_stop(const host::AppHandle& app);

}  // namespace quelby::meeting
