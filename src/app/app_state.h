#pragma once
// The one shared application state. Each field (or small group) sits behind
// its own mutex or is atomic: take the one lock you need, copy or change the
// value, release it. The settings lock is the only one every subsystem takes.
//
// Records owned by subsystems that do not exist yet are held as opaque
// shared slots (forward-declared types, empty until their owner fills them)
// so this header stays light.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "dictation/correction_watch.h"
#include "host/shell.h"
#include "meeting/meeting_types.h"
#include "settings/app_settings.h"
#include "stt_local/cuda_server.h"

namespace quelby::calendar {
class CalendarSyncState;
}
namespace quelby::input {
class HotkeyBackend;
class TextInjector;
}  // namespace quelby::input
namespace quelby::stt_local {
class WhisperContextCache;
}
namespace quelby::notes {
class SearchDb;
class EmbeddingModel;
}  // namespace quelby::notes
namespace quelby::mcp {
class McpServerHandle;
}
namespace quelby::account {
class LoopbackSignin;
}
namespace quelby::dictation {
struct InjectionRecord;
struct SelectionRecord;
struct MediaPauseRecord;
struct CommandConfirmation;
struct InstructionEdit;
struct AgentTurn;
struct StreamingHandle;
struct SessionHandle;
struct FocusApp;
struct FocusWindow;
struct OverlayFocusTarget;
}  // namespace quelby::dictation
namespace quelby::meeting {
struct ProcessorControl;
struct AudioHealth;
struct RealtimeSessions;
struct RecordingConfig;
struct AppSuggestion;
}  // namespace quelby::meeting
namespace quelby::text {
struct SurroundingFieldSnapshot;
}
namespace quelby::app {

// Emitted whenever the native side changed the settings record.
inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";

using Instant = std::chrono::steady_clock::time_point;

// A value behind its own lock.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};

  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

// An optional shared object behind its own lock (empty = null).
template <class T>
struct SharedSlot {
  mutable std::mutex mutex;
  std::shared_ptr<T> value;

  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, nullptr);
  }
  void put(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

// ---- wake channels of the sync threads ----

struct Wake {};
using WakeChannel = core::Channel<Wake>;
inline constexpr std::size_t kWakeChannelCapacity = 8;

struct WakeChannelPair;

// The sending end of a wake channel. Copies share one link; when the last
// copy goes, the channel is closed and its thread ends.
class WakeSender {
public:
  WakeSender() = default;
  // Never blocks; false when the wake was dropped (full, closed or no channel).
  bool wake() const;
  bool valid() const { return link_ != nullptr; }

private:
  friend WakeChannelPair make_wake_channel();
  struct Link;
  std::shared_ptr<Link> link_;
};

struct WakeChannelPair {
  WakeSender sender;
  std::shared_ptr<WakeChannel> receiver;
};

// A bounded channel of kWakeChannelCapacity.
WakeChannelPair make_wake_channel();

// A lock-guarded optional sender, as the AppState links hold them.
struct WakeSlot {
  mutable std::mutex mutex;
  std::optional<WakeSender> value;

  // Sends one wake if a sender is there; a full or closed channel drops it.
  bool wake() const;
  void put(WakeSender sender);
};

// ---- small records whose shape the shell fixes ----

// The automatic-stop parameters of the current recording (all 0 until a
// recording start writes them).
struct AutoStopParams {
  std::uint32_t enabled = 0;
  std::uint32_t min_speech_ms = 0;      // written as 300
  float noise_factor = 0.0f;            // written as 2.5
  std::uint32_t silence_ms = 0;         // from the settings
  std::uint32_t grace_ms = 0;           // written as 500
  std::uint32_t max_wait_ms = 0;        // written as 5000
};

// Lets meeting finalisation wait for the live sessions to stop.
struct RealtimeStopGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = true;
};

// Shared with the microphone-in-use listener thread.
struct MicListenerState {
  Guarded<std::optional<Instant>> last_in_use;
  Guarded<std::optional<Instant>> last_released;
  Guarded<std::vector<std::string>> apps_in_use;
};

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

