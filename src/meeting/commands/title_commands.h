#pragma once
// The meeting title arms of the naming banner: suggest_meeting_title,
// apply_meeting_title, dismiss_meeting_naming_banner and
// mark_meeting_note_user_edited.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

void register_meeting_title_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
