#pragma once
// The transcript arms of the meeting view: update_meeting_segment_text,
// clear_meeting_transcript, export_meeting_transcript,
// save_meeting_transcript, and the meeting-note arms
// save_meeting_transcript_note, save_meeting_curated_note and
// scratchpad_meeting_context.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_transcript_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