// The mode of the current recording; Idle (index 5) when none.
enum class RecordingMode : std::uint8_t { Dictation, Command, AiInstruction, Agent, Meeting, Idle };

struct MeetingGateLevels {
  float low = 0.018f;
  float high = 0.07f;
  std::uint32_t hold_ms = 500;
};

enum class SurroundingFieldState : std::uint8_t { None, Pending, Resolved };

// The settings record every subsystem reads; hold the lock only to read or
// change values, never across slow work.
struct SettingsGroup {
  mutable std::mutex mutex;
  settings::AppSettings value = settings::app_settings_default();
};

struct AppState {
  // ---- shared cells (threads keep their own reference) ----
  std::shared_ptr<Guarded<std::vector<float>>> recording_buffer = std::make_shared<Guarded<std::vector<float>>>();
  std::shared_ptr<std::atomic<bool>> recorder_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> recording_sample_rate = std::make_shared<std::atomic<std::uint32_t>>(16000);
  std::shared_ptr<Guarded<AutoStopParams>> auto_stop = std::make_shared<Guarded<AutoStopParams>>();

  // ---- interface objects ----
  std::shared_ptr<input::HotkeyBackend> hotkey_backend;
  std::shared_ptr<input::TextInjector> text_injector;  // filled once the input subsystem exists

  // ---- more shared cells ----
  std::shared_ptr<SharedSlot<stt_local::WhisperContextCache>> whisper_model =
      std::make_shared<SharedSlot<stt_local::WhisperContextCache>>();
  std::shared_ptr<std::atomic<bool>> meeting_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedSlot<meeting::AudioHealth>> meeting_audio_health =
      std::make_shared<SharedSlot<meeting::AudioHealth>>();
  std::shared_ptr<MicListenerState> mic_listener_state = std::make_shared<MicListenerState>();
  std::shared_ptr<calendar::CalendarSyncState> calendar_sync_state;  // made by app_state_new
  std::shared_ptr<RealtimeStopGate> realtime_stop_gate = std::make_shared<RealtimeStopGate>();

  // ---- settings ----
  SettingsGroup settings;

  // ---- dictation, commands and overlay ----
  Guarded<std::optional<std::pair<std::int32_t, std::int32_t>>> overlay_position;
  SharedSlot<dictation::MediaPauseRecord> media_pause;
  Guarded<std::vector<std::string>> voice_command_log;
  std::atomic<std::uint64_t> media_pause_generation{0};
  Guarded<std::string> dictation_hotkey;
  SharedSlot<dictation::InjectionRecord> last_injection;
  SharedSlot<dictation::SelectionRecord> instruction_target;
  SharedSlot<dictation::SelectionRecord> command_target;
  Guarded<std::deque<std::shared_ptr<dictation::InstructionEdit>>> instruction_undo;  // at most 10
  SharedSlot<dictation::CommandConfirmation> command_confirmation;
  std::atomic<std::uint64_t> overlay_show_generation{0};
  Guarded<OverlayState> overlay_state;
  std::atomic<std::uint64_t> overlay_state_generation{0};
  std::atomic<std::uint64_t> mic_test_generation{0};

  // ---- agent conversation ----
  Guarded<std::vector<std::shared_ptr<dictation::AgentTurn>>> agent_history;
  Guarded<std::optional<std::string>> agent_conversation_id;

