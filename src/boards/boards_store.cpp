/*
 * Loads and saves boards.json, with one mutex, cache and text buffer shared through the path.
 * Under a BoardsLock, a load compares the file's stamp with the cached one and parses only when
 * they differ. What it learns about the disk stays in the lock and steers a later save: an
 * unusable file is moved aside before it is replaced, and one that could not be read blocks the
 * save. A successful save refills the cache, so the next load of the unchanged file needs no
 * parsing.
 */
#include "boards/boards_store.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/path_shared.h"
#include "core/text.h"
#include "core/time.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "settings/config_dir.h"

namespace quelby::boards {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quelby_lib::boards::store";

using core::FileStamp;

std::optional<FileStamp> stamp_of(const fs::path& path) { return core::file_stamp(path); }

// The store as last read or saved, and the file version it stands for: a
// load of an unchanged file copies it instead of parsing the file again.
struct Cached {
  FileStamp stamp;
  BoardStore store;
};

bool valid_utf8(std::string_view s) { return core::text::char_count(s).has_value(); }

}  // namespace

struct BoardsFile::Shared {
  std::mutex mu;
  // Guarded by mu. On the heap, so that a view keeps its address while a
  // save replaces the cache.
  std::unique_ptr<Cached> cached;
  // The text of the last save; its memory is reused while the lock is held.
  std::string save_buffer;
};

namespace {

// Missing gives an empty store that may be saved. Unusable is bad content or a directory, to be
// set aside. ReadFailed leaves the content unknown, so no save may replace it.
enum class ReadOutcome { Missing, Loaded, Unusable, ReadFailed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  BoardStore store;
  core::Error error;
};

// Where a save writes before its rename.
fs::path boards_temp_path(const fs::path& path) { return fs::path(path).replace_extension("json.tmp"); }

ReadResult read_store(const fs::path& path) {
  ReadResult r;
  core::remove_stale_temporary(boards_temp_path(path));
  auto bytes = core::read_store_file(path);
  if (!bytes) {
    std::error_code ec;
    if (bytes.error().kind == core::ErrorKind::NotFound) {
      r.outcome = ReadOutcome::Missing;
    } else if (bytes.error().kind != core::ErrorKind::TooLarge && fs::is_directory(path, ec)) {
      // A directory can't be read as a store, so it is handled like bad text. A file that is too
      // large, or fails to read for another reason, stays in place.
      r.outcome = ReadOutcome::Unusable;
      r.error = bytes.error();
    } else {
      r.outcome = ReadOutcome::ReadFailed;
      r.error = bytes.error();
    }
    return r;
  }
  auto store = boards_store_from_json(*bytes);
  if (!store) {
    r.outcome = ReadOutcome::Unusable;
    r.error = store.error();
    return r;
  }
  r.outcome = ReadOutcome::Loaded;
  r.store = std::move(*store);
  return r;
}

// One card per live placement, in placement order.
std::vector<Card> cards_from_placements(const std::vector<Placement>& placements, const notes::NotesFile& notes_file) {
  // Taken once, so all cards of one conversion get the same updated_at; created_at stays the
  // placement's own.
  const std::string now = utc_now_iso8601();
  std::vector<Card> cards;
  for (const auto& p : placements) {
    if (p.deleted_at) continue;
    Card c;
    c.id = core::new_uuid_v4();
    c.board_id = p.board_id;
    c.column_id = p.column_id;
    c.order = p.order;
    // Without a live note the placement still becomes a card, with its position and dates but an
    // empty title.
    auto note = notes::notes_get_live_note(notes_file, p.note_id);
    if (note) {
      c.title = note->title;
      c.description = note->content;
      for (const auto& tag : note->tags) c.labels.push_back(Label{tag, std::nullopt});
      c.due = note->todo_due;
      c.completed = note->todo_completed;
      c.source_meeting_id = note->meeting_id;
      c.linked_note_id = p.note_id;
      if (note->meeting_id) {
        // The plan note takes over only the link: if note n1 belongs to a meeting whose plan note
        // is n7, the card has n1's title and text but links to n7.
        if (auto plan = notes::notes_find_plan_note(notes_file, *note->meeting_id)) c.linked_note_id = plan->id;
      }
    }
    c.activity.push_back(ActivityEntry{core::new_uuid_v4(), "created", "Card created", p.created_at});
    c.created_at = p.created_at;
    c.updated_at = now;
    cards.push_back(std::move(c));
  }
  return cards;
}

}  // namespace

BoardsFile::BoardsFile(fs::path path, BoardsFileOptions options)
    : path_(std::move(path)), options_(std::move(options)), shared_(core::shared_for_path<Shared>(path_)) {}

notes::NotesFile BoardsFile::notes() const { return options_.notes ? *options_.notes : notes::notes_file(); }

fs::path boards_path_from_environment() {
  fs::path dir;
  const char* env = core::env_value("QUELBY_BOARDS_DIR");
  // An unset, blank or ill-formed value falls back to the settings folder.
  if (env != nullptr && valid_utf8(env) && !core::text::is_blank(env)) {
    dir = fs::path(env);
  } else {
    dir = settings::config_dir_or_current();
  }
  return dir / "boards.json";
}

BoardsFile boards_file_from_environment() {
  return BoardsFile(boards_path_from_environment(), BoardsFileOptions{notes::notes_file()});
}

namespace {
// Function-local, so the mutex is constructed on first use, even during another file's static
// initialization.
std::mutex& clock_mu() {
  static std::mutex mu;
  return mu;
}
BoardsClock& clock_slot() {
  static BoardsClock clock;
  return clock;
}
}  // namespace

