#pragma once
// The meeting session's share of the shared application state. The
// session's life and its threads: meeting.h.
//
// Invariants (what holds, and which lock guards what):
//
//  1. Every cell sits behind its own lock (core::Guarded, core::SharedSlot)
//     or is atomic. Take one lock at a time, for a copy, a swap or a take,
//     except these nestings, always outer before inner:
//       current_meeting_id   before meeting_segments, speaker_pass_pending_meeting
//                            and meeting_detected_app; it is also held across
//                            the store's load and save of that meeting (the
//                            store's per-meeting lock is innermost);
//       meeting_live_sessions before current_meeting_id (is the meeting
//                            still the current one when sessions are stored
//                            or swapped);
//       meeting_segments     before meeting_speaker_names (a rendering);
//       meeting_mic_cursor   before the recorder's buffer (audio state);
//       meeting_system_cursor before meeting_capture.
//     The lifecycle's lock is a leaf: nothing is taken under it, and
//     lifecycle.active(), the muted and paused flags are read without it.
//  2. Idle (lifecycle.phase()): no processor, finalisation or live-session
//     thread of a meeting runs. The per-meeting cells (id, segments, lines,
//     tracks, clock, speaker names, attendees, detected app) still hold the
//     last meeting's values for the front end. Its edits (speaker names,
//     segment texts) change them, speaker jobs relabel the segments only
//     while that meeting is still the current one
//     (relabel_session_segments_if_current), and clearing the transcript
//     is refused unless idle.
//  3. Starting: lifecycle.active(). Only the start that won begin_start()
//     writes the per-meeting cells: it resets them all (and replaces the
//     helper slot, the segment counter and the live stop gate) before any
//     meeting thread runs, and sets current_meeting_id once the record is
//     saved, the lifecycle's id after it.
//  4. Running: lifecycle.active(). The processor alone appends to the two
//     tracks (session/meeting_tracks.h: each channel's file, in memory
//     only for a channel without one) and the clock, by the same samples
//     per window; the cursors only grow, and the capture buffers give back
//     what the processor took. Live finals add lines and segments (ordered
//     by start and sequence id) from both pumps.
//  5. Stopping: not active. The stop has taken the live sessions and shut
//     the helper; the processor commits its last window, runs the finish
//     and opens processor_flushed(); finalisation then takes the tracks,
//     writes the record and lets go of them. No start succeeds until both
//     are done.
//  6. At any phase: post_processing_meetings holds the meetings a job works
//     on (at most one job each); each job's cancel flag is in
//     post_processing_cancel_token while it runs.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calendar/calendar_events.h"
#include "core/breadcrumb.h"
#include "core/guarded.h"
#include "core/thread_group.h"
#include "meeting/meeting.h"
#include "meeting/meeting_capture_types.h"
#include "meeting/meeting_detector.h"
#include "meeting/meeting_hooks.h"
#include "meeting/meeting_types.h"

namespace quelby::meeting {

struct AppSuggestion;
struct AecProcessor;
struct MeetingLiveSessions;
class MeetingStore;
struct MeetingTrackFiles;
class ProcessingCancelSlot;

// The post-processing cancel slot (defined with post-processing).
std::shared_ptr<ProcessingCancelSlot> processing_cancel_slot_new();

// Lets meeting finalisation wait for the live sessions to stop.
struct RealtimeStopGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = true;
};

// The audio windows of one capture session handed to processing and back;
// the counters are shared, so a drainer keeps them while producers count.
struct ChunkAccountant {
  std::string source;
  std::shared_ptr<std::atomic<std::uint64_t>> queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
};

// The running echo-cancellation helper (empty: none), locked for one
// exchange with it. The slot itself is replaced at every start, so a thread
// that kept the old one never reaches the new meeting's helper.
using AecSlot = core::SharedSlot<AecProcessor>;

struct MeetingState {
  // The store of the meetings folder the environment names.
  MeetingState();
  explicit MeetingState(MeetingStore store);
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;

  // The meetings folder, made once with the state.
  const std::shared_ptr<const MeetingStore> store;

  // ---- the session's life, its clock and what it asks of higher parts ----
  MeetingLifecycle lifecycle;
  const std::shared_ptr<MeetingRuntime> runtime = std::make_shared<MeetingRuntime>();
  // Set by app before the state is shared.
  MeetingHooks hooks;
  // Finds the echo-cancellation helper among the application's files (set
  // by app; unset or none: no helper).
  std::function<std::optional<std::filesystem::path>()> aec_helper_path;
  // The crash reporter's breadcrumbs (set by app; unset: none).
  core::BreadcrumbSink crash_breadcrumb;

