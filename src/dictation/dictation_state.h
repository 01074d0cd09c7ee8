#pragma once
// The dictation pipeline's share of the shared application state: the
// overlay, the commands and instructions, the voice agent's conversation, the
// focus and injection target, and the flags of the current recording. The
// records behind the optional fields belong to the parts that fill them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/breadcrumb.h"
#include "core/guarded.h"
#include "core/thread.h"
#include "core/thread_group.h"
#include "dictation/capture_session.h"
#include "dictation/capture_types.h"
#include "dictation/correction_watch.h"
#include "dictation/edit_target.h"
#include "text/media_control.h"

namespace quelby::dictation {

struct SelectionRecord;
struct CommandConfirmation;
struct AgentTurn;
struct SessionHandle;
struct FocusWindow;
struct OverlayFocusTarget;

// What the pill shows; its wire strings are in overlay.h.
enum class OverlayKind : std::uint8_t { Idle, Recording, Processing, Success, Error };
// The pill's own modes; a capture maps its mode onto them by name.
enum class OverlayMode : std::uint8_t { Idle, Speech, Command, Agent, Instruction, Meeting };

// A button on the pill; `kind` comes back unchanged when it is clicked.
struct OverlayAction {
  std::string kind;
  std::string label;
  bool operator==(const OverlayAction&) const = default;
};

// What the overlay window shows, sent as "overlay-state"; the JSON keys
// follow the field order, absent optionals are left out.
struct OverlayState {
  OverlayKind kind = OverlayKind::Idle;
  OverlayMode mode = OverlayMode::Idle;
  std::string mode_label;
  std::string label = "Click to record";
  std::optional<std::string> detail;
  std::optional<OverlayAction> action;
  std::optional<std::string> transcript;
  bool operator==(const OverlayState&) const = default;
};

// The overlay's delayed work: resets, hides, show follow-ups and the repair
// after a lost focus each run on a thread of this group; the keeper and the
// watchdog sleep through `sleep` too, which tests replace with a virtual
// clock.
struct OverlayTimers {
  core::SleepOrStop sleep = core::sleep_or_stop;
  core::ThreadGroup threads{core::ThreadGroupOptions{.stack_bytes = 0,
                                                     .spawner = {},
                                                     .stop_deadline = std::chrono::milliseconds(3000),
                                                     .log_target = "quelby::dictation::overlay",
                                                     .names_kept = 16}};
};

struct DictationState {
  // ---- dictation, commands and overlay ----
  core::Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> overlay_position;
  // Media paused for the current capture, ordered by capture generation.
  const std::shared_ptr<text::MediaAutoPause> media_pause = std::make_shared<text::MediaAutoPause>();
  core::Guarded<std::vector<std::string>> voice_command_log;
  // The dictation hotkey as last applied to the hotkey backend.
  core::Guarded<std::string> dictation_hotkey;
  // What the media_pause voice command paused, oldest first; media_resume
  // takes the whole list.
  core::Guarded<std::vector<text::PausedMedia>> voice_paused_media;
  // What the program pasted last, and where.
  core::Guarded<std::optional<EditTarget>> last_injection;
  core::SharedSlot<SelectionRecord> instruction_target;
  core::SharedSlot<SelectionRecord> command_target;
  // The targets before each instruction edit, newest at the back; at most 10.
  core::Guarded<std::deque<EditTarget>> instruction_undo_history;
  core::SharedSlot<CommandConfirmation> command_confirmation;
  std::atomic<std::uint64_t> overlay_show_generation{0};
  std::atomic<std::uint64_t> overlay_state_generation{0};
  const std::shared_ptr<OverlayTimers> overlay_timers = std::make_shared<OverlayTimers>();

  // The crash reporter's breadcrumbs (how a streamed dictation ended); set
  // by app before the state is shared. Unset: none.
  core::BreadcrumbSink crash_breadcrumb;

  // ---- agent conversation ----
  core::Guarded<std::vector<std::shared_ptr<AgentTurn>>> agent_history;
  core::Guarded<std::optional<std::string>> agent_conversation_id;

  // ---- focus and injection target ----
  core::SharedSlot<FocusWindow> focus_target_window;
  core::SharedSlot<OverlayFocusTarget> overlay_focus_target;
  core::SharedSlot<CorrectionWatchHandle> correction_watch;  // stopped at exit

  // ---- the capture (hotkey actions, capture start, transcription) ----
  const std::shared_ptr<CaptureSession> capture = std::make_shared<CaptureSession>();
  // The application that had the focus when the capture began.
  core::Guarded<std::optional<std::string>> pre_recording_app;
  core::Guarded<std::optional<FocusTarget>> focus_target;
  core::Guarded<SnapshotStash> surrounding_snapshot;
  core::Guarded<std::optional<std::string>> dictation_session_id;
  core::SharedSlot<StreamingHandle> streaming_session;
  core::SharedSlot<SessionHandle> dictation_session_handle;

  // ---- counters, small locks and flags ----
  std::atomic<std::uint32_t> transcription_generation{0};
  core::Guarded<std::uint8_t> hotkey_gate;
  core::Guarded<bool> hotkey_action_flag;
  std::atomic<bool> hotkey_rehearsal{false};
  // Held over every change of the lifetime statistics and their copy into
  // the working settings, so two saves never lose a dictation's totals or
  // bring back an acknowledged celebration.
  std::mutex statistics_lock;
  // Set while a streamed enhancement types into the field.
  std::atomic<bool> dictation_streaming_active{false};
  std::atomic<bool> overlay_timer_started{false};
  std::atomic<bool> terminal_mode{false};
};

}  // namespace quelby::dictation
