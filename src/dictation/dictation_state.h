#pragma once
// The dictation pipeline's share of the shared application state: the
// overlay, the commands and instructions, the voice agent's conversation, the
// focus and injection target, and the flags of the current recording. The
// records behind the optional fields belong to the parts that fill them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "dictation/capture_types.h"
#include "dictation/correction_watch.h"
#include "dictation/edit_target.h"

namespace quelby::dictation {

struct SelectionRecord;
struct CommandConfirmation;
struct AgentTurn;
struct SessionHandle;
struct FocusWindow;
struct OverlayFocusTarget;

struct OverlayAction {
  std::string kind;
  std::string label;
};

// What the overlay window shows.
struct OverlayState {
  std::string kind = "idle";
  std::string mode = "idle";
  std::string mode_label;
  std::string label = "Click to record";
  std::optional<std::string> detail;
  std::optional<OverlayAction> action;
  std::optional<std::string> transcript;
};

struct DictationState {
  // ---- dictation, commands and overlay ----
  core::Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> overlay_position;
  core::Guarded<std::vector<std::string>> voice_command_log;
  // The dictation hotkey as last applied to the hotkey backend.
  core::Guarded<std::string> dictation_hotkey;
  // What the program pasted last, and where.
  core::Guarded<std::optional<EditTarget>> last_injection;
  core::SharedSlot<SelectionRecord> instruction_target;
  core::SharedSlot<SelectionRecord> command_target;
  // The targets before each instruction edit, newest at the back; at most 10.
  core::Guarded<std::deque<EditTarget>> instruction_undo_history;
  core::SharedSlot<CommandConfirmation> command_confirmation;
  std::atomic<std::uint64_t> overlay_show_generation{0};
  core::Guarded<OverlayState> overlay_state;
  std::atomic<std::uint64_t> overlay_state_generation{0};

  // ---- agent conversation ----
  core::Guarded<std::vector<std::shared_ptr<AgentTurn>>> agent_history;
  core::Guarded<std::optional<std::string>> agent_conversation_id;

  // ---- focus and injection target ----
  core::SharedSlot<FocusWindow> focus_target_window;
  core::SharedSlot<OverlayFocusTarget> overlay_focus_target;
  core::SharedSlot<CorrectionWatchHandle> correction_watch;  // stopped at exit

  // ---- the capture (hotkey actions, capture start, transcription) ----
  core::Guarded<CaptureMode> capture_mode{CaptureMode::Idle};
  core::Guarded<std::optional<input::HotkeySlot>> pending_hotkey_slot;
  core::Guarded<bool> discard_capture{false};
  // The application that had the focus when the capture began.
  core::Guarded<std::optional<std::string>> pre_recording_app;
  core::Guarded<std::optional<FocusTarget>> focus_target;
  core::Guarded<SnapshotStash> surrounding_snapshot;
  core::Guarded<std::optional<std::string>> dictation_session_id;
  core::SharedSlot<StreamingHandle> streaming_session;
  core::Guarded<MediaPauseRecord> media_auto_pause;
  std::atomic<std::uint64_t> media_auto_pause_generation{0};
  std::atomic<bool> media_auto_pause_in_flight{false};
  core::SharedSlot<SessionHandle> dictation_session_handle;

  // ---- counters, small locks and flags ----
  std::atomic<std::uint32_t> transcription_generation{0};
  core::Guarded<std::uint8_t> hotkey_gate;
  core::Guarded<bool> hotkey_action_flag;
  std::atomic<bool> hotkey_rehearsal{false};
  std::atomic<bool> overlay_timer_started{false};
  std::atomic<bool> terminal_mode{false};
};

}  // namespace quelby::dictation