  // ---- flags (atomic, read without locks) ----
  std::atomic<bool> meeting_mic_muted{false};
  std::atomic<bool> meeting_paused{false};

  // ---- identity and per-meeting choices ----
  // The running meeting's record, kept after it ends.
  core::Guarded<std::optional<std::string>> current_meeting_id;
  // "cloud" or "local": how a record_process_after meeting is transcribed
  // after it ends (finalisation takes it).
  core::Guarded<std::optional<std::string>> meeting_processing_provider;
  core::Guarded<std::optional<std::string>> meeting_language_override;
  core::Guarded<std::optional<std::string>> meeting_detected_app;
  core::Guarded<std::optional<Instant>> meeting_start_instant;
  core::Guarded<std::vector<calendar::CalendarAttendee>> meeting_calendar_attendees;
  core::SharedSlot<AppSuggestion> meeting_app_suggestion;

  // ---- capture ----
  // The system channel of the latest meeting (none without system audio).
  core::Guarded<std::optional<DualChannelSession>> meeting_capture;
  // The browser audio bridge, behind the bridge lock.
  core::Guarded<std::optional<BrowserPortalBridge>> browser_portal_bridge;
  core::Guarded<SystemAudioBackend> system_audio_backend{SystemAudioBackend::Unknown};
  core::Guarded<std::shared_ptr<AecSlot>> meeting_aec{std::make_shared<AecSlot>()};
  // Samples already taken from the recording buffer and the system channel;
  // lock the cursor before the buffer or the capture.
  core::Guarded<std::uint64_t> meeting_mic_cursor{0};
  core::Guarded<std::uint64_t> meeting_system_cursor{0};

  // ---- committed audio and transcript ----
  core::Guarded<std::optional<ChunkAccountant>> chunk_accountant_slot;
  // The meeting's two tracks at 16 kHz mono (the microphone after echo
  // cancellation), read and written through session/meeting_tracks.h: each
  // channel's file while the meeting records, and here only a channel
  // without a usable file.
  core::Guarded<std::vector<float>> meeting_mic_track;
  core::Guarded<std::vector<float>> meeting_system_track;
  core::SharedSlot<MeetingTrackFiles> meeting_track_files;
  core::Guarded<std::uint64_t> meeting_audio_clock_ms{0};
  core::Guarded<std::vector<std::string>> meeting_transcript_lines;
  core::Guarded<std::vector<TranscriptSegment>> meeting_segments;
  // Numbers the meeting's segments; replaced at every start.
  core::Guarded<std::shared_ptr<std::atomic<std::uint64_t>>> segment_sequence{
      std::make_shared<std::atomic<std::uint64_t>>(0)};
  // (speaker id, display name), a later pair for an id replacing an earlier one.
  core::Guarded<std::vector<std::pair<std::string, std::string>>> meeting_speaker_names;
  core::Guarded<std::optional<std::string>> speaker_pass_pending_meeting;

  // ---- live transcription ----
  core::SharedSlot<MeetingLiveSessions> meeting_live_sessions;
  core::Guarded<std::shared_ptr<RealtimeStopGate>> realtime_stop_gate{std::make_shared<RealtimeStopGate>()};

  // ---- meeting detection ----
  core::Guarded<std::map<std::string, Instant>> dismissed_meeting_apps;  // app -> when dismissed
  core::Guarded<std::optional<Instant>> meeting_detected_notified_at;
  const std::shared_ptr<MeetingDetector> meeting_detector = std::make_shared<MeetingDetector>();

  // ---- post-processing and sync ----
  // The running post-processing jobs' cancel flags.
  std::shared_ptr<ProcessingCancelSlot> post_processing_cancel_token = processing_cancel_slot_new();
  // Meetings a post-processing job works on: one job per meeting at a time.
  core::Guarded<std::set<std::string>> post_processing_meetings;
  std::atomic<bool> meetings_sync_running{false};
  // Records whose id was made before this instant are an earlier run's:
  // only those can be left in progress by a crash.
  const std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now();

  // ---- threads ----
  // The processor, finalisation and post-processing jobs; last, so they
  // stop before the cells above go.
  core::ThreadGroup threads;
};

// The id of the meeting being recorded or saved: none once the session is
// idle (the id itself stays in current_meeting_id).
std::optional<std::string> meeting_in_progress_id(const MeetingState& state);

}  // namespace quelby::meeting
