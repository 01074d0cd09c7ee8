#pragma once
// notes.json on disk: loading (with the repair and link passes), atomic
// saving, and the one lock every load-change-save of the file holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {

struct NotesFileOptions {
  // The clock behind every store time; the system clock when empty.
  std::function<Clock::time_point()> clock;
  // The largest file it reads and the largest text a save writes.
  std::size_t max_bytes = core::store_max_bytes();
};

// One notes.json. Every NotesFile of one path shares a process-wide lock and
// the last store read, which is re-read whenever the file on disk changed
// (another process, a restore of a backup) and kept otherwise.
//
// A file whose content cannot be parsed is moved aside as
// "notes.json.corrupt-<UTC time>" and logged; the store then starts empty.
// When it cannot be moved, saves are refused so it is never written over.
// A file that cannot be read at all (out of descriptors, I/O), or is larger
// than max_bytes (told once), stays where it is: saves and updates fail with
// the cause until a read succeeds, and readers keep the last store read. A
// save past max_bytes is refused and changes nothing.
class NotesFile {
public:
  explicit NotesFile(std::filesystem::path path, NotesFileOptions options = {});

  const std::filesystem::path& path() const { return path_; }
  std::size_t max_bytes() const { return options_.max_bytes; }
  Clock::time_point now() const;
  // now() as a store time: decimal seconds since 1970.
  std::string store_now() const;
  // The store time a change made now to a record whose version is
  // `replaces` is stamped with (change_stamp_secs): never before it.
  std::string change_stamp(std::string_view replaces) const;

  // A copy of the whole store.
  NotesStore load() const;
  // Whether a saved change is told to the file's follower (follow()).
  enum class Tell { Follower, Nobody };

  // Replaces the whole store.
  core::Status save(const NotesStore& store) const;

  // Under the notes lock: `change` gets the current store and answers
  // whether it changed it; a change is saved before the lock is released.
  // `change` must leave the store untouched when it fails (nothing is saved
  // then), and must not call this file's other members. A saved change is
  // told to the follower after the lock is released, unless `tell` is
  // Nobody (the sync's own merge, this computer's delivery state).
  using Change = std::function<core::Result<bool>(NotesStore&)>;
  core::Status update(const Change& change, Tell tell = Tell::Follower) const;

  // Makes `follower` the one that hears of every change this process saves
  // to the file, through any NotesFile of its path (it wakes the notes
  // sync). It is called on the saving thread, without the notes lock, and
  // must not block. It stays while the answer is held; a later follow()
  // replaces it.
  [[nodiscard]] std::shared_ptr<void> follow(std::function<void()> follower) const;

  // Under the notes lock, without copying the store; `reader` must not call
  // this file's other members either.
  void read(const std::function<void(const NotesStore&)>& reader) const;

  // A number that changes each time the store is read anew from the file:
  // the first read, and every read of a file that changed on disk and could
  // be parsed (or is gone); never for this process's own saves. No two reads
  // in the process share one, and none is 0. Derived copies of the notes
  // (the search index) catch up when it moves.
  std::uint64_t read_version() const;
  // A number that moves each time the store held in memory changes: every
  // change made here (saved or not), every repair, every read anew. A copy
  // taken when it stood at some value missed nothing while it still does.
  std::uint64_t change_count() const;

  // Copies of the live notes whose outgoing_links name `note_id`, in store
  // order, from an index kept until the store next changes.
  std::vector<Note> live_notes_linking_to(std::string_view note_id) const;
  // A copy of the first live note with this id, from an index kept until the
  // store next changes.
  std::optional<Note> live_note(std::string_view note_id) const;

  struct Shared;

private:
  std::filesystem::path path_;
  NotesFileOptions options_;
  std::shared_ptr<Shared> shared_;
};

// notes.json in the configuration folder (or the working folder when there
// is none), decided anew on every call.
NotesFile notes_file();

NotesStore notes_store_load(const NotesFile& file);
core::Status notes_store_save(const NotesFile& file, const NotesStore& store);

// The notebooks every computer makes on demand under one fixed id, so that
// they are one record across computers: "default" ("Notes"), "unfiled"
// ("Unfiled") and "dictations" ("Dictations", the quick saves' notebook).
std::optional<std::string_view> role_notebook_name(std::string_view notebook_id);
std::optional<std::string_view> role_notebook_id(std::string_view name);
// The updated_at of a notebook made on demand (a role notebook, one the
// repair makes): no version of its own, so a name given on another computer
// wins over it, and its push (as of 1970) never replaces one.
inline constexpr std::string_view kNotebookMadeOnDemand = "0";
// A live notebook made on demand at `store_now`.
Notebook notebook_made_on_demand(std::string id, std::string name, std::string_view store_now);

// Gives every live note a live notebook: blank ids go to "default"; missing
// notebooks are made on demand, trashed ones taken out of the trash (with
// their "notebook" tombstones, updated at `store_now`). Answers whether it
// changed anything.
bool notes_store_repair_notebooks(NotesStore& store, std::string_view store_now);
// A role notebook's name, else "Recovered " and the id's first 8 characters.
std::string repair_notebook_name(std::string_view notebook_id);

// Recomputes outgoing_links and unresolved_links of every live note from the
// wiki links in its content. Answers whether any list changed.
bool notes_store_reindex_titles(std::vector<Note>& notes);

// The targets of the wiki links "[[target#heading|alias]]" in `content`,
// untrimmed, left to right. A linear scan: no pattern engine recursion.
std::vector<std::string_view> wiki_link_targets(std::string_view content);

// Attachment links "[label](attachment:id)". The ids are note text: look
// them up among the attachment records, never use one as a path.
struct AttachmentLink {
  std::string_view label;
  std::string_view attachment_id;
};
std::vector<AttachmentLink> attachment_links(std::string_view content);

// Full Unicode lower case (ASCII takes a shortcut).
std::string notes_lower(std::string_view text);

// The meeting-note section table.
std::optional<std::string_view> notes_section_heading(std::string_view section_id);
// Where the next of the seven section headings begins on a line of its own
// at or after `from`; the text's length when none does.
std::size_t notes_section_end(std::string_view text, std::size_t from);
// Whether a line (without its line feed or carriage return) is one of the
// seven section headings.
bool notes_is_section_boundary(std::string_view line);
// Whether `heading` stands as a whole line at `pos`.
bool notes_whole_line_at(std::string_view text, std::size_t pos, std::string_view heading);
// The first whole-line occurrence of `heading` at or after `from`.
std::size_t notes_find_whole_line(std::string_view text, std::string_view heading, std::size_t from = 0);

}  // namespace quelby::notes