void boards_set_clock(BoardsClock clock) {
  std::lock_guard hold(clock_mu());
  clock_slot() = std::move(clock);
}

namespace {
std::chrono::system_clock::time_point boards_now() {
  std::lock_guard hold(clock_mu());
  // The clock runs with clock_mu held, so it must not call boards_set_clock or utc_now_iso8601:
  // the mutex is not recursive.
  return clock_slot() ? clock_slot()() : std::chrono::system_clock::now();
}
}  // namespace

std::string utc_now_iso8601() { return core::format_rfc3339_seconds(boards_now()); }

std::string boards_change_stamp(std::string_view replaces) {
  return notes::format_unix_secs_iso8601(notes::change_stamp_secs(boards_now(), replaces));
}

// Waits for the path's mutex. A thread must not take a second lock for the same path while it
// holds one.
BoardsLock boards_lock(const BoardsFile& file) { return BoardsLock(file, std::unique_lock(file.shared_->mu)); }

// Returns a copy, which stays valid after later saves and after the lock is gone.
BoardStore BoardsLock::boards_store_load() { return boards_store_view(); }

// The reference points into the shared cache or into uncached_. Use it only under this lock, and
// not past the next save or load.
const BoardStore& BoardsLock::boards_store_view() {
  const fs::path& path = file_.path_;
  auto& cached = file_.shared_->cached;
  const auto stamp = stamp_of(path);
  // A file deleted since the last load has no stamp, so the cached store is dropped and the load
  // comes back empty.
  if (cached && stamp && cached->stamp == *stamp) {
    disk_ = Disk::Readable;
    return cached->store;
  }
  cached.reset();
  uncached_ = {};
  ReadResult r = read_store(path);
  switch (r.outcome) {
    case ReadOutcome::Missing:
    case ReadOutcome::Loaded: disk_ = Disk::Readable; break;
    case ReadOutcome::Unusable: disk_ = Disk::Unusable; break;
    case ReadOutcome::ReadFailed: disk_ = Disk::ReadFailed; break;
  }
  read_error_ = r.error;
  if (disk_ == Disk::Unusable) (void)set_aside_unusable();  // a failure shows at the next save
  if (r.outcome != ReadOutcome::Loaded) return uncached_;
  BoardStore& store = uncached_;
  store = std::move(r.store);
  if (store.placements.empty()) {
    // The stamp from before the read: a change meanwhile shows at the next load.
    if (!stamp) return store;
    cached = std::make_unique<Cached>(Cached{*stamp, std::move(store)});
    return cached->store;
  }
  // Placements count only when there are no cards: three live placements alone become three cards,
  // but beside one card they are dropped and that card stays.
  if (store.cards.empty()) store.cards = cards_from_placements(store.placements, file_.notes());
  // Cleared before the save, so that the written file has none and the next load does not convert
  // again.
  store.placements.clear();
  if (auto st = boards_store_save(store); !st)
    core::log::debug(kLogTarget, "[boards] saving the converted placements failed: {}", st.error().message);
  return store;
}

// A file that is already gone counts as set aside. Any other failure leaves disk_ at Unusable, so
// a save in the same hold tries again.
core::Status BoardsLock::set_aside_unusable() {
  core::log::warn(kLogTarget, "[boards] boards.json cannot be used ({}); setting it aside", read_error_.message);
  auto aside = core::JsonFile(file_.path_).keep_aside();
  if (!aside && aside.error().kind != core::ErrorKind::NotFound) return core::fail(aside.error());
  disk_ = Disk::Readable;
  return {};
}

core::Status BoardsLock::boards_store_save(const BoardStore& store) {
  const fs::path& path = file_.path_;
  if (disk_ == Disk::Unknown) {
    // No load in this hold: learn what is on disk first.
    ReadResult r = read_store(path);
    disk_ = r.outcome == ReadOutcome::Unusable     ? Disk::Unusable
            : r.outcome == ReadOutcome::ReadFailed ? Disk::ReadFailed
                                                   : Disk::Readable;
    read_error_ = r.error;
  }
  // The file may still hold good boards, so nothing is written over it.
  if (disk_ == Disk::ReadFailed) return core::fail(read_error_);
  std::string& text = file_.shared_->save_buffer;
  // Serialized before the file is touched: a refused order leaves the old file and the cache as
  // they were.
  if (auto st = boards_store_serialize(text, store); !st) return st;
  if (auto fits = core::store_text_fits(path, text.size()); !fits) {
    file_.shared_->cached.reset();  // the file stays as it was: the next load reads it again
    return fits;
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    core::create_private_dirs(path.parent_path(), ec);
    if (ec)
      return core::fail(core::ErrorKind::Io,
                        fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  // Done only once the text is ready and fits, so an earlier failure does not move the file.
  if (disk_ == Disk::Unusable) {
    if (auto st = set_aside_unusable(); !st) return st;
  }
  core::AtomicWriteOptions options;
  options.temp_path = boards_temp_path(path);
  options.replace_existing_temp = true;
  auto& cached = file_.shared_->cached;
  // `store` may be a view of the cached store: it stays alive until the copy.
  const std::unique_ptr<Cached> before = std::move(cached);
  // The cache is already empty here: after a failed write, or without a new stamp, the next load
  // goes to the disk.
  if (auto st = core::write_file_atomic(path, text, options); !st) return st;
  if (auto stamp = stamp_of(path)) cached = std::make_unique<Cached>(Cached{*stamp, store});
  return {};
}

}  // namespace quelby::boards
