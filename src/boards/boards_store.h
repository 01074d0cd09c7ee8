#pragma once
// The one road to boards.json: the store object (made once at start-up), its
// process-wide lock, loading (with the conversion of legacy placements) and
// saving.
//
// Every user of the store: take boards_lock(file), call boards_store_load()
// on the guard, work on the copy, call boards_store_save() on the same guard
// when something changed, drop the guard. The lock is not re-entrant: a
// holder never calls an operation that takes it.
//
// A file that cannot be used (invalid JSON, a record that breaks its rules,
// a byte-order mark, ill-formed UTF-8) loads as an empty store, and is moved
// aside as "boards.json.corrupt-<UTC time>" (logged) before the first save
// writes in its place; when it cannot be moved, the save fails. A file that
// exists but could not be read at all also loads as empty, and saves fail
// with the read's error until a load reads it.
//
// The store last read or saved is kept with the file's identity (device,
// inode, size, change times): a load of the unchanged file copies it (a view
// shows it as it is), any change on disk is read anew.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "boards/boards_records.h"
#include "core/result.h"
#include "notes/store/notes_store.h"

namespace quelby::boards {

struct BoardsFileOptions {
  // The notes the boards read (legacy placements and cards made from notes);
  // unset: notes.json of the configuration folder.
  std::optional<notes::NotesFile> notes;
};

class BoardsLock;

// One boards.json. Every BoardsFile of one path shares a process-wide lock
// and the store last read or saved.
class BoardsFile {
public:
  explicit BoardsFile(std::filesystem::path path, BoardsFileOptions options = {});

  const std::filesystem::path& path() const { return path_; }
  notes::NotesFile notes() const;

  struct Shared;

private:
  friend class BoardsLock;
  friend BoardsLock boards_lock(const BoardsFile& file);
  std::filesystem::path path_;
  BoardsFileOptions options_;
  std::shared_ptr<Shared> shared_;
};

// QUELBY_BOARDS_DIR when set, valid UTF-8 and not blank after trimming (used
// untrimmed), else the configuration folder, else "."; joined with
// "boards.json". Start-up reads it once; the file keeps that path.
std::filesystem::path boards_path_from_environment();
// That file, reading the configuration folder's notes.
BoardsFile boards_file_from_environment();

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ", the fraction cut.
std::string utc_now_iso8601();
// The time a change made now to a board or card whose updated_at is
// `replaces` is stamped with, in that form: now, or one second after
// `replaces` when that is not earlier (a hybrid logical clock, so a clock
// behind still stamps a change after what it edits).
std::string boards_change_stamp(std::string_view replaces);
// The clock utc_now_iso8601 reads; unset: the system clock. Tests of two
// computers on one cloud share a simulated clock through it.
using BoardsClock = std::function<std::chrono::system_clock::time_point()>;
void boards_set_clock(BoardsClock clock);

class BoardsLock {
public:
  BoardsLock(BoardsLock&&) noexcept = default;
  // A guard is not reassigned: its file's shared state, which owns the held
  // mutex, could go before the mutex is released.
  BoardsLock& operator=(BoardsLock&&) = delete;

  // Never fails: missing, unreadable or unusable files give an empty store.
  // Legacy placements become cards (or are dropped when cards exist), and
  // that store is saved; a failure of that save is ignored.
  BoardStore boards_store_load();
  // The same store without a copy, for reads: valid while this guard is held
  // and until its next load or save.
  const BoardStore& boards_store_view();
  // Creates the folder, writes boards.json.tmp (flushed), renames it over
  // boards.json. Fails with the file-system error; the file then keeps its
  // previous content.
  core::Status boards_store_save(const BoardStore& store);

private:
  friend BoardsLock boards_lock(const BoardsFile& file);
  BoardsLock(BoardsFile file, std::unique_lock<std::mutex> lock) : file_(std::move(file)), lock_(std::move(lock)) {}

  enum class Disk { Unknown, Readable, Unusable, ReadFailed };
  // Keeps an unusable file aside and tells it (by the load that finds it,
  // or before a save replaces it); the store then starts empty.
  core::Status set_aside_unusable();
  BoardsFile file_;
  std::unique_lock<std::mutex> lock_;
  // What the last load of this hold found at the file's path.
  Disk disk_ = Disk::Unknown;
  core::Error read_error_;
  // What a view shows when the store is not the cached one (no file, an
  // unusable one, a failed save of converted placements).
  BoardStore uncached_;
};

// Waits for the file's process-wide lock.
BoardsLock boards_lock(const BoardsFile& file);

}  // namespace quelby::boards
