/*
 * Gives the note AI action guarded access to the notes file and builds the sync services for
 * meetings and boards. An AI edit goes through a read, a conditional write and then the index, in
 * that order. Each sync kind gets a busy flag from its own state and an engine that runs the sync;
 * boards also get an applier for held changes. The application state must already hold its
 * meeting, boards and notes parts, since they are dereferenced while wiring.
 */
#include "app/notes_wiring.h"

#include "app/app_state.h"
#include "boards/boards_state.h"
#include "boards/boards_sync.h"
#include "core/flag_claim.h"
#include "meeting/meeting_state.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace quelby::app {

// The index is held weakly, so this access object does not prolong the life of the notes state.
llm::NoteAccess note_access_for_llm(std::weak_ptr<notes::NotesState> index) {
  llm::NoteAccess access;
  access.live_note_content = [](std::string_view note_id) -> std::optional<std::string> {
    auto note = notes::notes_get_live_note(notes::notes_file(), note_id);
    if (!note) return std::nullopt;
    return note->content;
  };
  access.update_content = [index = std::move(index)](std::string_view note_id, const std::string& read_content,
                                                     const std::string& content,
                                                     const std::string& action) -> core::Result<std::string> {
    // The write depends on the content still being what the AI read. If it read "milk" and the
    // note now says "milk, eggs", the predicate is false and the newer text is kept. It captures
    // by reference, so it must run before this call returns.
    auto note = notes::notes_update_note_if(
        notes::notes_file(), note_id, [&](const notes::Note& now) { return now.content == read_content; },
        std::nullopt, content, std::nullopt, notes::RevisionSource::ai_action(action));
    if (!note) return core::fail(note.error());
    // Indexing follows a successful save and is skipped once the notes state is gone; the saved
    // note is returned either way.
    if (auto notes_state = index.lock()) notes::notes_index_note(*notes_state, *note);
    return notes::note_to_json(*note);
  };
  return access;
}

std::shared_ptr<notes::SyncServices> sync_services_wiring(const std::shared_ptr<AppState>& state) {
  auto services = std::make_shared<notes::SyncServices>();
  // Every meeting edit is noted with its time, which its push then carries.
  state->meeting->store->on_saved(meeting::meeting_edits_recorder());
  services->meetings.busy = core::flag_of(state->meeting, &meeting::MeetingState::meetings_sync_running);
  // The store is owned but the meeting state is only watched, so the engine can still reach the
  // store after that state is gone. The options are then built from a null pointer.
  services->meetings.engine = [meeting = std::weak_ptr<meeting::MeetingState>(state->meeting),
                                store = state->meeting->store](const notes::CloudSyncEndpoint& to,
                                                               std::string_view cursor) -> core::Result<notes::SyncOutcome> {
    auto outcome =
        meeting::meetings_cloud_sync(*store, to, cursor, meeting::meetings_sync_options_from_state(meeting.lock()));
    if (!outcome) return core::fail(outcome.error());
    notes::SyncOutcome out;
    out.cursor = outcome->cursor;
    out.pulled = outcome->pulled;
    out.pushed = outcome->pushed;
    out.deleted = outcome->deleted;
    // Set on every successful run, even with no trips, so the kind under guard is named whether or
    // not it tripped.
    out.guarded_kinds = {"meetings"};
    out.guard_trips = std::move(outcome->guard_trips);
    return out;
  };
  services->boards.busy = core::flag_of(state->boards, &boards::BoardsState::boards_sync_running);
  services->boards.engine =
      boards::boards_sync_engine(state->boards->file, notes::held_offers(state->notes, {"boards:pull", "cards:pull"}));
  services->boards.apply_held = boards::boards_held_applier(state->boards);
  return services;
}

}  // namespace quelby::app