  // ---- meeting session ----
  SharedSlot<meeting::ProcessorControl> meeting_processor_control;
  Guarded<std::vector<std::string>> meeting_transcript_lines;
  Guarded<std::vector<meeting::TranscriptSegment>> meeting_segments;
  Guarded<std::uint64_t> meeting_chunk_cursor;
  Guarded<std::optional<Instant>> meeting_started_at;
  Guarded<std::vector<float>> meeting_channel_audio_1;
  Guarded<std::vector<float>> meeting_channel_audio_2;
  Guarded<std::vector<std::pair<std::string, std::string>>> meeting_speaker_map;
  Guarded<std::uint8_t> meeting_processor_state{2};  // index of the processor's state
  Guarded<std::int64_t> meeting_value_a;
  Guarded<std::int64_t> meeting_value_b;
  Guarded<std::vector<float>> meeting_audio_1;
  Guarded<std::vector<float>> meeting_audio_2;
  Guarded<std::vector<float>> meeting_audio_3;
  Guarded<MeetingGateLevels> meeting_gate_levels;
  Guarded<std::vector<float>> meeting_audio_4;
  Guarded<std::vector<float>> meeting_audio_5;
  Guarded<std::vector<std::string>> meeting_list;
  Guarded<std::optional<std::string>> meeting_text_a;
  Guarded<std::optional<std::string>> meeting_detected_app;
  Guarded<std::optional<std::string>> active_meeting_id;
  Guarded<std::optional<std::string>> meeting_text_b;
  Guarded<std::optional<std::string>> meeting_text_c;
  SharedSlot<meeting::AppSuggestion> meeting_app_suggestion;
  Guarded<std::map<std::string, Instant>> dismissed_meeting_apps;  // app -> when dismissed

  // ---- focus and injection target ----
  SharedSlot<dictation::FocusApp> focus_target_app;
  SharedSlot<dictation::FocusWindow> focus_target_window;
  SharedSlot<dictation::OverlayFocusTarget> overlay_focus_target;
  Guarded<SurroundingFieldState> surrounding_field_snapshot;
  SharedSlot<dictation::CorrectionWatchHandle> correction_watch;

  // ---- search, speech engines, cloud and sessions ----
  SharedSlot<notes::SearchDb> search_db;
  SharedSlot<notes::EmbeddingModel> embedder;
  SharedSlot<stt_local::CudaServerProcess> cuda_server;
  Guarded<std::optional<Instant>> cuda_server_last_used;
  Guarded<std::optional<Instant>> whisper_last_used;
  SharedSlot<meeting::RecordingConfig> meeting_recording_config;
  SharedSlot<meeting::RealtimeSessions> realtime_sessions;
  SharedSlot<dictation::StreamingHandle> dictation_stream;
  SharedSlot<dictation::SessionHandle> dictation_session_handle;

  // ---- background-thread links (filled by the set-up step) ----
  WakeSlot notes_sync_wake;
  WakeSlot boards_sync_wake;
  WakeSlot settings_sync_wake;
  Guarded<std::optional<host::MenuItem>> tray_overlay_item;
  Guarded<std::map<std::string, Instant>> reminder_toasts;  // reminder id -> when shown
  Guarded<std::optional<Instant>> meeting_notice_last_at;
  SharedSlot<account::LoopbackSignin> loopback_signin;
  SharedSlot<mcp::McpServerHandle> mcp_server;

  // ---- counters, small locks and flags ----
  std::atomic<std::uint32_t> meeting_chunk_counter{0};
  std::atomic<std::uint32_t> transcription_generation{0};
  Guarded<std::uint8_t> hotkey_gate;
  Guarded<RecordingMode> recording_mode{RecordingMode::Idle};
  Guarded<bool> hotkey_action_flag;
  Guarded<std::uint8_t> meeting_audio_backend{3};  // index of the capture back-end kind
  std::atomic<bool> media_pause_engaged{false};
  std::atomic<bool> hotkey_rehearsal{false};
  std::atomic<bool> meeting_active{false};
  std::atomic<bool> meeting_mic_muted{false};
  std::atomic<bool> meeting_paused{false};
  std::atomic<bool> meeting_flag_c{false};
  std::atomic<bool> meeting_flag_d{false};
  std::atomic<bool> overlay_timer_started{false};
  std::atomic<bool> notes_sync_running{false};
  std::atomic<bool> dictionary_sync_running{false};
  std::atomic<bool> meetings_sync_running{false};
  std::atomic<bool> boards_sync_running{false};
  std::atomic<bool> attachments_sync_running{false};
  std::atomic<bool> terminal_mode{false};

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Builds the record with its initial values from the start-up settings copy
// and the hotkey backend (which may be null until the input subsystem exists).
std::shared_ptr<AppState> app_state_new(const settings::AppSettings& settings,
                                        std::shared_ptr<input::HotkeyBackend> hotkey_backend = nullptr);

}  // namespace quelby::app
