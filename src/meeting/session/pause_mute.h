#pragma once
// Pausing the whole recording and muting the microphone: two flags the
// audio readers look at every window or tick; these tell the front end and
// keep the pill's label in step.
namespace quelby::meeting {

struct MeetingState;
struct SessionLinks;

// "meeting-paused"; while a meeting runs the pill shows "Paused" or "Listening".
void meeting_set_paused(MeetingState& state, const SessionLinks& links, bool paused);
// "meeting-mic-muted"; the pill is left alone. Answers `muted`.
bool meeting_set_mic_muted(MeetingState& state, const SessionLinks& links, bool muted);

}  // namespace quelby::meeting
