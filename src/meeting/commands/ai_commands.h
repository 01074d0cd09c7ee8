#pragma once
// The meeting-AI arms: questions, summary, protocol, action items, follow-up
// letter and speaker tidy-up (each answers null and works on a thread of its
// own), drafts, the transcript summary and the meeting agent.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_ai_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
