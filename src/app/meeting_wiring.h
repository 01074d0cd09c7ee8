#pragma once
// What a meeting asks of the dictation pipeline and the input subsystem
// (capture mode, pill, media pause, the remembered and focused
// applications), and the dictation's meeting hotkey hooks, connected at
// start-up.
#include <memory>

namespace quelby::meeting {
struct MeetingHooks;
class MeetingStore;
}
namespace quelby::dictation {
struct DictationServices;
}
namespace quelby::boards {
struct BoardsServices;
}

namespace quelby::app {

meeting::MeetingHooks meeting_hooks();

// The meeting start (with the settings' mode) and stop behind the meeting
// hotkey, the push-to-talk key and the pill's suggestion.
void connect_meeting_hotkeys(dictation::DictationServices& services);

// The board arms' look-up of a meeting's own live note in `meetings`.
void connect_meeting_boards(boards::BoardsServices& services, std::shared_ptr<const meeting::MeetingStore> meetings);

}  // namespace quelby::app
