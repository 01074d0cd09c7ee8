#pragma once
// The meeting session's share of the shared application state. Meeting start
// resets most of it; the records behind the optional fields belong to the
// parts that fill them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "meeting/meeting_capture_types.h"
#include "meeting/meeting_types.h"

namespace quelby::meeting {

struct ProcessorControl;
struct AudioHealth;
struct RealtimeSessions;
struct RecordingConfig;
struct AppSuggestion;
struct AecProcessor;
class ProcessingCancelSlot;

// The post-processing cancel slot (defined with post-processing).
std::shared_ptr<ProcessingCancelSlot> processing_cancel_slot_new();

using Instant = std::chrono::steady_clock::time_point;

// Lets meeting finalisation wait for the live sessions to stop.
struct RealtimeStopGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = true;
};

struct MeetingGateLevels {
  float low = 0.018f;
  float high = 0.07f;
  std::uint32_t hold_ms = 500;
};

// The meeting processor's state; it starts in its third state. The other
// states arrive with the processor.
enum class MeetingProcessorState : std::uint8_t { Initial = 2 };

struct MeetingState {
  // ---- shared cells (threads keep their own reference) ----
  std::shared_ptr<std::atomic<bool>> meeting_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::SharedSlot<AudioHealth>> meeting_audio_health =
      std::make_shared<core::SharedSlot<AudioHealth>>();
  std::shared_ptr<RealtimeStopGate> realtime_stop_gate = std::make_shared<RealtimeStopGate>();
  // The running post-processing jobs' cancel flags.
  std::shared_ptr<ProcessingCancelSlot> post_processing_cancel_token = processing_cancel_slot_new();
  // Finds the echo-cancellation helper among the application's files (set
  // by app; unset or none: no helper).
  std::function<std::optional<std::filesystem::path>()> aec_helper_path;

  // ---- the running meeting ----
  // The meeting capture lock around the system channel of the latest
  // meeting (none before the first, or without system audio).
  core::Guarded<std::optional<DualChannelSession>> meeting_capture;
  // The browser audio bridge, behind the bridge lock.
  core::Guarded<std::optional<BrowserPortalBridge>> browser_portal_bridge;
  // The running meeting's echo-cancellation helper (empty: none).
  core::SharedSlot<AecProcessor> meeting_aec;
  core::SharedSlot<ProcessorControl> meeting_processor_control;
  core::Guarded<std::vector<std::string>> meeting_transcript_lines;
  core::Guarded<std::vector<TranscriptSegment>> meeting_segments;
  core::Guarded<std::uint64_t> meeting_chunk_cursor;
  core::Guarded<std::optional<Instant>> meeting_started_at;
  core::Guarded<std::vector<float>> meeting_channel_audio_1;
  core::Guarded<std::vector<float>> meeting_channel_audio_2;
  core::Guarded<std::vector<std::pair<std::string, std::string>>> meeting_speaker_map;
  core::Guarded<MeetingProcessorState> meeting_processor_state{MeetingProcessorState::Initial};
  core::Guarded<std::int64_t> meeting_value_a;
  core::Guarded<std::int64_t> meeting_value_b;
  core::Guarded<std::vector<float>> meeting_audio_1;
  core::Guarded<std::vector<float>> meeting_audio_2;
  core::Guarded<std::vector<float>> meeting_audio_3;
  core::Guarded<MeetingGateLevels> meeting_gate_levels;
  core::Guarded<std::vector<float>> meeting_audio_4;
  core::Guarded<std::vector<float>> meeting_audio_5;
  core::Guarded<std::vector<std::string>> meeting_list;
  core::Guarded<std::optional<std::string>> meeting_text_a;
  core::Guarded<std::optional<std::string>> meeting_detected_app;
  core::Guarded<std::optional<std::string>> active_meeting_id;
  core::Guarded<std::optional<std::string>> meeting_text_b;
  core::Guarded<std::optional<std::string>> meeting_text_c;
  core::SharedSlot<AppSuggestion> meeting_app_suggestion;
  core::Guarded<std::map<std::string, Instant>> dismissed_meeting_apps;  // app -> when dismissed

  // ---- cloud configuration, live sessions, detection ----
  core::SharedSlot<RecordingConfig> meeting_recording_config;
  core::SharedSlot<RealtimeSessions> realtime_sessions;
  core::Guarded<std::optional<Instant>> meeting_notice_last_at;

  // ---- counters and flags ----
  std::atomic<std::uint32_t> meeting_chunk_counter{0};
  core::Guarded<SystemAudioBackend> meeting_audio_backend{SystemAudioBackend::Unknown};
  std::atomic<bool> meeting_active{false};
  std::atomic<bool> meeting_mic_muted{false};
  std::atomic<bool> meeting_paused{false};
  std::atomic<bool> meeting_flag_c{false};
  std::atomic<bool> meeting_flag_d{false};
  std::atomic<bool> meetings_sync_running{false};
};

}  // namespace quelby::meeting
