/*
 * Drives the scratch pad window and saves its text as notes. The save arm gathers settings,
 * meeting session and notes index into a ScratchpadSaveOptions, and scratchpad_save_text works
 * from those options without touching the app. The text becomes a new note or, when a meeting id
 * is known, a further entry in the scratchpad section of that meeting's note. Update events go out
 * only after the save has succeeded.
 */
#include "meeting/commands/scratchpad_commands.h"

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/ids.h"
#include "core/text.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "notes/jobs/note_hook.h"
#include "notes/jobs/scratchpad_window.h"
#include "notes/notes_state.h"
#include "notes/store/meeting_sections.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/text_notes.h"
#include "settings/settings_state.h"

namespace quelby::meeting {
namespace {

constexpr std::string_view kScratchpadSection = "scratchpad";
constexpr std::string_view kScratchpadEmptyError = "Nothing to save \u2014 text is empty.";

void scratchpad_open_arm(commands::CommandCall call) {
  notes::scratchpad_show_window(call.app());
  call.resolve_null();
}

void scratchpad_toggle_arm(commands::CommandCall call) {
  // The window's existence is itself the state, so there is no separate open flag to keep in step
  // with it.
  if (call.app().window(notes::kScratchpadWindowLabel)) {
    notes::scratchpad_close_window(call.app());
  } else {
    notes::scratchpad_show_window(call.app());
  }
  call.resolve_null();
}

void scratchpad_expand_to_notes_arm(commands::CommandCall call) {
  auto note_id = call.opt_arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  host::show_and_focus_window(call.app(), "main");
  nlohmann::json payload;
  // A missing id is sent as an explicit null, so the key is present in the payload either way.
  payload["note_id"] = *note_id ? nlohmann::json(**note_id) : nlohmann::json(nullptr);
  (void)call.app().emit("open-notes-request", payload.dump());
  call.resolve_null();
}

void scratchpad_close_arm(commands::CommandCall call) {
  notes::scratchpad_stop_mic(call.app());
  call.resolve_null();
}

void scratchpad_save_arm(commands::CommandCall call) {
  auto text = call.arg<std::string>("text");
  if (!text) return call.reject(text.error());
  auto meeting_id = call.opt_arg<std::string>("meetingId");
  if (!meeting_id) return call.reject(meeting_id.error());
  ScratchpadSaveOptions options;
  if (auto settings = call.app().state<settings::SettingsState>()) {
    // The settings lock is held just long enough to copy one value; it is released before any note
    // is read or written. Without a settings state the option keeps its initial "default".
    std::lock_guard lock(settings->mutex);
    options.default_notebook = settings->value.notes_default_notebook;
  }
  if (auto session = call.app().state<MeetingState>()) {
    options.meetings = session->store;
    options.meeting_active = session->lifecycle.active();
    // The id is read only while a meeting is active, so one that outlives its meeting is not
    // picked up.
    if (options.meeting_active) options.current_meeting_id = session->current_meeting_id.get();
  }
  auto notes_state = call.app().state<notes::NotesState>();
  // The options hold a bare pointer, so notes_state has to stay in scope until the save below has
  // returned.
  options.notes.index = notes_state.get();
  auto saved = scratchpad_save_text(*text, *meeting_id, options);
  if (!saved) return call.reject(saved.error());
  (void)call.app().emit(kNoteListUpdatedEvent, "null");
  // The ordered type keeps the keys in the order they are added here.
  nlohmann::ordered_json out;
  out["note_id"] = saved->note_id;
  out["notebook_id"] = saved->notebook_id;
  out["title"] = saved->title;
  // Set only when the text went into a meeting's note. Then the meeting list is told as well, and
  // the answer gains two more fields.
  if (saved->meeting_id) {
    (void)call.app().emit("meeting-list-updated", "null");
    out["meeting_id"] = *saved->meeting_id;
    out["section_kind"] = kScratchpadSection;
  }
  call.resolve_json(out.dump());
}

}  // namespace

std::string scratchpad_entry(std::string_view now_iso, std::string_view text) {
  // Sixteen characters reach to the minute: ten for the day, the "T", and five for the time.
  // Seconds and zone fall away, and a shorter string is taken whole.
  std::string stamp(now_iso.substr(0, 16));
  for (char& c : stamp)
    if (c == 'T') c = ' ';
  return "**" + stamp + "**\n\n" + std::string(core::text::trim(text));
}

core::Result<ScratchpadSaved> scratchpad_save_text(std::string_view text, const std::optional<std::string>& meeting_id,
                                                   const ScratchpadSaveOptions& options) {
  if (core::text::is_blank(text)) return core::fail(core::ErrorKind::Invalid, std::string(kScratchpadEmptyError));
  std::optional<std::string> id;
  // An id given by the caller wins over the running meeting; a blank one counts as not given.
  if (meeting_id && !core::text::is_blank(*meeting_id)) {
    id = std::string(core::text::trim(*meeting_id));
  } else if (options.meeting_active) {
    // This can still be empty while a meeting is active. The save then goes on to the branch
    // below, which makes a separate note.
    id = options.current_meeting_id;
  }
  const auto& file = options.notes.notes;
  if (!id) {
    const bool in_meeting = options.meeting_active;
    auto notebook = notes::notes_notebook_named_or_new(file, in_meeting ? "Meeting notes" : "Unfiled");
    if (!notebook) return core::fail(notebook.error());
    std::vector<std::string> tags;
    // With a meeting active but no id, the tags are "meeting-notes" and "scratchpad"; with no
    // meeting, "scratchpad" alone.
    if (in_meeting) tags.emplace_back("meeting-notes");
    tags.emplace_back("scratchpad");
    auto note = notes::notes_save_text_as_note(file, options.default_notebook, *notebook, std::nullopt, text,
                                               notes::NoteSource::Dictation, std::move(tags), std::string(text));
    if (!note) return core::fail(note.error());
    // The index is optional. It is brought up to date only after the note itself has been saved,
    // so a failed save leaves it alone.
    if (options.notes.index) notes::notes_index_note(*options.notes.index, *note);
    return ScratchpadSaved{note->id, note->notebook_id, note->title, std::nullopt};
  }
  // The id names a folder of the meetings store: only the store's own form.
  if (!core::is_time_id(*id) || !options.meetings) {
    return core::fail(core::ErrorKind::NotFound, "Meeting '" + *id + "' not found");
  }
  auto meeting = options.meetings->load(*id);
  if (!meeting) return core::fail(meeting.error());
  const std::string notebook = notes::notes_resolve_notebook_id(std::nullopt, options.default_notebook);
  // The note is made when the meeting has none yet, so a first scratch pad save does not depend on
  // an existing one.
  auto note = meeting_note_find_or_make(*options.meetings, *meeting, notebook, options.notes);
  if (!note) return core::fail(note.error());
  const std::string entry = scratchpad_entry(options.now_iso ? options.now_iso() : now_utc_iso8601(), text);
  const auto old = notes::notes_extract_section(note->content, kScratchpadSection);
  // Earlier entries are kept: old text "A" and new entry "B" give "A", a "---" rule and then "B".
  // A section that is absent or blank starts with the entry alone, with no rule above it.
  const std::string section =
      old && !core::text::is_blank(*old) ? std::string(core::text::trim(*old)) + "\n\n---\n\n" + entry : entry;
  auto updated = notes::notes_update_note(file, note->id, std::nullopt,
                                          notes::notes_upsert_section(note->content, kScratchpadSection, section),
                                          std::nullopt, notes::RevisionSource::user_edit());
  if (!updated) return core::fail(updated.error());
  if (options.notes.index) notes::notes_index_note(*options.notes.index, *updated);
  // Returning the id here is what makes the save arm announce a change to the meeting list.
  return ScratchpadSaved{updated->id, updated->notebook_id, updated->title, *id};
}

void register_scratchpad_commands(commands::ArmRegistry& registry) {
  (void)registry.add("scratchpad_open", scratchpad_open_arm);
  (void)registry.add("scratchpad_toggle", scratchpad_toggle_arm);
  (void)registry.add("scratchpad_expand_to_notes", scratchpad_expand_to_notes_arm);
  (void)registry.add("scratchpad_save", scratchpad_save_arm);
  (void)registry.add("scratchpad_close", scratchpad_close_arm);
}

}  // namespace quelby::meeting
