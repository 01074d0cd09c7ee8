/*
 * Serves the transcript commands from two sources: the stored meeting record and the live fields
 * of MeetingState. A text edit can change both, an export reads one or the other, and the plain
 * transcript note is built from the live lines alone. Live fields carry their own locks, and where
 * two are held together the order is fixed: segments before speaker names, meeting id before
 * detected app. Handlers check their arguments before they touch a record or a live field, and
 * answer once.
 */
#include "meeting/commands/transcript_commands.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "core/record.h"
#include "core/text.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_note.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/commands/speaker_edits.h"
#include "meeting/commands/transcript_export.h"
#include "notes/notes_state.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
#include "notes/store/text_notes.h"
#include "settings/settings_state.h"

namespace quelby::meeting {

namespace {

// The segment at `index` in display order takes the text and is locked.
bool set_segment_text_at(std::vector<TranscriptSegment>& segments, std::uint64_t index, const std::string& text) {
  // Tested at full 64-bit width before the cast below, and it covers an empty list too. With three
  // segments, 0 to 2 pass and 3 returns false with nothing changed.
  if (index >= segments.size()) return false;
  // The index counts displayed rows, not list positions. If the list holds starts 900 and 100, the
  // order is 1, 0, so index 0 edits the second element.
  auto& segment = segments[meeting_segments_sorted_indices(segments)[std::size_t(index)]];
  segment.text = text;
  segment.assignment_state = SpeakerAssignmentState::Locked;
  return true;
}

// Edits the stored record first, then the live list when the id is empty or names the current
// meeting. One successful edit is enough to resolve the call.
void update_meeting_segment_text(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto index = call.arg<std::uint64_t>("segmentIndex");
  if (!index) return call.reject(index.error());
  auto new_text = call.arg<std::string>("newText");
  if (!new_text) return call.reject(new_text.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // Blank text is not refused: a string of spaces trims to an empty one, which then replaces the
  // segment's text.
  const std::string text(core::text::trim(*new_text));

  bool stored_changed = false;
  if (!id->empty()) {
    bool reached = false;  // the record was read: a failure now is its save
    auto updated = (*state)->store->update(*id, [&](Meeting& m) {
      reached = true;
      stored_changed = set_segment_text_at(m.segments, *index, text);
      // Titles, line exports and the AI context read the lines.
      if (stored_changed) m.transcript_lines = transcript_lines_of(m.segments);
      return stored_changed;
    });
    // Only a failed save of a real change ends the call here, before the live list is edited, so
    // the two do not drift apart. A record that could not be read is no reason to stop, since the
    // meeting may still be found in the live list.
    if (!updated && reached && stored_changed) return call.reject(updated.error());
  }

  // This is a copy, taken before the segment lock below, so the id's lock is not held together
  // with it.
  const auto current = (*state)->current_meeting_id.get();
  // With id "a" while "b" is current, only the record is edited. An empty id skips the record and
  // edits the live list, even when no meeting id is set; the event then carries an empty id.
  const bool live = id->empty() || (current && *current == *id);
  bool live_changed = false;
  if (live) {
    const std::string event_id = id->empty() ? current.value_or(std::string()) : *id;
    // Held through both the edit and the event, so the list sent is the one just edited.
    std::lock_guard lock((*state)->meeting_segments.mutex);
    auto& segments = (*state)->meeting_segments.value;
    live_changed = set_segment_text_at(segments, *index, text);
    if (live_changed) emit_meeting_segments_updated(commands::app_emit(call.app()), event_id, segments);
  }
  // Also the answer when the record could not be read and the meeting is not the live one.
  if (!stored_changed && !live_changed) return call.reject("Segment not found");
  call.resolve_null();
}

// Refused while a meeting records or is being saved: its clock, tracks,
// capture positions and id are what the running meeting writes with.
void clear_meeting_transcript(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingState& s = **state;
  // Tested before the first reset, so a refusal leaves the live fields as they were.
  if (s.lifecycle.active() || s.lifecycle.phase() != MeetingPhase::Idle) {
    return call.reject("Stop the meeting before clearing its transcript.");
  }
  // Only live fields are reset; the stored record stays. The event goes out after the last reset,
  // so a listener that reads back then finds the cleared values.
  s.meeting_transcript_lines.set({});
  s.meeting_segments.set({});
  s.meeting_audio_clock_ms.set(0);
  s.meeting_mic_track.set({});
  s.meeting_system_track.set({});
  s.meeting_speaker_names.set({});
  s.meeting_mic_cursor.set(0);
  s.meeting_system_cursor.set(0);
  s.meeting_detected_app.set(std::nullopt);
  s.current_meeting_id.set(std::nullopt);
  s.meeting_calendar_attendees.set({});
  (void)call.app().emit("meeting-transcript-reset", "null");
  call.resolve_null();
}

// The stored meeting's transcript, else the live one (its segment list
// locked first, the speaker map inside it), rendered.
core::Result<std::string> render_meeting_transcript(MeetingState& state, const std::optional<std::string>& meeting_id,
                                                    std::string_view format) {
  std::vector<TranscriptSegment> segments;
  SpeakerPairs pairs;
  // An empty id counts as no id. A stored meeting that fails to load is an error, with no fallback
  // to the live transcript.
  if (meeting_id && !meeting_id->empty()) {
    auto meeting = state.store->load(*meeting_id);
    if (!meeting) return core::fail(meeting.error());
    segments = std::move(meeting->segments);
    pairs = speaker_pairs_from_map(meeting->speaker_map);
  } else {
    // Both values are copied inside this block, so the rendering below runs without the lock.
    std::lock_guard lock(state.meeting_segments.mutex);
    segments = state.meeting_segments.value;
    pairs = state.meeting_speaker_names.get();
  }
  // The format is checked only here, and after the empty test: an unknown format on an empty
  // transcript reports the missing transcript.
  return meeting_export_render(format, segments, pairs);
}

void export_meeting_transcript(commands::CommandCall call) {
  auto format = call.arg<std::string>("format");
  if (!format) return call.reject(format.error());
  auto id = call.opt_arg<std::string>("meetingId");
  // This rejects an argument that could not be read; an absent id passes and selects the live
  // transcript.
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto text = render_meeting_transcript(**state, *id, *format);
  if (!text) return call.reject(text.error());
  call.resolve(*text);
}

void save_meeting_transcript(commands::CommandCall call) {
  auto format = call.arg<std::string>("format");
  if (!format) return call.reject(format.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  auto id = call.opt_arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  const std::string target(core::text::trim(*path));
  if (target.empty()) return call.reject("Export path cannot be empty.");
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // Rendered before the file is opened, because opening truncates it: a failed load or an unknown
  // format leaves an existing file whole. Binary mode keeps the line ends as rendered.
  auto text = render_meeting_transcript(**state, *id, *format);
  if (!text) return call.reject(text.error());
  // The user picked this file in the save dialog: it is written where named.
  std::ofstream out(std::filesystem::path(target), std::ios::binary | std::ios::trunc);
  // Copied at once, since later library calls may overwrite errno.
  const int open_error = errno;
  if (!out) return call.reject(std::error_code(open_error, std::generic_category()).message());
  out.write(text->data(), std::streamsize(text->size()));
  // Closing flushes what is still buffered, so a write that fails only then is caught by the test
  // below and not reported as success.
  out.close();
  // When errno is 0, EIO takes its place so that the message still describes a failure.
  if (!out) return call.reject(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  call.resolve_null();
}

// The settings' notes_default_notebook; `fallback` without settings.
std::string meeting_default_notebook(const host::AppHandle& app, std::string_view fallback = {}) {
  auto settings = app.state<settings::SettingsState>();
  // The fallback stands in only for missing settings; an empty notebook in existing settings is
  // returned as it is.
  if (!settings) return std::string(fallback);
  // The returned string is copied before this lock is released.
  std::lock_guard lock(settings->mutex);
  return settings->value.notes_default_notebook;
}

void save_meeting_transcript_note(commands::CommandCall call) {
  auto title = call.opt_arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  const std::string default_notebook = meeting_default_notebook(call.app());
  // A copy of the live lines; this command takes no meeting id and does not read the stored
  // record.
  const auto lines = (*state)->meeting_transcript_lines.get();
  if (lines.empty()) return call.reject("No meeting transcript is available yet.");
  std::vector<std::string> tags{"meeting"};
  if (auto app_name = (*state)->meeting_detected_app.get()) tags.push_back(*app_name);
  std::string content;
  for (const auto& line : lines) {
    // The separator depends on the content so far, not on the position: "a", "b" give "a", a blank
    // line, "b", while an empty first line adds nothing.
    if (!content.empty()) content += "\n\n";
    content += line;
  }
  auto note = notes::notes_save_text_as_note(notes::notes_file(), default_notebook, std::move(*notebook),
                                             std::move(*title), content, notes::NoteSource::Meeting, std::move(tags),
                                             std::nullopt);
  if (!note) return call.reject(note.error());
  call.resolve_json(notes::note_to_json(*note));
}

void save_meeting_curated_note_arm(commands::CommandCall call) {
  CuratedNoteRequest request;
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto kind = call.arg<std::string>("sectionKind");
  if (!kind) return call.reject(kind.error());
  auto body = call.arg<std::string>("body");
  if (!body) return call.reject(body.error());
  auto target = call.opt_arg<std::string>("targetNoteId");
  if (!target) return call.reject(target.error());
  auto force = call.arg<bool>("forceOverwrite");
  if (!force) return call.reject(force.error());
  auto notebook = call.opt_arg<std::string>("targetNotebookId");
  if (!notebook) return call.reject(notebook.error());
  // Filled by position, so the order must follow the fields of CuratedNoteRequest; two strings
  // swapped here would still compile.
  request = {std::move(*id), std::move(*kind), std::move(*body), std::move(*target), *force, std::move(*notebook)};
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingNoteOptions options;
  options.index = call.app().state<notes::NotesState>().get();
  // Without settings the notebook is "default" here, where the plain transcript note passes an
  // empty string.
  auto result = save_meeting_curated_note(*(*state)->store, request, meeting_default_notebook(call.app(), "default"), options);
  if (!result) return call.reject(result.error());
  // A result without an error can still have saved nothing. The list event is then left out, but
  // the caller gets the full result either way.
  if (result->saved) (void)call.app().emit(kNoteListUpdatedEvent, "null");
  call.resolve(core::write_record(*result));
}

// The id is copied under its lock and the app inside it (that order).
void scratchpad_meeting_context(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingState& s = **state;
  const bool active = s.lifecycle.active();
  std::optional<std::string> id;
  std::optional<std::string> app_name;
  {
    std::lock_guard lock(s.current_meeting_id.mutex);
    id = s.current_meeting_id.value;
    app_name = s.meeting_detected_app.get();
  }
  nlohmann::ordered_json j;
  j["active"] = active;
  // A missing value is written as null, so the keys are present in every answer.
  j["meeting_id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json();
  j["app"] = app_name ? nlohmann::ordered_json(*app_name) : nlohmann::ordered_json();
  call.resolve(j);
}

}  // namespace

// The two Quick commands work only on state in memory; the others, which can reach the store,
// notes or files, keep the default cost.
void register_meeting_transcript_commands(commands::ArmRegistry& registry) {
  (void)registry.add("update_meeting_segment_text", update_meeting_segment_text);
  (void)registry.add("clear_meeting_transcript", clear_meeting_transcript, commands::ArmCost::Quick);
  (void)registry.add("export_meeting_transcript", export_meeting_transcript);
  (void)registry.add("save_meeting_transcript", save_meeting_transcript);
  (void)registry.add("save_meeting_transcript_note", save_meeting_transcript_note);
  (void)registry.add("save_meeting_curated_note", save_meeting_curated_note_arm);
  (void)registry.add("scratchpad_meeting_context", scratchpad_meeting_context, commands::ArmCost::Quick);
}

}  // namespace quelby::meeting
