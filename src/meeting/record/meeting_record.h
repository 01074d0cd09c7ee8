#pragma once
// The meeting record: one per meeting, kept as meeting.json in the meeting's
// folder. Members are in the record's key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_types.h"

namespace quelby::meeting {

// Sent whenever the stored meetings changed: the front end reads the list again.
inline constexpr std::string_view kMeetingListUpdatedEvent = "meeting-list-updated";

// "live_realtime", "record_process_after", "local_only".
enum class MeetingMode : std::uint8_t { LiveRealtime, RecordProcessAfter, LocalOnly };
// "recording" … "failed"; the index is the status number post-processing
// reports. A record's status, and the function behind each change (the
// session's in session/, the jobs' in post/):
//
//   meeting_history_new_record(), saved by meeting_session_start()
//          │
//          ▼
//      recording ── mark_failed() in meeting_session_start(): ─────────────────▶ failed
//          │        the microphone or the processor refused
//          │ ────── meeting_finalize() of a live_realtime meeting ─────────────▶ ready
//          │ meeting_finalize(); or recover_interrupted_meetings() at the next
//          │ start (failed there when no audio survived)
//          ▼
//      recorded ◀──────────── end_processing_cancelled() ◀───────────┐
//          │ process_meeting_local(): transcribing                    │
//          │ process_meeting_cloud(): uploading                       │ from any
//          ▼   (each through save_meeting_processing_status())        │ job status
//   transcribing / uploading                                          │
//          │ enter_speaker_cleanup()                                  │
//          ▼                                                          │
//   speaker_cleanup ──────────────────────────────────────────────────┘
//          │ finish_processing_ready()
//          ▼
//        ready
//
// From any job status a failure ends failed: end_processing_failed() (also
// for a ready save that failed), fail_meeting_with_cloud_error(), and the
// cloud job's own save when no audio file is there. The
// job statuses (those three, and queued, which is read but never written)
// go back to recorded at the next start when no job holds the meeting
// (recover_interrupted_meetings()). process_meeting_recording runs a job on
// any stored record, so a ready or failed meeting can go round again.
enum class MeetingStatus : std::uint8_t { Recording, Recorded, Queued, Uploading, Transcribing, SpeakerCleanup, Ready, Failed };
// Where the title came from: "auto", "calendar", "llm", "user".
enum class MeetingNameSource : std::uint8_t { Auto, Calendar, Llm, User };

std::string_view meeting_mode_name(MeetingMode mode);
std::string_view meeting_status_name(MeetingStatus status);
std::string_view meeting_name_source_name(MeetingNameSource source);
std::string_view speaker_assignment_state_name(SpeakerAssignmentState state);

struct MeetingCost {
  double cloud_stt_minutes = 0.0;
  double premium_realtime_minutes = 0.0;
  std::uint32_t llm_credits = 0;  // stops at its largest value
};

struct MeetingChatTurn {
  std::string role;
  std::string content;
};

struct MeetingDraft {
  std::string content;
  std::string kind;
};

struct CalendarAttendeeSnapshot {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct Meeting {
  std::string id;
  std::string title;
  std::optional<std::string> detected_app;
  MeetingMode mode = MeetingMode::RecordProcessAfter;
  MeetingStatus status = MeetingStatus::Ready;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::uint64_t duration_ms = 0;
  MeetingCost cost;
  std::vector<TranscriptSegment> segments;
  SpeakerMap speaker_map;
  std::optional<std::string> audio_mic_path;
  std::optional<std::string> audio_system_path;
  std::optional<std::string> ai_conversation_id;
  std::vector<std::string> transcript_lines;
  std::optional<std::string> canonical_note_id;
  MeetingNameSource name_source = MeetingNameSource::Auto;
  bool note_title_user_edited = false;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> calendar_event_summary;
  SpeakerMap ai_section_baselines;  // section kind -> text last written into the note
  std::optional<std::string> suggested_title;
  std::optional<std::string> suggested_title_source;
  bool naming_banner_dismissed = false;
  std::optional<std::string> meeting_language;
  std::vector<MeetingChatTurn> ai_chat_history;
  std::optional<MeetingDraft> ai_draft;
  std::vector<MeetingDraft> ai_drafts;
  bool speaker_pass_pending = false;
  std::optional<std::string> calendar_organizer;
  std::vector<CalendarAttendeeSnapshot> calendar_attendees;
  std::optional<std::int64_t> calendar_event_start;  // seconds since 1970
  std::optional<std::int64_t> calendar_event_end;
  std::optional<std::string> calendar_event_description;
};

// The record's transcript_lines for these segments: "<speaker>: <text>" each,
// in list order.
std::vector<std::string> transcript_lines_of(const std::vector<TranscriptSegment>& segments);

// One item of the meetings listing: copies of the record's fields.
struct MeetingSummary {
  std::string id;
  std::string title;
  std::optional<std::string> detected_app;
  MeetingMode mode = MeetingMode::RecordProcessAfter;
  MeetingStatus status = MeetingStatus::Ready;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::uint64_t duration_ms = 0;
  MeetingCost cost;
  std::optional<std::string> meeting_language;
  MeetingNameSource name_source = MeetingNameSource::Auto;
  std::optional<std::string> suggested_title;
  std::optional<std::string> suggested_title_source;
  // A folder whose meeting.json cannot be read (written only when set).
  bool unreadable = false;
};

}  // namespace quelby::meeting
