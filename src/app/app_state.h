#pragma once
// The one shared application state. Each subsystem's fields are a struct of
// its own folder, held here by a shared reference (the shell also manages each
// one by type, so a subsystem's commands fetch the part they own without
// knowing this record). Inside each part every field (or small group) sits
// behind its own lock or is atomic: take the one lock you need, copy or
// change the value, release it. The settings lock is the only one every
// subsystem takes.
//
// This header only names the parts; include a part's own header to use it.
#include <memory>
#include <optional>

#include "core/guarded.h"
#include "host/shell.h"

namespace quelby::audio {
struct AudioState;
}
namespace quelby::input {
class HotkeyBackend;
struct InputState;
}  // namespace quelby::input
namespace quelby::stt_local {
struct SttLocalState;
}
namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings
namespace quelby::notifications {
struct NotificationsState;
}  // namespace quelby::notifications
namespace quelby::dictation {
struct DictationState;
}
namespace quelby::meeting {
struct MeetingState;
}
namespace quelby::calendar {
class CalendarSyncState;
}
namespace quelby::notes {
struct NotesState;
}
namespace quelby::boards {
struct BoardsState;
}
namespace quelby::account {
struct AccountState;
}
namespace quelby::text {
struct TextState;
}
namespace quelby::mcp {
struct McpState;
}
namespace quelby::notes_agent {
struct NotesAgentState;
}

namespace quelby::app {

struct AppState {
  // Every part is made by the constructor and never replaced.
  const std::shared_ptr<audio::AudioState> audio;
  const std::shared_ptr<input::InputState> input;
  const std::shared_ptr<stt_local::SttLocalState> stt_local;
  // The working copy of the settings (field `settings`) and its sync link.
  const std::shared_ptr<settings::SettingsState> settings;
  // The inbox (notifications.json), its lock and the notification texts.
  const std::shared_ptr<notifications::NotificationsState> notifications;
  const std::shared_ptr<dictation::DictationState> dictation;
  const std::shared_ptr<meeting::MeetingState> meeting;
  const std::shared_ptr<calendar::CalendarSyncState> calendar_sync_state;
  const std::shared_ptr<notes::NotesState> notes;
  const std::shared_ptr<boards::BoardsState> boards;
  const std::shared_ptr<account::AccountState> account;
  const std::shared_ptr<mcp::McpState> mcp;
  const std::shared_ptr<text::TextState> text;
  // The notes assistant's view of the notes and boards parts above.
  const std::shared_ptr<notes_agent::NotesAgentState> notes_agent;

  // The shell's own: the tray's overlay item, relabelled "Show Overlay" or
  // "Hide Overlay".
  core::Guarded<std::optional<host::MenuItem>> tray_overlay_item;

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Builds the record with its initial values from the start-up settings copy
// and the hotkey backend (which may be null until the input subsystem exists).
std::shared_ptr<AppState> app_state_new(const settings::AppSettings& settings,
                                        std::shared_ptr<input::HotkeyBackend> hotkey_backend = nullptr);

// Puts the record and each of its parts into the application's managed state.
void manage_app_state(host::ShellBuilder& builder, const std::shared_ptr<AppState>& state);

}  // namespace quelby::app
