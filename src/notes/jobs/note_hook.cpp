/*
 * Creates notes for the create_note command and keeps the search indexes in step with the store.
 * The arm gathers its arguments into a CreateNoteRequest, create_note checks the source and writes
 * the note, and notes_index_note then replaces its index rows. The store comes first and decides
 * the result; index errors end in the log.
 */
#include "notes/jobs/note_hook.h"

#include <mutex>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kNoteHookLog = "quelby";

// Each argument is checked before anything is created, and the first bad one rejects the call, so
// the order here decides which error the caller sees. Only rawTranscription may be absent.
void create_note_arm(commands::CommandCall call) {
  CreateNoteRequest request;
  auto notebook = call.arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto content = call.arg<std::string>("content");
  if (!content) return call.reject(content.error());
  auto source = call.arg<std::string>("source");
  if (!source) return call.reject(source.error());
  auto tags = call.arg<std::vector<std::string>>("tags");
  if (!tags) return call.reject(tags.error());
  auto raw = call.opt_arg<std::string>("rawTranscription");
  if (!raw) return call.reject(raw.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  request.notebook_id = std::move(*notebook);
  request.title = std::move(*title);
  request.content = std::move(*content);
  request.source = std::move(*source);
  request.tags = std::move(*tags);
  request.raw_transcription = std::move(*raw);
  auto note = create_note(**state, notes_file(), request);
  if (!note) return call.reject(note.error());
  call.resolve_json(note_to_json(*note));
}

}  // namespace

void notes_index_note(NotesState& state, const Note& note) {
  // Code that needs both mutexes must take them in this order, or two threads could each wait for
  // the other. The raw pointers below are valid only while the locks are held, since the state
  // owns the objects.
  std::unique_lock db_lock(state.search_db.mutex);
  std::unique_lock embedder_lock(state.embedder.mutex);
  const SearchDb* db = state.search_db.value.get();
  const LocalEmbedder* embedder = state.embedder.value.get();
  if (db) {
    if (auto st = fts_upsert_note(*db, note); !st) {
      core::log::error(kNoteHookLog, "[fts] Upsert failed for note {}: {}", note.id, st.error().message);
    }
    // Nested under the database because the vector row is stored there too: a loaded model without
    // an open database writes nothing. A failed full-text upsert does not stop the vector one.
    if (embedder) {
      if (auto st = vector_upsert_note(*db, *embedder, note); !st) {
        core::log::error(kNoteHookLog, "[vector-index] Upsert failed for note {}: {}", note.id, st.error().message);
      }
    }
  }
  embedder_lock.unlock();
  db_lock.unlock();
}

std::optional<NoteSource> create_note_source(std::string_view text) {
  struct Word {
    std::string_view capital, lower;
    NoteSource source;
  };
  static constexpr Word kWords[] = {{"Dictation", "dictation", NoteSource::Dictation},
                                    {"Agent", "agent", NoteSource::Agent},
                                    {"Meeting", "meeting", NoteSource::Meeting},
                                    {"Manual", "manual", NoteSource::Manual}};
  // Compares whole words exactly, so "AGENT" or " agent" finds no match.
  for (const auto& w : kWords) {
    if (text == w.capital || text == w.lower) return w.source;
  }
  return std::nullopt;
}

core::Result<Note> create_note(NotesState& state, const NotesFile& file, const CreateNoteRequest& request) {
  // Checked before the store is touched, so an unknown source leaves no note behind.
  const auto source = create_note_source(request.source);
  if (!source) return core::fail(core::ErrorKind::Invalid, "Unknown note source: " + request.source);
  auto note = notes_create_note(file, request.notebook_id, request.title, request.content, *source, request.tags,
                                request.raw_transcription);
  if (!note) return note;
  // Runs only once the note is stored, and cannot turn the success into a failure.
  notes_index_note(state, *note);
  return note;
}

void register_note_hook_commands(commands::ArmRegistry& registry) { (void)registry.add("create_note", create_note_arm); }

}  // namespace quelby::notes
