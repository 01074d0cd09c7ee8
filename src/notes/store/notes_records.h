#pragma once
// The records of notes.json: notebooks, notes, revisions and the deletion
// markers that still have to reach the cloud. Field order is writing order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud_versions.h"

namespace quelby::notes {

enum class NoteSource { Dictation, Agent, Meeting, Manual };

std::string_view note_source_name(NoteSource source);
std::optional<NoteSource> note_source_from_name(std::string_view name);

struct Notebook {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  bool live() const { return !deleted_at; }
  bool operator==(const Notebook&) const = default;
};

struct Note {
  std::string id;
  std::string notebook_id;
  std::string title;
  std::string content;
  std::string created_at;
  std::string updated_at;
  NoteSource source = NoteSource::Manual;
  std::vector<std::string> tags;
  std::optional<std::string> raw_transcription;
  std::optional<std::string> current_revision;
  std::vector<std::string> outgoing_links;
  std::vector<std::string> unresolved_links;
  std::optional<std::string> deleted_at;
  std::optional<std::string> meeting_id;
  bool is_todo = false;
  std::optional<std::string> todo_due;
  std::optional<std::string> todo_completed;
  std::optional<std::string> reminder_at;
  bool reminder_fired = false;
  bool todo_due_fired = false;
  // Unset: the global default lead times apply; an empty list is kept as one.
  std::optional<std::vector<std::uint32_t>> lead_times;
  std::vector<std::uint32_t> lead_fired;

  bool live() const { return !deleted_at; }
  bool operator==(const Note&) const = default;
};

// UserEdit ... Restored, or an assistant action carrying its text.
struct RevisionSource {
  enum class Kind { UserEdit, AiAction, VoiceDictation, VoiceInstruction, SyncMerge, Restored };
  Kind kind = Kind::UserEdit;
  std::string action;  // AiAction only

  static RevisionSource user_edit() { return {}; }
  static RevisionSource ai_action(std::string text) { return {Kind::AiAction, std::move(text)}; }
  static RevisionSource of(Kind kind) { return {kind, {}}; }
  bool operator==(const RevisionSource&) const = default;
};

// The unit kinds' names ("UserEdit", ...); "AiAction" for the action kind.
std::string_view revision_source_name(RevisionSource::Kind kind);

struct NoteRevision {
  std::string revision_id;
  std::string note_id;
  std::optional<std::string> parent_revision_id;
  std::string title;
  std::string content;
  std::vector<std::string> tags;
  std::string timestamp;
  RevisionSource source;

  bool operator==(const NoteRevision&) const = default;
};

struct Tombstone {
  std::string id;
  std::string kind;  // "note" or "notebook"
  std::string deleted_at;
  // Made by a deletion of the user's on this computer; the sync's guard never
  // holds those back.
  bool by_user = false;

  bool operator==(const Tombstone&) const = default;
};

struct NotesStore {
  std::vector<Notebook> notebooks;
  std::vector<Note> notes;
  std::vector<NoteRevision> revisions;
  std::vector<Tombstone> tombstones;
  // Set when the store started anew because its file was unreadable and set
  // aside (store time): the next sync pulls everything and deletes nothing.
  std::optional<std::string> sync_reset_at;
  // The rows the cloud holds of notes ("note") and notebooks ("notebook").
  std::vector<core::CloudVersion> cloud_versions = {};

  bool operator==(const NotesStore&) const = default;
};

inline Note note_clone(const Note& note) { return note; }
inline NoteRevision note_revision_clone(const NoteRevision& revision) { return revision; }

// The error texts the note operations answer.
std::string note_not_found_error(std::string_view id);
std::string note_not_in_trash_error(std::string_view id);
std::string note_vanished_error(std::string_view id);
std::string notebook_not_found_error(std::string_view id);

}  // namespace quelby::notes
